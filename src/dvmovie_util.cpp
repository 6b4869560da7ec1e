// Text functions and the error text; the argument copies of the fetches.
#include "dvmovie_internal.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr char hex[] = "0123456789ABCDEF";

// Plain ranges rather than isalnum, so the locale has no say and bytes from 0x80 up are not in the
// set.
bool unreserved(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// The one zeroed byte is the NUL, so callers get an empty text on the heap that they free like any
// other result; null means the allocation failed.
char *empty_text() noexcept { return static_cast<char *>(std::calloc(1, 1)); }

}  // namespace

namespace dvm {

// Measures both spans, then copies them into one block: the pointer table first, the characters
// behind it. With 8-byte pointers, {"ab", null} and {"c"} need 3 entries and 5 characters, 24 + 5
// = 29 bytes.
bool held_texts::take(text_span first, text_span second) noexcept {
    // This comes before the spans are read, so they must not point into the block held until now.
    block_.reset();
    const text_span spans[] = {first, second};
    uint64_t entries = 0, bytes = 0;
    for (const text_span &s : spans) {
        if (!s.texts) continue;
        // Entries stays at or below the quotient, so the subtraction cannot wrap, nor can the
        // multiplication that sizes the table.
        if (s.count > SIZE_MAX / sizeof(char *) - entries) return false;
        entries += s.count;
        for (uint64_t k = 0; k < s.count; ++k) {
            if (!s.texts[k]) continue;
            const size_t len = std::strlen(s.texts[k]) + 1;
            if (len > SIZE_MAX - bytes) return false;
            bytes += len;
        }
    }
    const uint64_t table = entries * sizeof(char *);
    if (bytes > SIZE_MAX - table) return false;
    const size_t size = static_cast<size_t>(table + bytes);
    // malloc(0) may return null, which would pass for a failure when there are no entries.
    auto *block = static_cast<const char **>(std::malloc(size ? size : 1));
    if (!block) return false;
    char *w = reinterpret_cast<char *>(block) + table;
    uint64_t e = 0;
    for (const text_span &s : spans) {
        if (!s.texts) continue;
        // e runs on across the spans, so the second span's pointers follow directly after the
        // first's.
        for (uint64_t k = 0; k < s.count; ++k, ++e) {
            const char *t = s.texts[k];
            if (!t) {
                block[e] = nullptr;
                continue;
            }
            const size_t len = std::strlen(t) + 1;
            std::memcpy(w, t, len);
            block[e] = w;
            w += len;
        }
    }
    block_.reset(block);
    return true;
}

}  // namespace dvm

namespace dvm {

void set_err(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    set_err_v(fmt, ap);
    va_end(ap);
}

void set_err_v(const char *fmt, va_list ap) noexcept {
    // Formatted aside first: an argument may be the message itself
    // (dvmovie_last_error()), which writing in place would overwrite as it
    // is read. vsnprintf cuts at the buffer's bound and always writes the NUL.
    char message[sizeof g_dv.last_error];
    // A negative result is a formatting error, after which the buffer's content cannot be relied
    // on.
    if (std::vsnprintf(message, sizeof message, fmt, ap) < 0) message[0] = '\0';
    std::memcpy(g_dv.last_error, message, std::strlen(message) + 1);
}

char *copy_text(const char *s) noexcept { return s ? copy_bytes(s, std::strlen(s)) : nullptr; }

// Null ids are skipped: "a", null, "b" counts 2 + 2 = 4, allocates 5 and gives "a,b".
char *join_ids(const char *const *ids, uint64_t count) noexcept {
    if (count == 0 || !ids) return empty_text();
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (ids[i]) total += std::strlen(ids[i]) + 1;
    // Reached only when every id is null, since an empty one still counts 1.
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

// Works byte by byte, so "a b" becomes "a%20b". A null s gives an empty text; a null result means
// failure.
char *url_encode(const char *s) noexcept {
    if (!s) return empty_text();
    size_t len = std::strlen(s);
    // Each byte may grow to three, and the NUL needs one more.
    if (len > (SIZE_MAX - 1) / 3) return nullptr;
    char *out = static_cast<char *>(std::malloc(3 * len + 1));
    if (!out) return nullptr;
    char *w = out;
    for (size_t i = 0; i < len; ++i) {
        // Where char is signed, a byte above 0x7F would otherwise give a negative index into hex.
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

}  // namespace dvm

extern "C" {

DVMOVIE_API void dv_set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dvm::set_err_v(fmt, ap);
    va_end(ap);
}

DVMOVIE_API char *dv_strdup(const char *s) { return dvm::copy_text(s); }

DVMOVIE_API char *dv_strndup(const char *s, uint64_t n) {
    // The bound also keeps the cast from cutting n where size_t is narrower than 64 bits.
    if (!s || n >= SIZE_MAX) return nullptr;
    return dvm::copy_bytes(s, static_cast<size_t>(n));
}

DVMOVIE_API char *dv_join_ids(const char *const *ids, uint64_t count) {
    return dvm::join_ids(ids, count);
}

DVMOVIE_API char *dv_url_encode(const char *s) { return dvm::url_encode(s); }

}  // extern "C"
