#include "http_transfer.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <strings.h>

namespace dvhttp {

namespace {

constexpr int32_t retry_max_limit = 10;
constexpr int32_t retry_wait_limit_ms = 300000;
// Any Retry-After beyond the longest allowed wait is simply "too long".
constexpr int64_t retry_too_long_s = retry_wait_limit_ms / 1000 + 1;
constexpr long max_redirects = 5;
constexpr char default_user_agent[] = "dvmovie/" DVMOVIE_VERSION_STRING;
constexpr size_t header_slot_count = sizeof g_dv.headers / sizeof g_dv.headers[0];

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

int32_t positive_or(int32_t v, int32_t fallback) noexcept { return v > 0 ? v : fallback; }

// ---- libcurl callbacks ------------------------------------------------------

size_t on_body(char *data, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<transfer *>(user);
    const size_t len = size * count;
    // The cap counts decoded bytes, so a small compressed answer cannot
    // unpack into more than the cap either. Returning less than len ends the
    // transfer; the buffer says why.
    dvm::dv_ms_append(&t->body, data, len);
    return t->body.failed() ? 0 : len;
}

size_t on_header(char *data, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<transfer *>(user);
    size_t len = size * count;
    std::string_view line(data, len);
    // Every response (redirects, 1xx answers) starts with its status line: only
    // the headers of the last one stay in the table.
    if (line.substr(0, 5) == "HTTP/") {
        t->header_count = 0;
        t->has_retry_after = false;
        t->in_headers = true;
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        t->in_headers = false;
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
        copy_cut(t->retry_after, sizeof t->retry_after, value);
        t->has_retry_after = true;
    }
    int32_t n = t->header_count;
    if (t->header_slots && n >= 0 && static_cast<size_t>(n) < header_slot_count) {
        dv_header &h = t->header_slots[n];
        copy_cut(h.name, sizeof h.name, name);
        copy_cut(h.value, sizeof h.value, value);
        t->header_count = n + 1;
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

// ---- errors -------------------------------------------------------------------

// libcurl refuses a response header line of CURL_MAX_HTTP_HEADER bytes or more
// (its line ending counted): up to 8.5 with CURLE_OUT_OF_MEMORY and an empty
// detail buffer, from 8.6 with CURLE_TOO_LARGE. A real shortage gives the same
// code, so where the transfer stood tells them apart: bytes of the answer had
// arrived and its header block was still open.
bool header_line_refused(transfer &t, CURLcode rc) noexcept {
    bool refusal_code = rc == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
    refusal_code = refusal_code || rc == CURLE_TOO_LARGE;
#endif
    const bool out_of_memory = t.body.failed() && !t.body.over_limit();
    if (!refusal_code || !t.in_headers || out_of_memory) return false;
    curl_off_t first_byte_us = 0;
    return curl_easy_getinfo(t.curl.get(), CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) ==
               CURLE_OK &&
           first_byte_us > 0;
}

// A request that fails before the transfer starts.
int32_t fail_setup(transfer &t, CURLcode rc, char **error_out) noexcept {
    t.errbuf[0] = '\0';
    return fail(error_out, transport_error(t, rc));
}

// ---- the request's options ------------------------------------------------------

// Appends the caller's extra header lines to the list, which may start out
// empty: 0, or -1 with the error text.
int32_t add_header_lines(transfer &t, const request_desc &r, char **error_out) noexcept {
    for (uint64_t i = 0; i < r.header_line_count; ++i) {
        const char *line = r.header_lines ? r.header_lines[i] : nullptr;
        if (!line) return fail(error_out, dv_strdup("no header line"));
        // A line break would let the line smuggle in headers of its own.
        if (has_line_break(line))
            return fail(error_out, dv_strdup("header line holds a line break"));
        // A failed append leaves the list as it was.
        curl_slist *grown = curl_slist_append(t.request_headers.get(), line);
        if (!grown) return fail(error_out, dv_strdup("out of memory"));
        if (!t.request_headers) t.request_headers.reset(grown);
    }
    return 0;
}

int32_t set_up_post(transfer &t, const request_desc &r, char **error_out) noexcept {
    const char *content_type = r.content_type ? r.content_type : "text/plain";
    const char *body = r.body ? r.body : "";
    const uint64_t body_len = r.body ? r.body_len : 0;
    if (has_line_break(content_type))
        return fail(error_out, dv_strdup("content type holds a line break"));
    {
        dvm::unique_block<char> line(dvm::format_text("Content-Type: %s", content_type));
        if (line) t.request_headers.reset(curl_slist_append(nullptr, line.get()));
    }
    // No "Expect: 100-continue" round trip before a large body. A failed
    // append leaves the list as it was.
    if (!t.request_headers || !curl_slist_append(t.request_headers.get(), "Expect:"))
        return fail(error_out, dv_strdup("out of memory"));
    if (add_header_lines(t, r, error_out) != 0) return -1;
    CURL *h = t.curl.get();
    CURLcode rc;
    if ((rc = curl_easy_setopt(h, CURLOPT_POST, 1L)) != CURLE_OK ||
        (rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body)) != CURLE_OK ||
        (rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(body_len))) != CURLE_OK ||
        (rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.request_headers.get())) != CURLE_OK)
        return fail_setup(t, rc, error_out);
    return 0;
}

}  // namespace

