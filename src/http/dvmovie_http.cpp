// The network backend on libcurl: one easy handle per table, so that its
// connection stays alive between the calls of that table.
#include "dvmovie_http.h"

#include "dvmovie_util_text.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include <strings.h>
#include <time.h>

namespace {

constexpr int32_t default_connect_ms = 10000;
constexpr int32_t default_total_ms = 30000;
constexpr uint64_t default_max_body = 64ull << 20;
constexpr int32_t default_retry_base_ms = 500;
constexpr int32_t default_retry_max_wait_ms = 30000;
constexpr int32_t retry_max_limit = 10;
constexpr int32_t retry_wait_limit_ms = 300000;
// Any Retry-After beyond the longest allowed wait is simply "too long".
constexpr int64_t retry_too_long_s = retry_wait_limit_ms / 1000 + 1;
constexpr long max_redirects = 5;
constexpr uint64_t body_initial_cap = 4096;
constexpr char default_user_agent[] = "dvmovie/" DVMOVIE_VERSION_STRING;

struct easy_cleanup {
    void operator()(CURL *h) const noexcept { curl_easy_cleanup(h); }
};
using easy_handle = std::unique_ptr<CURL, easy_cleanup>;

struct slist_free_all {
    void operator()(curl_slist *l) const noexcept { curl_slist_free_all(l); }
};
using header_list = std::unique_ptr<curl_slist, slist_free_all>;

// A table's share of libcurl's global state: taken when the table's context
// is made, given back when it goes.
struct curl_global {
    const bool held;
    curl_global() noexcept : held(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    curl_global(const curl_global &) = delete;
    curl_global &operator=(const curl_global &) = delete;
    ~curl_global() {
        if (held) curl_global_cleanup();
    }
};

struct http_ctx {
    // First, so that it is given back last, after the handle.
    curl_global global;
    easy_handle curl;
    dvm::unique_block<char> ca_file;
    dvm::unique_block<char> ca_path;
    dvm::unique_block<char> user_agent;
    int32_t connect_ms = default_connect_ms;
    int32_t total_ms = default_total_ms;
    int32_t retry_max = 0;
    int32_t retry_base_ms = default_retry_base_ms;
    int32_t retry_max_wait_ms = default_retry_max_wait_ms;
    uint64_t rng = 0;

