// The library's growable text buffer, dv_ms: the JSON export builds its text
// in one, the network backend collects an answer body in one, the canned
// backend assembles a detail batch in one. Private to the library and its
// companion network library (everything here is inline).
//
// One growth rule (dvm::grow_unfilled: dvm::grow's rule without its zero
// fill, since the bytes past the text are written before they are read): the
// capacity doubles from `initial` until the text and its NUL fit, and never
// passes `limit` + 1 bytes. Once an append cannot be made (memory ran out, or
// the text would pass `limit`), `failed` stays set and
// every later append does nothing, so a builder checks once, at the end, and
// never hands out a partial text.
#ifndef DVMOVIE_UTIL_TEXT_H
#define DVMOVIE_UTIL_TEXT_H

#include "dvmovie_internal.h"

namespace dvm {

struct dv_ms {
    char *buf = nullptr;  // NUL-terminated once anything was appended
    uint64_t len = 0;
    uint64_t cap = 0;
    int32_t failed = 0;
    bool over_limit = false;      // the failure was the limit, not memory
    uint64_t initial = 256;       // the first capacity
    uint64_t limit = UINT64_MAX;  // most bytes of text; UINT64_MAX: no limit

    dv_ms() = default;
    explicit dv_ms(uint64_t first, uint64_t most = UINT64_MAX) noexcept
        : initial(first), limit(most) {}
    dv_ms(const dv_ms &) = delete;
    dv_ms &operator=(const dv_ms &) = delete;
    ~dv_ms() { std::free(buf); }
};

// The slow step of an append of n bytes that does not fit: growth by the
// rule, or the failure.
__attribute__((noinline)) inline bool dv_ms_room(dv_ms *ms, uint64_t n) noexcept {
    if (n > ms->limit - ms->len) {
        ms->failed = 1;
        ms->over_limit = true;
        return false;
    }
    // Without a limit, the text and its NUL must still be countable.
    if (n == UINT64_MAX - ms->len) {
        ms->failed = 1;
        return false;
    }
    const uint64_t bound = ms->limit == UINT64_MAX ? UINT64_MAX : ms->limit + 1;
    if (!grow_unfilled(ms->buf, ms->cap, ms->len + n + 1, ms->initial, bound)) {
        ms->failed = 1;
        return false;
    }
    return true;
}

// Appends n bytes. cap is 0 or above len, and never above limit + 1, so the
// test below is len + n + 1 <= cap without overflow, and within the limit.
inline void dv_ms_append(dv_ms *ms, const char *s, uint64_t n) noexcept {
    if (ms->failed) return;
    if (n >= ms->cap - ms->len && !dv_ms_room(ms, n)) return;
    std::memcpy(ms->buf + ms->len, s, static_cast<size_t>(n));
    ms->len += n;
    ms->buf[ms->len] = '\0';
}

// Room for n more bytes and the NUL, by the growth rule: where they go, or
// none once the buffer has failed. A writer that fills the room itself ends
// with dv_ms_wrote. Reserving room only for bytes that are then written keeps
// the buffer growing exactly as appends of those bytes would.
inline char *dv_ms_reserve(dv_ms *ms, uint64_t n) noexcept {
    if (ms->failed) return nullptr;
    if (n >= ms->cap - ms->len && !dv_ms_room(ms, n)) return nullptr;
    return ms->buf + ms->len;
}

// The text now ends at `end`, inside the room reserved last.
inline void dv_ms_wrote(dv_ms *ms, char *end) noexcept {
    ms->len = static_cast<uint64_t>(end - ms->buf);
    *end = '\0';
}

// A literal, its length known when compiling.
template <size_t N>
inline void dv_ms_lit(dv_ms *ms, const char (&s)[N]) noexcept {
    dv_ms_append(ms, s, N - 1);
}

// A text, or the four characters null for none.
inline void dv_ms_puts(dv_ms *ms, const char *s) noexcept {
    if (!s) s = "null";
    dv_ms_append(ms, s, std::strlen(s));
}

// Empties the text and keeps its block, for a buffer that is filled again
// and again.
inline void dv_ms_empty(dv_ms *ms) noexcept {
    ms->len = 0;
    ms->failed = 0;
    ms->over_limit = false;
    if (ms->buf) ms->buf[0] = '\0';
}

// Releases the text; the buffer is empty afterwards, its settings kept.
inline void dv_ms_clear(dv_ms *ms) noexcept {
    std::free(ms->buf);
    ms->buf = nullptr;
    ms->len = ms->cap = 0;
    ms->failed = 0;
    ms->over_limit = false;
}

// Hands the text over (a heap block the taker releases with free(); "" when
// nothing was appended), or releases it and gives NULL after a failure. The
// buffer is empty afterwards, its settings kept.
inline char *dv_ms_take(dv_ms *ms) noexcept {
    if (ms->failed) {
        dv_ms_clear(ms);
        return nullptr;
    }
    char *out = ms->buf ? ms->buf : static_cast<char *>(std::calloc(1, 1));
    ms->buf = nullptr;
    dv_ms_clear(ms);
    return out;
}

}  // namespace dvm

#endif
