// An IO backend that answers from a script, shared by the tests, the fuzz
// targets and the benchmarks: queued answers first, in order, then the first
// route whose needle the URL holds, then the fallback. It records the requests
// and hands out bodies and error texts as malloc'd blocks, as every backend
// must. Nothing here needs a test framework; the programs that use it link
// one of the allocation injector's two builds (its callbacks pause it).
#pragma once

#include "alloc_inject.h"
#include "dvmovie.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvt {

// A NUL-terminated malloc'd copy of s, or null when memory ran out.
inline char *heap_copy(std::string_view s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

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
    int64_t status = 0;        // the status it was answered with
};

class ScriptedBackend {
public:
    // Answers for URLs containing `needle`; the first matching route wins.
    ScriptedBackend &on(std::string needle, Answer a) {
        routes_.emplace_back(std::move(needle), std::move(a));
        return *this;
    }
    // Answers consumed in order before the routes are consulted.
    ScriptedBackend &then(Answer a) {
        queue_.push_back(std::move(a));
        return *this;
    }
    // Drops the queued answers a call did not consume.
    void drop_queued() {
        queue_.clear();
        next_ = 0;
    }
    // Serves the queued answers again from the first. They are kept once
    // consumed, so a benchmark can replay them without copying the bodies.
    void rewind() { next_ = 0; }
    // Answer for a URL no route matches (default: status 404, no body).
    Answer fallback = Answer::ok("", 404);
    // When set, answers every request from its URL and body ("" for none)
    // before the queue and the routes are looked at.
    std::function<Answer(const std::string &url, const std::string &body)> script;

    bool has_free = true;  // install a free callback
    bool has_get = true;
    bool has_post = true;

    dravik_io table() {
        dravik_io io{};
        io.ctx = this;
        io.get = has_get ? &ScriptedBackend::get_cb : nullptr;
        io.post = has_post ? &ScriptedBackend::post_cb : nullptr;
        io.free = has_free ? &ScriptedBackend::free_cb : nullptr;
        return io;
    }
    void install() {
        dravik_io io = table();
        dvmovie_set_io(&io);
    }

    // The same script as a many-request table: each send call's requests are
    // answered in order (in reverse order with `reverse`), their sizes kept
    // in `calls`. Answers from `unset_from` on are left unfilled, and
    // `fail_call` makes send report the call as failed.
    dravik_io_many many_table() {
        dravik_io_many io{};
        io.struct_size = sizeof io;
        io.ctx = this;
        io.send = &ScriptedBackend::send_cb;
        io.free = has_free ? &ScriptedBackend::free_cb : nullptr;
        return io;
    }
    void install_many() {
        dravik_io_many io = many_table();
        dvmovie_set_io_many(&io);
    }
    bool reverse = false;
    size_t unset_from = SIZE_MAX;
    bool fail_call = false;
    std::vector<uint64_t> calls;

    std::vector<Request> requests;
    // Whether requests are kept there; a benchmark turns it off, so that the
    // backend allocates nothing but the texts it hands out.
    bool record = true;
    size_t answered = 0;  // requests answered, kept or not
    int free_calls = 0;

private:
    // By reference: an answer is not copied per request, which a benchmark
    // would time. The containers are deques, whose elements stay where they
    // are while a `during` callback adds more.
    const Answer &pick(std::string_view url, const char *body) {
        if (script) {
            scripted_.push_back(script(std::string(url), body ? body : ""));
            return scripted_.back();
        }
        if (next_ < queue_.size()) return queue_[next_++];
        for (auto &r : routes_)
            if (url.find(r.first) != std::string_view::npos) return r.second;
        return fallback;
    }

    int32_t answer(const char *method, const char *url, const char *body, const char *ctype,
                   char **body_out, int64_t *status_out, char **error_out) {
        int32_t n = 0;
        const int32_t rc = answer_into(method, url, body, ctype, body_out, status_out, error_out,
                                       g_dv.headers, n);
        // Like a real backend, the table is written only when there are headers.
        if (n) g_dv.header_count = n;
        return rc;
    }

    int32_t answer_into(const char *method, const char *url, const char *body,
                        const char *ctype, char **body_out, int64_t *status_out,
                        char **error_out, dv_header *headers, int32_t &header_count) {
        // The backend's own allocations are not the library's: never fail or count them.
        alloc::Pause pause;
        const Answer &a = pick(url ? url : "", body);
        ++answered;
        if (record) {
            Request rq;
            rq.method = method;
            rq.url = url ? url : "";
            if (body) rq.body = body;
            rq.content_type = ctype ? ctype : "";
            rq.status = a.status;
            requests.push_back(std::move(rq));
        }
        if (a.body) *body_out = heap_copy(*a.body);
        if (a.error && error_out) {
            // Without a free callback the text stays the backend's: the
            // library must only read it.
            if (has_free) {
                *error_out = heap_copy(*a.error);
            } else {
                own_error_ = *a.error;
                *error_out = own_error_.data();
            }
        }
        *status_out = a.status;
        int n = 0;
        for (auto &h : a.headers) {
            if (n == 32) break;
            std::snprintf(headers[n].name, sizeof headers[n].name, "%s", h.first.c_str());
            std::snprintf(headers[n].value, sizeof headers[n].value, "%s", h.second.c_str());
            ++n;
        }
        header_count = n;
        if (a.during) a.during();
        return a.result;
    }

    static int32_t send_cb(void *ctx, const dv_request *requests, dv_answer *answers,
                           uint64_t count) {
        auto *self = static_cast<ScriptedBackend *>(ctx);
        {
            alloc::Pause pause;
            self->calls.push_back(count);
        }
        for (uint64_t j = 0; j < count; ++j) {
            const uint64_t i = self->reverse ? count - 1 - j : j;
            if (i >= self->unset_from) continue;
            const dv_request &r = requests[i];
            dv_answer &a = answers[i];
            int32_t n = 0;
            a.rc = self->answer_into(r.method, r.url, r.body, r.content_type, &a.body, &a.status,
                                     &a.error, a.headers, n);
            a.header_count = static_cast<uint64_t>(n);
            a.body_len = a.body ? std::strlen(a.body) : 0;
        }
        return self->fail_call ? -1 : 0;
    }

    static int32_t get_cb(void *ctx, const char *url, char **body_out, int64_t *status_out,
                          char **error_out) {
        return static_cast<ScriptedBackend *>(ctx)->answer("GET", url, nullptr, nullptr, body_out,
                                                           status_out, error_out);
    }
    static int32_t post_cb(void *ctx, const char *url, const char *body, const char *ctype,
                           char **body_out, int64_t *status_out, char **error_out) {
        return static_cast<ScriptedBackend *>(ctx)->answer("POST", url, body, ctype, body_out,
                                                           status_out, error_out);
    }
    static void free_cb(void *ctx, void *p) {
        static_cast<ScriptedBackend *>(ctx)->free_calls++;
        std::free(p);
    }

    std::deque<std::pair<std::string, Answer>> routes_;
    std::deque<Answer> queue_;
    std::deque<Answer> scripted_;
    size_t next_ = 0;
    std::string own_error_;
};

}  // namespace dvt