// ---- options and the handle -------------------------------------------------------

// Reads the caller's options as far as its struct_size goes; the rest keep
// their defaults.
bool read_options(settings &s, const dvmovie_http_options *given, const void *salt) noexcept {
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    if (given) {
        if (given->struct_size == 0) return false;
        o = dvm::read_versioned(*given, o);
    }
    s.connect_ms = positive_or(o.connect_timeout_ms, default_connect_ms);
    s.total_ms = positive_or(o.total_timeout_ms, default_total_ms);
    const uint64_t cap = o.max_body_bytes ? o.max_body_bytes : default_max_body;
    s.max_body = cap > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : cap;
    s.retry_max = o.retry_max < 0 ? 0 : (o.retry_max > retry_max_limit ? retry_max_limit
                                                                        : o.retry_max);
    s.retry_base_ms = positive_or(o.retry_base_ms, default_retry_base_ms);
    s.retry_max_wait_ms = positive_or(o.retry_max_wait_ms, default_retry_max_wait_ms);
    if (s.retry_max_wait_ms > retry_wait_limit_ms) s.retry_max_wait_ms = retry_wait_limit_ms;
    if (s.retry_base_ms > s.retry_max_wait_ms) s.retry_base_ms = s.retry_max_wait_ms;
    auto seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    s.rng = seed ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(salt));
    if (has_line_break(o.user_agent)) return false;
    return copy_option(o.ca_file, s.ca_file) && copy_option(o.ca_path, s.ca_path) &&
           copy_option(o.user_agent, s.user_agent);
}

bool make_handle(transfer &t, const settings &s) noexcept {
    t.curl.reset(curl_easy_init());
    if (!t.curl) return false;
    dvm::dv_ms_set_limit(&t.body, s.max_body);
    CURL *h = t.curl.get();
    auto max_body = static_cast<curl_off_t>(s.max_body);
    const char *agent = s.user_agent ? s.user_agent.get() : default_user_agent;
    // Every setting is checked.
    const CURLcode results[] = {
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects),
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_ms)),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_ms)),
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_body),
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent),
        // Proxies only by the application's choice, never from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, ""),
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*"),
        s.ca_file ? curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.get()) : CURLE_OK,
        s.ca_path ? curl_easy_setopt(h, CURLOPT_CAPATH, s.ca_path.get()) : CURLE_OK,
    };
    for (CURLcode rc : results)
        if (rc != CURLE_OK) return false;
    return true;
}

// ---- one request ------------------------------------------------------------------

int32_t set_up(transfer &t, const request_desc &r, char **error_out) noexcept {
    // From here on end_request() has something to take back.
    t.request_options = true;
    if (!r.url) return fail(error_out, dv_strdup("no URL"));
    // A redirect may leave https only for https.
    const bool secure = strncasecmp(r.url, "https://", 8) == 0;
    CURL *h = t.curl.get();
    CURLcode rc;
    if ((rc = curl_easy_setopt(h, CURLOPT_URL, r.url)) != CURLE_OK ||
        (rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                               secure ? "https" : "http,https")) != CURLE_OK)
        return fail_setup(t, rc, error_out);
    if (r.post) return set_up_post(t, r, error_out);
    if (add_header_lines(t, r, error_out) != 0) return -1;
    if ((rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L)) != CURLE_OK ||
        (rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.request_headers.get())) != CURLE_OK)
        return fail_setup(t, rc, error_out);
    return 0;
}

