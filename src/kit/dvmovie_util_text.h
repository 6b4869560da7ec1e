// The internal kit (see dvmovie_util_memory.h): the growable text buffer,
// dv_ms. The JSON export builds its text in one, the network backend collects
// an answer body in one, the canned backend assembles a detail batch in one,
// and the JNI glue writes its blocks in one.
//
// One growth rule (dvm::grow_unfilled: dvm::grow's rule without its zero
// fill, since the bytes past the text are written before they are read): the
// capacity doubles from `initial` until the text and its NUL fit, and never
// passes `limit` + 1 bytes. Once an append cannot be made (memory ran out, or
// the text would pass `limit`), the buffer stays failed and every later
// append does nothing, so a builder checks once, at the end, and never hands
// out a partial text.
//
// The buffer keeps these rules itself: its fields are its own, and its users
// go through the functions below (append, reserve and wrote, space, overwrite,
// fail, empty, clear, take, and the readers data, size, failed, over_limit).
#ifndef DVMOVIE_UTIL_TEXT_H
#define DVMOVIE_UTIL_TEXT_H

#include "dvmovie_util_memory.h"

namespace dvm {

class dv_ms;
bool dv_ms_room(dv_ms *ms, uint64_t n) noexcept;
void dv_ms_append(dv_ms *ms, const char *s, uint64_t n) noexcept;
char *dv_ms_reserve(dv_ms *ms, uint64_t n) noexcept;
void dv_ms_wrote(dv_ms *ms, char *end) noexcept;
uint64_t dv_ms_space(const dv_ms *ms) noexcept;
void dv_ms_overwrite(dv_ms *ms, uint64_t at, const void *s, uint64_t n) noexcept;
void dv_ms_fail(dv_ms *ms) noexcept;
void dv_ms_empty(dv_ms *ms) noexcept;
void dv_ms_clear(dv_ms *ms) noexcept;
char *dv_ms_take(dv_ms *ms) noexcept;
void dv_ms_set_limit(dv_ms *ms, uint64_t most) noexcept;

class dv_ms {
public:
    dv_ms() = default;
    explicit dv_ms(uint64_t first, uint64_t most = UINT64_MAX) noexcept
        : initial_(first), limit_(most) {}
    dv_ms(const dv_ms &) = delete;
    dv_ms &operator=(const dv_ms &) = delete;
    ~dv_ms() { std::free(buf_); }

    // The text so far (NUL-terminated once anything was appended; none
    // before), its length, and how the buffer stands.
    const char *data() const noexcept { return buf_; }
    uint64_t size() const noexcept { return len_; }
    bool failed() const noexcept { return failed_; }
    // The failure was the limit, not memory.
    bool over_limit() const noexcept { return over_limit_; }
    // Bytes the buffer holds now, its NUL's included, and the most text it
    // takes.
    uint64_t capacity() const noexcept { return cap_; }
    uint64_t limit() const noexcept { return limit_; }

private:
    friend bool dv_ms_room(dv_ms *, uint64_t) noexcept;
    friend void dv_ms_append(dv_ms *, const char *, uint64_t) noexcept;
    friend char *dv_ms_reserve(dv_ms *, uint64_t) noexcept;
    friend void dv_ms_wrote(dv_ms *, char *) noexcept;
    friend uint64_t dv_ms_space(const dv_ms *) noexcept;
    friend void dv_ms_overwrite(dv_ms *, uint64_t, const void *, uint64_t) noexcept;
    friend void dv_ms_fail(dv_ms *) noexcept;
    friend void dv_ms_empty(dv_ms *) noexcept;
    friend void dv_ms_clear(dv_ms *) noexcept;
    friend char *dv_ms_take(dv_ms *) noexcept;
    friend void dv_ms_set_limit(dv_ms *, uint64_t) noexcept;

