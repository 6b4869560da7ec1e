// The network backend on libcurl: one easy handle per table, so that its
// connection stays alive between the calls of that table.
#include "dvmovie_http.h"

#include "dvmovie_internal.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
constexpr long max_redirects = 5;
constexpr uint64_t body_initial_cap = 4096;
constexpr char default_user_agent[] = "dvmovie/" DVMOVIE_VERSION_STRING;

struct http_ctx {
    CURL *curl;
    char *ca_file;
    char *ca_path;
    char *user_agent;
    int32_t connect_ms;
    int32_t total_ms;
    uint64_t max_body;
    int32_t retry_max;
    int32_t retry_base_ms;
    int32_t retry_max_wait_ms;
    uint64_t rng;

    // State of the transfer in progress.
    char *body;
    uint64_t body_len;
    uint64_t body_cap;
    bool too_large;
    bool out_of_memory;
    // An answer's header block is being read: from the start of the transfer
    // and from each status line up to the blank line that ends the block.
    bool in_headers;
    char retry_after[64];
    bool has_retry_after;
    char errbuf[CURL_ERROR_SIZE];
};

// ---- small helpers ----------------------------------------------------------

bool has_line_break(const char *s) noexcept {
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

// A heap copy, or none for none and for "" (both mean "use the default").
bool copy_option(const char *s, char **out) noexcept {
    *out = nullptr;
    if (!s || !*s) return true;
    *out = dv_strdup(s);
    return *out != nullptr;
}

// Formatted text in a block of its own; none when memory runs out.
DVMOVIE_PRINTF(1, 2) char *format_text(const char *fmt, ...) noexcept;
char *format_text(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!out) return nullptr;
    va_start(ap, fmt);
    std::vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    return out;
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
    size_t len = size * count;
    // The cap counts decoded bytes, so a small compressed answer cannot
    // unpack into more than the cap either.
    if (len > c->max_body - c->body_len) {
        c->too_large = true;
        return 0;
    }
    // Bounded by the cap and its NUL: a body of exactly the cap must not leave
    // a buffer of nearly twice the cap behind.
    if (!dvm::grow(c->body, c->body_cap, c->body_len + len + 1, body_initial_cap,
                   c->max_body + 1)) {
        c->out_of_memory = true;
        return 0;
    }
    std::memcpy(c->body + c->body_len, data, len);
    c->body_len += len;
    c->body[c->body_len] = '\0';
    return len;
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
        constexpr int64_t too_long = retry_wait_limit_ms / 1000 + 1;
        for (char ch : s) {
            seconds = seconds * 10 + (ch - '0');
            if (seconds > too_long) return too_long * 1000;
        }
        return seconds * 1000;
    }
    time_t when = curl_getdate(text, nullptr);
    if (when == -1) return -1;
    time_t now = std::time(nullptr);
    if (when <= now) return 0;
    auto seconds = static_cast<int64_t>(when - now);
    // Anything beyond the longest allowed wait is simply "too long".
    constexpr int64_t too_long = retry_wait_limit_ms / 1000 + 1;
    return (seconds > too_long ? too_long : seconds) * 1000;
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

void drop_body(http_ctx *c) noexcept {
    std::free(c->body);
    c->body = nullptr;
    c->body_len = 0;
    c->body_cap = 0;
}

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
    if (!refusal_code || !c->in_headers || c->out_of_memory) return false;
    curl_off_t first_byte_us = 0;
    return curl_easy_getinfo(c->curl, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) ==
               CURLE_OK &&
           first_byte_us > 0;
}