void end_request(transfer &t) noexcept {
    // A failure before the next transfer (a setup step) is no header refusal.
    t.in_headers = false;
    if (t.request_options) {
        // The handle keeps the pointers it was given: the POST body is the
        // caller's and lives only during the call, the list goes now.
        curl_easy_setopt(t.curl.get(), CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(t.curl.get(), CURLOPT_POSTFIELDS, nullptr);
        t.request_headers.reset();
        t.request_options = false;
    }
}

void begin_attempt(transfer &t) noexcept {
    dvm::dv_ms_clear(&t.body);
    t.header_count = 0;
    t.has_retry_after = false;
    t.errbuf[0] = '\0';
    t.in_headers = true;
}

int64_t retry_wait_ms(settings &s, const transfer &t, int32_t attempt) noexcept {
    const int64_t cap = s.retry_max_wait_ms;
    const int64_t base = s.retry_base_ms;
    int64_t asked = t.has_retry_after ? retry_after_ms(t.retry_after) : -1;
    if (asked > cap) return -1;
    int64_t wait;
    if (asked >= 0) {
        // Never earlier than asked; a little later so that clients turned away
        // together do not return together.
        wait = asked + static_cast<int64_t>(
                           random_below(s.rng, static_cast<uint64_t>(base / 2 + 1)));
    } else {
        int64_t backoff = base;
        for (int32_t i = 0; i < attempt && backoff < cap; ++i) backoff *= 2;
        if (backoff > cap) backoff = cap;
        wait = backoff / 2 +
               static_cast<int64_t>(random_below(s.rng, static_cast<uint64_t>(backoff / 2 + 1)));
    }
    return wait < cap ? wait : cap;
}

char *transport_error(transfer &t, CURLcode rc) noexcept {
    if (t.body.over_limit() || rc == CURLE_FILESIZE_EXCEEDED)
        return dvm::format_text("response too large (more than %llu bytes)",
                                static_cast<unsigned long long>(t.body.limit()));
    if (header_line_refused(t, rc))
        return dvm::format_text("response header too large (a line of %d bytes or more)",
                                CURL_MAX_HTTP_HEADER);
    const bool out_of_memory = t.body.failed() && !t.body.over_limit();
    if (out_of_memory || rc == CURLE_OUT_OF_MEMORY) return dv_strdup("out of memory");
    const char *what = curl_easy_strerror(rc);
    size_t n = strnlen(t.errbuf, sizeof t.errbuf);
    if (n == 0) return dv_strdup(what);
    // The detail buffer ends with a line feed for some failures.
    std::string_view detail = trim(std::string_view(t.errbuf, n));
    return dvm::format_text("%s: %.*s", what, static_cast<int>(detail.size()), detail.data());
}

int32_t hand_over(transfer &t, CURLcode rc, long status, char **body_out, uint64_t *body_len_out,
                  int64_t *status_out, char **error_out) noexcept {
    if (rc != CURLE_OK) {
        // The text first: the buffer still tells why the body stopped.
        char *text = transport_error(t, rc);
        dvm::dv_ms_clear(&t.body);
        t.header_count = 0;
        return fail(error_out, text);
    }
    if (status_out) *status_out = status;
    // An answer without body bytes hands over no body.
    if (body_out && t.body.size() > 0) {
        const uint64_t len = t.body.size();
        *body_out = dvm::dv_ms_take(&t.body);
        if (body_len_out && *body_out) *body_len_out = len;
    }
    dvm::dv_ms_clear(&t.body);
    return 0;
}

int32_t fail(char **error_out, char *text) noexcept {
    if (error_out) {
        *error_out = text;
    } else {
        std::free(text);
    }
    return -1;
}

}  // namespace dvhttp