    char *buf_ = nullptr;
    uint64_t len_ = 0;
    uint64_t cap_ = 0;
    bool failed_ = false;
    bool over_limit_ = false;
    uint64_t initial_ = 256;       // the first capacity
    uint64_t limit_ = UINT64_MAX;  // most bytes of text; UINT64_MAX: no limit
};

// The slow step of an append of n bytes that does not fit: growth by the
// rule, or the failure.
__attribute__((noinline)) inline bool dv_ms_room(dv_ms *ms, uint64_t n) noexcept {
    if (n > ms->limit_ - ms->len_) {
        ms->failed_ = true;
        ms->over_limit_ = true;
        return false;
    }
    // Without a limit, the text and its NUL must still be countable.
    if (n == UINT64_MAX - ms->len_) {
        ms->failed_ = true;
        return false;
    }
    const uint64_t bound = ms->limit_ == UINT64_MAX ? UINT64_MAX : ms->limit_ + 1;
    if (!grow_unfilled(ms->buf_, ms->cap_, ms->len_ + n + 1, ms->initial_, bound)) {
        ms->failed_ = true;
        return false;
    }
    return true;
}

// Appends n bytes. cap is 0 or above len, and never above limit + 1, so the
// test below is len + n + 1 <= cap without overflow, and within the limit.
inline void dv_ms_append(dv_ms *ms, const char *s, uint64_t n) noexcept {
    if (ms->failed_) return;
    if (n >= ms->cap_ - ms->len_ && !dv_ms_room(ms, n)) return;
    std::memcpy(ms->buf_ + ms->len_, s, static_cast<size_t>(n));
    ms->len_ += n;
    ms->buf_[ms->len_] = '\0';
}

// Room for n more bytes and the NUL, by the growth rule: where they go, or
// none once the buffer has failed. A writer that fills the room itself ends
// with dv_ms_wrote. Reserving room only for bytes that are then written keeps
// the buffer growing exactly as appends of those bytes would.
inline char *dv_ms_reserve(dv_ms *ms, uint64_t n) noexcept {
    if (ms->failed_) return nullptr;
    if (n >= ms->cap_ - ms->len_ && !dv_ms_room(ms, n)) return nullptr;
    return ms->buf_ + ms->len_;
}

// The text now ends at `end`, inside the room reserved last.
inline void dv_ms_wrote(dv_ms *ms, char *end) noexcept {
    ms->len_ = static_cast<uint64_t>(end - ms->buf_);
    *end = '\0';
}

// How many bytes can be written after the text now, its NUL aside, without
// the buffer growing: what dv_ms_reserve of at most that many gives at once.
inline uint64_t dv_ms_space(const dv_ms *ms) noexcept {
    return ms->failed_ || ms->cap_ == 0 ? 0 : ms->cap_ - ms->len_ - 1;
}

// Writes n bytes over the text at `at`, within what is written already (a
// length put in front of what followed it, say); nothing after a failure or
// outside the text.
inline void dv_ms_overwrite(dv_ms *ms, uint64_t at, const void *s, uint64_t n) noexcept {
    if (ms->failed_ || at > ms->len_ || n > ms->len_ - at) return;
    std::memcpy(ms->buf_ + at, s, static_cast<size_t>(n));
}

// A writer that could not write what it reserved room for fails the buffer.
inline void dv_ms_fail(dv_ms *ms) noexcept { ms->failed_ = true; }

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
    ms->len_ = 0;
    ms->failed_ = false;
    ms->over_limit_ = false;
    if (ms->buf_) ms->buf_[0] = '\0';
}

// Releases the text; the buffer is empty afterwards, its settings kept.
inline void dv_ms_clear(dv_ms *ms) noexcept {
    std::free(ms->buf_);
    ms->buf_ = nullptr;
    ms->len_ = ms->cap_ = 0;
    ms->failed_ = false;
    ms->over_limit_ = false;
}

// Hands the text over (a heap block the taker releases with free(); "" when
// nothing was appended), or releases it and gives NULL after a failure. The
// buffer is empty afterwards, its settings kept.
inline char *dv_ms_take(dv_ms *ms) noexcept {
    if (ms->failed_) {
        dv_ms_clear(ms);
        return nullptr;
    }
    char *out = ms->buf_ ? ms->buf_ : static_cast<char *>(std::calloc(1, 1));
    ms->buf_ = nullptr;
    dv_ms_clear(ms);
    return out;
}

// A new limit for an empty buffer (the network backend's cap is an option).
inline void dv_ms_set_limit(dv_ms *ms, uint64_t most) noexcept {
    if (ms->len_ == 0 && ms->cap_ == 0) ms->limit_ = most;
}

}  // namespace dvm

#endif
