// Text functions, the error text and the two request wrappers.
#include "dvmovie_internal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr char hex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

char *empty_text() noexcept { return static_cast<char *>(std::calloc(1, 1)); }

// Hands an error text back to the backend; without a free callback the text is
// not the library's to release.
void drop_error_text(char *err) noexcept {
    if (err && g_dv.io.free) g_dv.io.free(g_dv.io.ctx, err);
}

// Steps common to both wrappers once the callback has run.
int32_t finish_request(int32_t rc, const int64_t *code_out, char *err) noexcept {
    g_dv.last_http_code = *code_out;
    if (rc != 0) {
        // The backend's text is only ever an argument, never the format.
        dv_set_err("transport: %s", err ? err : "unknown");
        drop_error_text(err);
        return DVMOVIE_ETRANSPORT;
    }
    drop_error_text(err);
    if (*code_out >= 200 && *code_out <= 299) return DVMOVIE_OK;
    // PRId64 prints what "%ld" prints on LP64 and stays exact where long is 32-bit.
    dv_set_err("HTTP %" PRId64, *code_out);
    return DVMOVIE_EHTTP;
}

}  // namespace

extern "C" {

DVMOVIE_API void dv_set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts at the buffer's bound and always writes the NUL.
    if (std::vsnprintf(g_dv.last_error, sizeof g_dv.last_error, fmt, ap) < 0)
        g_dv.last_error[0] = '\0';
    va_end(ap);
}

DVMOVIE_API char *dv_strdup(const char *s) {
    if (!s) return nullptr;
    return dv_strndup(s, std::strlen(s));
}

DVMOVIE_API char *dv_strndup(const char *s, uint64_t n) {
    if (!s || n >= SIZE_MAX) return nullptr;
    return dvm::copy_bytes(s, static_cast<size_t>(n));
}

DVMOVIE_API char *dv_join_ids(const char *const *ids, uint64_t count) {
    if (count == 0 || !ids) return empty_text();
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (ids[i]) total += std::strlen(ids[i]) + 1;
    if (total == 0) return empty_text();
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(total) + 1));
    if (!out) return nullptr;
    size_t n = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!ids[i]) continue;
        // An empty id before the first byte written leaves no separator.
        if (n > 0) out[n++] = ',';
        size_t len = std::strlen(ids[i]);
        std::memcpy(out + n, ids[i], len);
        n += len;
    }
    out[n] = '\0';
    return out;
}

DVMOVIE_API char *dv_url_encode(const char *s) {
    if (!s) return empty_text();
    size_t len = std::strlen(s);
    if (len > (SIZE_MAX - 1) / 3) return nullptr;
    char *out = static_cast<char *>(std::malloc(3 * len + 1));
    if (!out) return nullptr;
    char *w = out;
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (unreserved(c)) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = '\0';
    return out;
}

DVMOVIE_API int32_t dv_http_get(const char *url, char **body_out, int64_t *code_out) {
    *body_out = nullptr;
    *code_out = 0;
    g_dv.header_count = 0;
    if (!g_dv.io_installed || !g_dv.io.get) {
        dv_set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    char *err = nullptr;
    int32_t rc = g_dv.io.get(g_dv.io.ctx, url, body_out, code_out, &err);
    return finish_request(rc, code_out, err);
}

DVMOVIE_API int32_t dv_http_post(const char *url, const char *body, char **body_out,
                                 int64_t *code_out) {
    *body_out = nullptr;
    *code_out = 0;
    g_dv.header_count = 0;
    if (!g_dv.io_installed || !g_dv.io.post) {
        dv_set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    char *err = nullptr;
    int32_t rc = g_dv.io.post(g_dv.io.ctx, url, body, "text/plain", body_out, code_out, &err);
    return finish_request(rc, code_out, err);
}

}  // extern "C"
