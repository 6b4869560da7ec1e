// A programmable IO backend for tests: answers by URL from a table, records
// every request, counts free() calls. Bodies and error texts come from malloc,
// as every backend's must.
#pragma once

#include "dvmovie.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dvt {

struct Answer {
    int32_t result = 0;                 // what get/post return (non-zero: transport failure)
    int64_t status = 200;               // written to the status slot
    std::optional<std::string> body;    // nullopt: the body slot stays null
    std::optional<std::string> error;   // nullopt: no error text
    std::vector<std::pair<std::string, std::string>> headers;  // written into g_dv
    std::function<void()> during;       // runs inside the callback, after the above

    static Answer ok(std::string body, int64_t status = 200) {
        Answer a;
        a.body = std::move(body);
        a.status = status;
        return a;
    }
    static Answer transport(std::optional<std::string> error) {
        Answer a;
        a.result = -1;
        a.status = 0;
        a.error = std::move(error);
        return a;
    }
};

struct Request {
    std::string method;        // "GET" or "POST"
    std::string url;
    std::optional<std::string> body;  // POST body as received
    std::string content_type;
};

class TestBackend {
public:
    // Answers for URLs containing `needle`; the first matching route wins.
    TestBackend &on(std::string needle, Answer a);
    // Answers consumed in order before the routes are consulted.
    TestBackend &then(Answer a);
    // Drops the queued answers a call did not consume.
    void drop_queued() { queue_.clear(); }
    // Answer for a URL no route matches (default: status 404, no body).
    Answer fallback = Answer::ok("", 404);

    bool has_free = true;  // install a free callback
    bool has_get = true;
    bool has_post = true;

    dravik_io table();
    void install();  // dvmovie_set_io(table())

    std::vector<Request> requests;
    int free_calls = 0;

private:
    Answer pick(const std::string &url);
    int32_t answer(const char *method, const char *url, const char *body, const char *ctype,
                   char **body_out, int64_t *status_out, char **error_out);
    static int32_t get_cb(void *ctx, const char *url, char **body_out, int64_t *status_out,
                          char **error_out);
    static int32_t post_cb(void *ctx, const char *url, const char *body, const char *ctype,
                           char **body_out, int64_t *status_out, char **error_out);
    static void free_cb(void *ctx, void *p);

    std::vector<std::pair<std::string, Answer>> routes_;
    std::deque<Answer> queue_;
};

// Puts g_dv back to its state at load (all zero), releasing what it holds.
void reset_library();

}  // namespace dvt

#include <gtest/gtest.h>

namespace dvt {

// Every test starts and ends with the library as loaded.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { reset_library(); }
    void TearDown() override { reset_library(); }
};

}  // namespace dvt