    // State of the transfer in progress. The body buffer's limit is the cap
    // on the decoded body (read_options sets it), so the buffer never grows
    // past the cap and its NUL.
    dvm::dv_ms body{body_initial_cap, default_max_body};
    // An answer's header block is being read: from the start of the transfer
    // and from each status line up to the blank line that ends the block.
    bool in_headers = false;
    char retry_after[64] = {};
    bool has_retry_after = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    uint64_t max_body() const noexcept { return body.limit(); }
    bool body_too_large() const noexcept { return body.over_limit(); }
    bool body_out_of_memory() const noexcept { return body.failed() && !body.over_limit(); }
};

// ---- small helpers ----------------------------------------------------------

bool has_line_break(const char *s) noexcept {
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

// A heap copy, or none for none and for "" (both mean "use the default").
bool copy_option(const char *s, dvm::unique_block<char> &out) noexcept {
    out.reset();
    if (!s || !*s) return true;
    out.reset(dv_strdup(s));
    return out != nullptr;
}

// splitmix64: the jitter only has to keep clients that failed together from
// coming back together, so a small generator seeded per table does.
uint64_t next_random(uint64_t &state) noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t random_below(uint64_t &state, uint64_t bound) noexcept {
    return bound ? next_random(state) % bound : 0;
}

void sleep_ms(int64_t ms) noexcept {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Copies s into a fixed buffer of n bytes, cut to fit, always NUL-terminated.
void copy_cut(char *dst, size_t n, std::string_view s) noexcept {
    size_t len = s.size() < n - 1 ? s.size() : n - 1;
    std::memcpy(dst, s.data(), len);
    dst[len] = '\0';
}

// ---- libcurl callbacks ------------------------------------------------------

size_t on_body(char *data, size_t size, size_t count, void *user) noexcept {
    auto *c = static_cast<http_ctx *>(user);
    const size_t len = size * count;
    // The cap counts decoded bytes, so a small compressed answer cannot
    // unpack into more than the cap either. Returning less than len ends the
    // transfer; the buffer says why.
    dvm::dv_ms_append(&c->body, data, len);
    return c->body.failed() ? 0 : len;
}

size_t on_header(char *data, size_t size, size_t count, void *user) noexcept {
    auto *c = static_cast<http_ctx *>(user);
    size_t len = size * count;
    std::string_view line(data, len);
    // Every response (redirects, 1xx answers) starts with its status line: only
    // the headers of the last one stay in the table.
    if (line.substr(0, 5) == "HTTP/") {
        g_dv.header_count = 0;
        c->has_retry_after = false;
        c->in_headers = true;
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        c->in_headers = false;
        return len;
    }
    // Folded continuation lines.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return len;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name.empty()) return len;
    if (equals_ignoring_case(name, "Retry-After")) {
        copy_cut(c->retry_after, sizeof c->retry_after, value);
        c->has_retry_after = true;
    }
    int32_t n = g_dv.header_count;
    if (n >= 0 && n < 32) {
        dv_header &h = g_dv.headers[n];
        copy_cut(h.name, sizeof h.name, name);
        copy_cut(h.value, sizeof h.value, value);
        g_dv.header_count = n + 1;
    }
    return len;
}

// ---- retries ----------------------------------------------------------------

// Milliseconds that Retry-After asks for, or -1 when it says nothing usable.
int64_t retry_after_ms(const char *text) noexcept {
    std::string_view s(text);
    if (s.empty()) return -1;
    if (s.find_first_not_of("0123456789") == std::string_view::npos) {
        int64_t seconds = 0;
        for (char ch : s) {
            seconds = seconds * 10 + (ch - '0');
            if (seconds > retry_too_long_s) return retry_too_long_s * 1000;
        }
        return seconds * 1000;
    }
    time_t when = curl_getdate(text, nullptr);
    if (when == -1) return -1;
    time_t now = std::time(nullptr);
    if (when <= now) return 0;
    auto seconds = static_cast<int64_t>(when - now);
    return (seconds > retry_too_long_s ? retry_too_long_s : seconds) * 1000;
}

// The wait before retry number attempt + 1, or -1 when the answer should be
// handed over instead (the server asks for longer than the cap allows).
int64_t retry_wait_ms(http_ctx *c, int32_t attempt) noexcept {
    const int64_t cap = c->retry_max_wait_ms;
    const int64_t base = c->retry_base_ms;
    int64_t asked = c->has_retry_after ? retry_after_ms(c->retry_after) : -1;
    if (asked > cap) return -1;
    int64_t wait;
    if (asked >= 0) {
        // Never earlier than asked; a little later so that clients turned away
        // together do not return together.
        wait = asked + static_cast<int64_t>(
                           random_below(c->rng, static_cast<uint64_t>(base / 2 + 1)));
    } else {
        int64_t backoff = base;
        for (int32_t i = 0; i < attempt && backoff < cap; ++i) backoff *= 2;
        if (backoff > cap) backoff = cap;
        wait = backoff / 2 +
               static_cast<int64_t>(random_below(c->rng, static_cast<uint64_t>(backoff / 2 + 1)));
    }
    return wait < cap ? wait : cap;
}

// ---- one request --------------------------------------------------------------

// libcurl refuses a response header line of CURL_MAX_HTTP_HEADER bytes or more
// (its line ending counted): up to 8.5 with CURLE_OUT_OF_MEMORY and an empty
// detail buffer, from 8.6 with CURLE_TOO_LARGE. A real shortage gives the same
// code, so where the transfer stood tells them apart: bytes of the answer had
// arrived and its header block was still open.
bool header_line_refused(http_ctx *c, CURLcode rc) noexcept {
    bool refusal_code = rc == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
    refusal_code = refusal_code || rc == CURLE_TOO_LARGE;
#endif
    if (!refusal_code || !c->in_headers || c->body_out_of_memory()) return false;
    curl_off_t first_byte_us = 0;
    return curl_easy_getinfo(c->curl.get(), CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) ==
               CURLE_OK &&
           first_byte_us > 0;
}

char *transport_error(http_ctx *c, CURLcode rc) noexcept {
    if (c->body_too_large() || rc == CURLE_FILESIZE_EXCEEDED)
        return dvm::format_text("response too large (more than %llu bytes)",
                                static_cast<unsigned long long>(c->max_body()));
    if (header_line_refused(c, rc))
        return dvm::format_text("response header too large (a line of %d bytes or more)",
                                CURL_MAX_HTTP_HEADER);
    if (c->body_out_of_memory() || rc == CURLE_OUT_OF_MEMORY) return dv_strdup("out of memory");
    const char *what = curl_easy_strerror(rc);
    size_t n = strnlen(c->errbuf, sizeof c->errbuf);
    if (n == 0) return dv_strdup(what);
    // The detail buffer ends with a line feed for some failures.
    std::string_view detail = trim(std::string_view(c->errbuf, n));
    return dvm::format_text("%s: %.*s", what, static_cast<int>(detail.size()), detail.data());
}

int32_t fail(char **error_out, char *text) noexcept {
    if (error_out) {
        *error_out = text;
    } else {
        std::free(text);
    }
    return -1;
}

// A request that fails before the transfer starts.
int32_t fail_setup(http_ctx *c, CURLcode rc, char **error_out) noexcept {
    c->errbuf[0] = '\0';
    return fail(error_out, transport_error(c, rc));
}

// One call on a table. The handle keeps the pointers it is given (the POST
// body, the header list), so whatever the call set is taken back when it ends.
struct request {
    http_ctx *const c;
    CURL *const h;
    header_list headers;
    bool posted = false;

    explicit request(http_ctx *ctx) noexcept : c(ctx), h(ctx->curl.get()) {}
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    ~request() {
        // A failure before the next transfer (a setup step) is no header refusal.
        c->in_headers = false;
        if (posted) {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        }
    }
};

int32_t set_up_post(request &req, const char *body, const char *content_type,
                    char **error_out) noexcept {
    if (!content_type) content_type = "text/plain";
    if (has_line_break(content_type))
        return fail(error_out, dv_strdup("content type holds a line break"));
    {
        dvm::unique_block<char> line(dvm::format_text("Content-Type: %s", content_type));
        if (line) req.headers.reset(curl_slist_append(nullptr, line.get()));
    }
    // No "Expect: 100-continue" round trip before a large body. A failed
    // append leaves the list as it was.
    if (!req.headers || !curl_slist_append(req.headers.get(), "Expect:"))
        return fail(error_out, dv_strdup("out of memory"));
    req.posted = true;
    CURLcode rc;
    if ((rc = curl_easy_setopt(req.h, CURLOPT_POST, 1L)) != CURLE_OK ||
        (rc = curl_easy_setopt(req.h, CURLOPT_POSTFIELDS, body)) != CURLE_OK ||
        (rc = curl_easy_setopt(req.h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(std::strlen(body)))) != CURLE_OK ||
        (rc = curl_easy_setopt(req.h, CURLOPT_HTTPHEADER, req.headers.get())) != CURLE_OK)
        return fail_setup(req.c, rc, error_out);
    return 0;
}

// The URL and the method: 0, or -1 with the error text as fail() hands it.
int32_t set_up(request &req, const char *url, const char *post_body, const char *content_type,
               char **error_out) noexcept {
    if (!url) return fail(error_out, dv_strdup("no URL"));
    // A redirect may leave https only for https.
    const bool secure = strncasecmp(url, "https://", 8) == 0;
    CURLcode rc;
    if ((rc = curl_easy_setopt(req.h, CURLOPT_URL, url)) != CURLE_OK ||
        (rc = curl_easy_setopt(req.h, CURLOPT_REDIR_PROTOCOLS_STR,
                               secure ? "https" : "http,https")) != CURLE_OK)
        return fail_setup(req.c, rc, error_out);
    if (post_body) return set_up_post(req, post_body, content_type, error_out);
    if ((rc = curl_easy_setopt(req.h, CURLOPT_HTTPGET, 1L)) != CURLE_OK ||
        (rc = curl_easy_setopt(req.h, CURLOPT_HTTPHEADER, nullptr)) != CURLE_OK)
        return fail_setup(req.c, rc, error_out);
    return 0;
}

// Runs the transfer, and again after a 429 or 503 while retries are left and
// the wait is allowed; the body and headers are those of the last attempt.
// The status is set when the server answered (CURLE_OK).
CURLcode run_with_retries(request &req, long *status) noexcept {
    http_ctx *c = req.c;
    for (int32_t attempt = 0;; ++attempt) {
        dvm::dv_ms_clear(&c->body);
        g_dv.header_count = 0;
        c->has_retry_after = false;
        c->errbuf[0] = '\0';
        c->in_headers = true;
        const CURLcode rc = curl_easy_perform(req.h);
        if (rc != CURLE_OK) return rc;
        *status = 0;
        curl_easy_getinfo(req.h, CURLINFO_RESPONSE_CODE, status);
        if ((*status != 429 && *status != 503) || attempt >= c->retry_max) return rc;
        const int64_t wait = retry_wait_ms(c, attempt);
        if (wait < 0) return rc;
        sleep_ms(wait);
    }
}

// The outcome into the caller's slots; the body buffer is empty afterwards.
int32_t hand_over(http_ctx *c, CURLcode rc, long status, char **body_out, int64_t *status_out,
                  char **error_out) noexcept {
    if (rc != CURLE_OK) {
        // The text first: the buffer still tells why the body stopped.
        char *text = transport_error(c, rc);
        dvm::dv_ms_clear(&c->body);
        g_dv.header_count = 0;
        return fail(error_out, text);
    }
    if (status_out) *status_out = status;
    // An answer without body bytes hands over no body.
    if (body_out && c->body.size() > 0) *body_out = dvm::dv_ms_take(&c->body);
    dvm::dv_ms_clear(&c->body);
    return 0;
}

int32_t perform(http_ctx *c, const char *url, const char *post_body, const char *content_type,
                char **body_out, int64_t *status_out, char **error_out) noexcept {
    g_dv.header_count = 0;
    request req(c);
    if (set_up(req, url, post_body, content_type, error_out) != 0) return -1;
    long status = 0;
    const CURLcode rc = run_with_retries(req, &status);
    return hand_over(c, rc, status, body_out, status_out, error_out);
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

// ---- construction -------------------------------------------------------------

int32_t positive_or(int32_t v, int32_t fallback) noexcept { return v > 0 ? v : fallback; }

// Reads the caller's options as far as its struct_size goes; the rest keep
// their defaults. This holds only while new fields are added past the end of
// the previous sizeof (trailing padding included), never into it.
bool read_options(http_ctx *c, const dvmovie_http_options *given) noexcept {
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    if (given) {
        if (given->struct_size == 0) return false;
        size_t n = given->struct_size < sizeof o ? given->struct_size : sizeof o;
        // Only whole fields that the caller's version of the struct has.
        std::memcpy(static_cast<void *>(&o), given, n);
        o.struct_size = sizeof o;
        dvmovie_http_options defaults;
        dvmovie_http_options_init(&defaults);
        auto *dst = reinterpret_cast<unsigned char *>(&o);
        auto *def = reinterpret_cast<const unsigned char *>(&defaults);
        std::memcpy(dst + n, def + n, sizeof o - n);
    }
    c->connect_ms = positive_or(o.connect_timeout_ms, default_connect_ms);
    c->total_ms = positive_or(o.total_timeout_ms, default_total_ms);
    const uint64_t cap = o.max_body_bytes ? o.max_body_bytes : default_max_body;
    dvm::dv_ms_set_limit(&c->body, cap > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : cap);
    c->retry_max = o.retry_max < 0 ? 0 : (o.retry_max > retry_max_limit ? retry_max_limit
                                                                        : o.retry_max);
    c->retry_base_ms = positive_or(o.retry_base_ms, default_retry_base_ms);
    c->retry_max_wait_ms = positive_or(o.retry_max_wait_ms, default_retry_max_wait_ms);
    if (c->retry_max_wait_ms > retry_wait_limit_ms) c->retry_max_wait_ms = retry_wait_limit_ms;
    if (c->retry_base_ms > c->retry_max_wait_ms) c->retry_base_ms = c->retry_max_wait_ms;
    if (has_line_break(o.user_agent)) return false;
    return copy_option(o.ca_file, c->ca_file) && copy_option(o.ca_path, c->ca_path) &&
           copy_option(o.user_agent, c->user_agent);
}

bool configure(http_ctx *c) noexcept {
    CURL *h = c->curl.get();
    auto max_body = static_cast<curl_off_t>(c->max_body());
    const char *agent = c->user_agent ? c->user_agent.get() : default_user_agent;
    // Every setting is checked: a libcurl that cannot honour one of them
    // (TLS verification above all) must not be used.
    const CURLcode results[] = {
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->errbuf),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
        curl_easy_setopt(h, CURLOPT_WRITEDATA, c),
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(h, CURLOPT_HEADERDATA, c),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects),
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c->connect_ms)),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c->total_ms)),
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_body),
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent),
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L),
        // Proxies only by the application's choice, never from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, ""),
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*"),
        c->ca_file ? curl_easy_setopt(h, CURLOPT_CAINFO, c->ca_file.get()) : CURLE_OK,
        c->ca_path ? curl_easy_setopt(h, CURLOPT_CAPATH, c->ca_path.get()) : CURLE_OK,
    };
    for (CURLcode rc : results)
        if (rc != CURLE_OK) return false;
    return true;
}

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
    if (!c || !c->global.held || !read_options(c.get(), opts)) return dravik_io{};
    c->curl.reset(curl_easy_init());
    if (!c->curl || !configure(c.get())) return dravik_io{};
    auto seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    c->rng = seed ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c.get()));
    return dravik_io{c.release(), http_get, http_post, http_free};
}

DVMOVIE_HTTP_API void dravik_io_http_free(dravik_io *io) {
    if (!io || !io->ctx || io->get != http_get) return;
    if (g_dv.io_installed && g_dv.io.ctx == io->ctx) dvmovie_set_io(nullptr);
    delete static_cast<http_ctx *>(io->ctx);
    *io = dravik_io{};
}

}  // extern "C"