char *transport_error(http_ctx *c, CURLcode rc) noexcept {
    if (c->too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return format_text("response too large (more than %llu bytes)",
                           static_cast<unsigned long long>(c->max_body));
    if (header_line_refused(c, rc))
        return format_text("response header too large (a line of %d bytes or more)",
                           CURL_MAX_HTTP_HEADER);
    if (c->out_of_memory || rc == CURLE_OUT_OF_MEMORY) return dv_strdup("out of memory");
    const char *what = curl_easy_strerror(rc);
    size_t n = strnlen(c->errbuf, sizeof c->errbuf);
    if (n == 0) return dv_strdup(what);
    // The detail buffer ends with a line feed for some failures.
    std::string_view detail = trim(std::string_view(c->errbuf, n));
    return format_text("%s: %.*s", what, static_cast<int>(detail.size()), detail.data());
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

int32_t perform(http_ctx *c, const char *url, const char *post_body, const char *content_type,
                char **body_out, int64_t *status_out, char **error_out) noexcept {
    g_dv.header_count = 0;
    if (!url) return fail(error_out, dv_strdup("no URL"));
    CURL *h = c->curl;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url);
    if (rc != CURLE_OK) return fail_setup(c, rc, error_out);
    // A redirect may leave https only for https.
    bool secure = strncasecmp(url, "https://", 8) == 0;
    rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (rc != CURLE_OK) return fail_setup(c, rc, error_out);

    curl_slist *headers = nullptr;
    if (post_body) {
        if (!content_type) content_type = "text/plain";
        if (has_line_break(content_type))
            return fail(error_out, dv_strdup("content type holds a line break"));
        char *ctype_line = format_text("Content-Type: %s", content_type);
        if (!ctype_line) return fail(error_out, dv_strdup("out of memory"));
        headers = curl_slist_append(nullptr, ctype_line);
        std::free(ctype_line);
        // No "Expect: 100-continue" round trip before a large body.
        curl_slist *more = headers ? curl_slist_append(headers, "Expect:") : nullptr;
        if (!more) {
            curl_slist_free_all(headers);
            return fail(error_out, dv_strdup("out of memory"));
        }
        headers = more;
        if ((rc = curl_easy_setopt(h, CURLOPT_POST, 1L)) != CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body)) != CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(std::strlen(post_body)))) !=
                CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers)) != CURLE_OK) {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
            curl_slist_free_all(headers);
            return fail_setup(c, rc, error_out);
        }
    } else {
        if ((rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L)) != CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr)) != CURLE_OK)
            return fail_setup(c, rc, error_out);
    }

    int32_t result = 0;
    for (int32_t attempt = 0;; ++attempt) {
        drop_body(c);
        g_dv.header_count = 0;
        c->too_large = false;
        c->out_of_memory = false;
        c->has_retry_after = false;
        c->errbuf[0] = '\0';
        c->in_headers = true;
        rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            g_dv.header_count = 0;
            drop_body(c);
            result = fail(error_out, transport_error(c, rc));
            break;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if ((status == 429 || status == 503) && attempt < c->retry_max) {
            int64_t wait = retry_wait_ms(c, attempt);
            if (wait >= 0) {
                sleep_ms(wait);
                continue;
            }
        }
        if (status_out) *status_out = status;
        // An answer without body bytes hands over no body.
        if (body_out && c->body_len > 0) {
            *body_out = c->body;
            c->body = nullptr;
            c->body_len = 0;
            c->body_cap = 0;
        }
        drop_body(c);
        break;
    }
    // A failure before the next transfer (a setup step) is no header refusal.
    c->in_headers = false;
    // The handle keeps option pointers: none may outlive this call.
    if (post_body) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_slist_free_all(headers);
    }
    return result;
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

void destroy(http_ctx *c) noexcept {
    if (!c) return;
    if (c->curl) curl_easy_cleanup(c->curl);
    std::free(c->ca_file);
    std::free(c->ca_path);
    std::free(c->user_agent);
    std::free(c->body);
    std::free(c);
    curl_global_cleanup();
}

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
    c->max_body = o.max_body_bytes ? o.max_body_bytes : default_max_body;
    if (c->max_body > static_cast<uint64_t>(INT64_MAX)) c->max_body = INT64_MAX;
    c->retry_max = o.retry_max < 0 ? 0 : (o.retry_max > retry_max_limit ? retry_max_limit
                                                                        : o.retry_max);
    c->retry_base_ms = positive_or(o.retry_base_ms, default_retry_base_ms);
    c->retry_max_wait_ms = positive_or(o.retry_max_wait_ms, default_retry_max_wait_ms);
    if (c->retry_max_wait_ms > retry_wait_limit_ms) c->retry_max_wait_ms = retry_wait_limit_ms;
    if (c->retry_base_ms > c->retry_max_wait_ms) c->retry_base_ms = c->retry_max_wait_ms;
    if (has_line_break(o.user_agent)) return false;
    return copy_option(o.ca_file, &c->ca_file) && copy_option(o.ca_path, &c->ca_path) &&
           copy_option(o.user_agent, &c->user_agent);
}

bool configure(http_ctx *c) noexcept {
    CURL *h = c->curl;
    auto max_body = static_cast<curl_off_t>(c->max_body);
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
        curl_easy_setopt(h, CURLOPT_USERAGENT, c->user_agent ? c->user_agent : default_user_agent),
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L),
        // Proxies only by the application's choice, never from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, ""),
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*"),
        c->ca_file ? curl_easy_setopt(h, CURLOPT_CAINFO, c->ca_file) : CURLE_OK,
        c->ca_path ? curl_easy_setopt(h, CURLOPT_CAPATH, c->ca_path) : CURLE_OK,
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
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return dravik_io{};
    auto *c = dvm::alloc_zeroed<http_ctx>(1);
    if (!c) {
        curl_global_cleanup();
        return dravik_io{};
    }
    // destroy() from here on balances the global init above.
    if (!read_options(c, opts) || !(c->curl = curl_easy_init()) || !configure(c)) {
        destroy(c);
        return dravik_io{};
    }
    auto seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    c->rng = seed ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
    dravik_io io{};
    io.ctx = c;
    io.get = http_get;
    io.post = http_post;
    io.free = http_free;
    return io;
}

DVMOVIE_HTTP_API void dravik_io_http_free(dravik_io *io) {
    if (!io || !io->ctx || io->get != http_get) return;
    if (g_dv.io_installed && g_dv.io.ctx == io->ctx) dvmovie_set_io(nullptr);
    destroy(static_cast<http_ctx *>(io->ctx));
    *io = dravik_io{};
}

}  // extern "C"
