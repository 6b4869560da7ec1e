// The JSON export's writers: texts as JSON strings and numbers as printf
// writes them, into the library's text buffer. Speed machinery, apart from
// the two exporters that use it (dvmovie_api_json.cpp).
#ifndef DVMOVIE_API_JSON_WRITE_H
#define DVMOVIE_API_JSON_WRITE_H

#include "dvmovie_util_text.h"

namespace dvm {

// A text as a JSON string, or null without quotes for none. Bytes from 0x20
// up, 0x7F and UTF-8 sequences (valid or not) included, go out unchanged; a run
// of them is appended in one step.
void json_esc(dv_ms *ms, const char *s) noexcept;

// ---- numbers written by hand, as printf writes them ------------------------

// "%" PRIu64 of v at d; gives the end.
inline char *put_u64(char *d, uint64_t v) noexcept {
    char tmp[20];
    char *t = tmp + sizeof tmp;
    do {
        *--t = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    size_t n = static_cast<size_t>(tmp + sizeof tmp - t);
    std::memcpy(d, t, n);
    return d + n;
}

// "%d" of v at d; gives the end. The magnitude is taken unsigned so that
// INT32_MIN needs no special case.
inline char *put_i32(char *d, int32_t v) noexcept {
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) {
        *d++ = '-';
        u = 0u - u;
    }
    return put_u64(d, u);
}

// "%g" of v at d (room for 32 bytes); gives the end, or none after a
// formatting error.
char *put_g(char *d, double v) noexcept;

template <size_t N>
inline char *put_lit(char *d, const char (&s)[N]) noexcept {
    std::memcpy(d, s, N - 1);
    return d + N - 1;
}

// Appends the piece [from, end) built on the stack; a failed number (end none)
// fails the buffer as a failed format does.
inline void append_piece(dv_ms *ms, const char *from, const char *end) noexcept {
    if (!end)
        ms->failed = 1;
    else
        dv_ms_append(ms, from, static_cast<uint64_t>(end - from));
}

}  // namespace dvm

#endif
