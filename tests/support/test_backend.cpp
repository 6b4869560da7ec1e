#include "test_backend.h"

#include "alloc_inject.h"

#include <cstdlib>
#include <cstring>

namespace dvt {

namespace {
char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}
}  // namespace

TestBackend &TestBackend::on(std::string needle, Answer a) {
    routes_.emplace_back(std::move(needle), std::move(a));
    return *this;
}

TestBackend &TestBackend::then(Answer a) {
    queue_.push_back(std::move(a));
    return *this;
}

dravik_io TestBackend::table() {
    dravik_io io{};
    io.ctx = this;
    io.get = has_get ? &TestBackend::get_cb : nullptr;
    io.post = has_post ? &TestBackend::post_cb : nullptr;
    io.free = has_free ? &TestBackend::free_cb : nullptr;
    return io;
}

void TestBackend::install() {
    dravik_io io = table();
    dvmovie_set_io(&io);
}

Answer TestBackend::pick(const std::string &url) {
    if (!queue_.empty()) {
        Answer a = std::move(queue_.front());
        queue_.pop_front();
        return a;
    }
    for (auto &r : routes_)
        if (url.find(r.first) != std::string::npos) return r.second;
    return fallback;
}

int32_t TestBackend::answer(const char *method, const char *url, const char *body,
                            const char *ctype, char **body_out, int64_t *status_out,
                            char **error_out) {
    // The backend's own allocations are not the library's: never fail or count them.
    alloc::Pause pause;
    Request rq;
    rq.method = method;
    rq.url = url ? url : "";
    if (body) rq.body = body;
    rq.content_type = ctype ? ctype : "";
    requests.push_back(std::move(rq));

    Answer a = pick(requests.back().url);
    if (a.body) *body_out = heap_copy(*a.body);
    if (a.error && error_out) *error_out = heap_copy(*a.error);
    *status_out = a.status;
    // Like a real backend, the table is written only when there are headers.
    if (!a.headers.empty()) {
        int n = 0;
        for (auto &h : a.headers) {
            if (n == 32) break;
            std::snprintf(g_dv.headers[n].name, sizeof g_dv.headers[n].name, "%s", h.first.c_str());
            std::snprintf(g_dv.headers[n].value, sizeof g_dv.headers[n].value, "%s",
                          h.second.c_str());
            ++n;
        }
        g_dv.header_count = n;
    }
    if (a.during) a.during();
    return a.result;
}

int32_t TestBackend::get_cb(void *ctx, const char *url, char **body_out, int64_t *status_out,
                            char **error_out) {
    return static_cast<TestBackend *>(ctx)->answer("GET", url, nullptr, nullptr, body_out,
                                                   status_out, error_out);
}

int32_t TestBackend::post_cb(void *ctx, const char *url, const char *body, const char *ctype,
                             char **body_out, int64_t *status_out, char **error_out) {
    return static_cast<TestBackend *>(ctx)->answer("POST", url, body, ctype, body_out,
                                                   status_out, error_out);
}

void TestBackend::free_cb(void *ctx, void *p) {
    static_cast<TestBackend *>(ctx)->free_calls++;
    std::free(p);
}

void reset_library() {
    dvmovie_shutdown();
    std::memset(&g_dv, 0, sizeof g_dv);
}

}  // namespace dvt
