// Shared fixture of the network backend's tests: a loopback server, one
// backend table installed in the library, and helpers that call the request
// wrappers.
#pragma once

#include "dvmovie_http.h"
#include "loopback.h"
#include "test_backend.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace dvh {

struct Outcome {
    int32_t rc = -1;
    bool has_body = false;
    std::string body;      // up to the first NUL, as the library reads it
    int64_t status = -1;
    std::string error;     // dvmovie_last_error()
};

class HttpTest : public dvt::LibraryTest {
protected:
    // Declared before the table: the table (and its connection) goes first.
    Server server;
    dravik_io io{};

    void TearDown() override {
        dravik_io_http_free(&io);
        server.stop();
        dvt::LibraryTest::TearDown();
    }

    // Starts the server and points the library's base URL at it.
    void serve() {
        ASSERT_TRUE(server.start()) << "loopback server did not start";
        dvmovie_set_host(server.base().c_str());
    }

    // A table with the defaults changed by tweak, installed in the library.
    void install(const std::function<void(dvmovie_http_options &)> &tweak = {}) {
        dravik_io_http_free(&io);
        dvmovie_http_options o;
        dvmovie_http_options_init(&o);
        if (tweak) tweak(o);
        io = dravik_io_http(&o);
        ASSERT_NE(io.get, nullptr) << "backend could not be set up";
        dvmovie_set_io(&io);
    }

    static Outcome finish(int32_t rc, char *body, int64_t status) {
        Outcome out;
        out.rc = rc;
        out.has_body = body != nullptr;
        if (body) out.body = body;
        out.status = status;
        out.error = dvmovie_last_error();
        std::free(body);
        return out;
    }

    // dv_http_get of a URL (a path is taken relative to the server).
    Outcome get(const std::string &url) {
        std::string full = url[0] == '/' ? server.base() + url : url;
        char *body = nullptr;
        int64_t status = -1;
        g_dv.last_error[0] = '\0';  // the wrappers set it only on failure
        int32_t rc = dv_http_get(full.c_str(), &body, &status);
        return finish(rc, body, status);
    }

    Outcome post(const std::string &url, const std::string &payload) {
        std::string full = url[0] == '/' ? server.base() + url : url;
        char *body = nullptr;
        int64_t status = -1;
        g_dv.last_error[0] = '\0';
        int32_t rc = dv_http_post(full.c_str(), payload.c_str(), &body, &status);
        return finish(rc, body, status);
    }

    static std::string header(const char *name) {
        const char *v = dvmovie_last_response_header(name);
        return v ? v : "<none>";
    }
};

}  // namespace dvh
