// The network backend's plain table on libcurl: one easy handle per table, so
// that its connection stays alive between the calls of that table, and each
// call performs its one request to the end, retries included. The transfer
// itself (options, callbacks, errors) is http_transfer.cpp's, shared with the
// many-request table.
#include "dvmovie_http.h"

#include "http_transfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <time.h>

namespace {

using namespace dvhttp;

struct http_ctx {
    // First, so that it is given back last, after the handle.
    curl_global global;
    settings options;
    transfer t;
};

void sleep_ms(int64_t ms) noexcept {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Takes back what a call set on the handle, whatever way the call ends.
struct request_scope {
    transfer &t;
    explicit request_scope(transfer &tr) noexcept : t(tr) {}
    request_scope(const request_scope &) = delete;
    request_scope &operator=(const request_scope &) = delete;
    ~request_scope() { end_request(t); }
};

// Runs the transfer, and again after a 429 or 503 while retries are left and
// the wait is allowed; the body and headers are those of the last attempt.
// The status is set when the server answered (CURLE_OK).
CURLcode run_with_retries(http_ctx *c, long *status) noexcept {
    transfer &t = c->t;
    for (int32_t attempt = 0;; ++attempt) {
        begin_attempt(t);
        const CURLcode rc = curl_easy_perform(t.curl.get());
        if (rc != CURLE_OK) return rc;
        *status = 0;
        curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, status);
        if (!wants_retry(c->options, *status, attempt)) return rc;
        const int64_t wait = retry_wait_ms(c->options, t, attempt);
        if (wait < 0) return rc;
        sleep_ms(wait);
    }
}

int32_t perform(http_ctx *c, const char *url, const char *post_body, const char *content_type,
                char **body_out, int64_t *status_out, char **error_out) noexcept {
    transfer &t = c->t;
    // The headers go straight into g_dv's table; its count is set once the
    // call knows how it ended.
    g_dv.header_count = 0;
    t.header_count = 0;
    request_scope scope(t);
    request_desc r;
    r.url = url;
    if (post_body) {
        r.post = true;
        r.body = post_body;
        r.body_len = std::strlen(post_body);
        r.content_type = content_type;
    }
    if (set_up(t, r, error_out) != 0) return -1;
    long status = 0;
    const CURLcode rc = run_with_retries(c, &status);
    const int32_t out = hand_over(t, rc, status, body_out, nullptr, status_out, error_out);
    g_dv.header_count = t.header_count;
    return out;
}

int32_t http_get(void *ctx, const char *url, char **body_out, int64_t *status_out,
                 char **error_out) {
    return perform(static_cast<http_ctx *>(ctx), url, nullptr, nullptr, body_out, status_out,
                   error_out);
}

int32_t http_post(void *ctx, const char *url, const char *body, const char *content_type,
                  char **body_out, int64_t *status_out, char **error_out) {
    return perform(static_cast<http_ctx *>(ctx), url, body ? body : "", content_type, body_out,
                   status_out, error_out);
}

void http_free(void *, void *p) { std::free(p); }

}  // namespace

extern "C" {

DVMOVIE_HTTP_API void dvmovie_http_options_init(dvmovie_http_options *opts) {
    if (!opts) return;
    std::memset(opts, 0, sizeof *opts);
    opts->struct_size = sizeof *opts;
    opts->connect_timeout_ms = default_connect_ms;
    opts->total_timeout_ms = default_total_ms;
    opts->max_body_bytes = default_max_body;
    opts->retry_max = 0;
    opts->retry_base_ms = default_retry_base_ms;
    opts->retry_max_wait_ms = default_retry_max_wait_ms;
}

DVMOVIE_HTTP_API dravik_io dravik_io_http(const dvmovie_http_options *opts) {
    std::unique_ptr<http_ctx> c(new (std::nothrow) http_ctx);
    if (!c || !c->global.held || !read_options(c->options, opts, c.get())) return dravik_io{};
    // The table's own connection, kept alive for its next call.
    c->t.header_slots = g_dv.headers;
    if (!make_handle(c->t, c->options) ||
        curl_easy_setopt(c->t.curl.get(), CURLOPT_MAXCONNECTS, 1L) != CURLE_OK)
        return dravik_io{};
    return dravik_io{c.release(), http_get, http_post, http_free};
}

DVMOVIE_HTTP_API void dravik_io_http_free(dravik_io *io) {
    if (!io || !io->ctx || io->get != http_get) return;
    if (g_dv.io_installed && g_dv.io.ctx == io->ctx) dvmovie_set_io(nullptr);
    delete static_cast<http_ctx *>(io->ctx);
    *io = dravik_io{};
}

}  // extern "C"
