// The JSON export's writers: texts as JSON strings and numbers as printf
// writes them in the C locale, into the library's text buffer. Speed
// machinery, apart from the two exporters that use it (dvmovie_api_json.cpp).
#ifndef DVMOVIE_API_JSON_WRITE_H
#define DVMOVIE_API_JSON_WRITE_H

#include "dvmovie_util_text.h"

namespace dvm {

// The text from p to end and its closing quote, at d: the rest of a JSON
// string whose room (end - p bytes and the quote) json_esc reserved. Bytes
// from 0x20 up, 0x7F and UTF-8 sequences (valid or not) included, go out
// unchanged; the text is scanned and copied in one pass, straight into the
// buffer. Ends the buffer's text after the quote.
void json_esc_rest(dv_ms *ms, char *d, const char *p, const char *end) noexcept;

// The high bit of every byte of w that is below 0x20, a double quote or a
// backslash, bytes in memory order from the low end. Each of the three tests
// is exact for the lowest byte that matches (the borrow that spoils the bits
// above only starts at a byte that matches), which is the only one read; none
// is set when no byte matches.
inline uint64_t escape_bits(uint64_t w) noexcept {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    uint64_t t = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
    return t & highs;
}

// A literal (a key, a separator), then a text as a JSON string, or null
// without quotes for none. A text of 4 to 16 bytes without escapes, the most
// common kind, goes in two overlapping loads and stores, without a call.
template <size_t N>
inline void json_esc(dv_ms *ms, const char (&lead)[N], const char *s) noexcept {
    if (!s) {
        dv_ms_lit(ms, lead);
        dv_ms_lit(ms, "null");
        return;
    }
    const size_t length = std::strlen(s);
    char *d = dv_ms_reserve(ms, (N - 1) + length + 2);
    if (!d) return;
    std::memcpy(d, lead, N - 1);
    d += N - 1;
    *d++ = '"';
    if (length >= 8 && length <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + length - 8, 8);
        if (!(escape_bits(head) | escape_bits(tail))) {
            std::memcpy(d, &head, 8);
            std::memcpy(d + length - 8, &tail, 8);
            d += length;
            *d++ = '"';
            dv_ms_wrote(ms, d);
            return;
        }
    } else if (length >= 4 && length < 8) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + length - 4, 4);
        if (!escape_bits(uint64_t{head} | uint64_t{tail} << 32)) {
            std::memcpy(d, &head, 4);
            std::memcpy(d + length - 4, &tail, 4);
            d += length;
            *d++ = '"';
            dv_ms_wrote(ms, d);
            return;
        }
    }
    json_esc_rest(ms, d, s, s + length);
}

// ---- numbers written by hand, as printf writes them ------------------------

// "%" PRIu64 of v at d; gives the end. The digits are counted first and
// written in place, from the last.
inline char *put_u64(char *d, uint64_t v) noexcept {
    unsigned n = 1;
    for (uint64_t rest = v; rest >= 10; rest /= 10) ++n;
    char *end = d + n;
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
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

// How an export writes doubles: as printf's "%g" writes them in the C locale,
// whatever locale the application set (a JSON number has a '.' point), and
// rounded by the current rounding mode, as printf rounds. Both are looked up
// once, when the export starts.
class real_format {
public:
    real_format() noexcept;
    // "%g" of v at d (room for 32 bytes); gives the end, or none after a
    // formatting error.
    char *put(char *d, double v) const noexcept;

private:
    bool nearest_;      // round to nearest, ties to even: the exact paths apply
    char point_[8]{};   // otherwise printf writes, and this is its decimal point if not '.'
};

template <size_t N>
inline char *put_lit(char *d, const char (&s)[N]) noexcept {
    std::memcpy(d, s, N - 1);
    return d + N - 1;
}

}  // namespace dvm

#endif
