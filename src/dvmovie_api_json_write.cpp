// The JSON export's writers: escapes found sixteen bytes (or a word) at a
// time while the text is copied, numbers written by hand where that gives
// printf's exact text.
#include "dvmovie_api_json_write.h"

#include <cfenv>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// What each byte becomes inside a JSON string: 0 for itself, else the letter
// after the backslash; 'u' takes the \u form (other control bytes).
constexpr unsigned char escape_letter(unsigned c) noexcept {
    return c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '"' ? '"'
         : c == '\\' ? '\\' : c < 0x20 ? 'u' : 0;
}
struct escape_table {
    unsigned char letter[256];
    constexpr escape_table() noexcept : letter{} {
        for (unsigned c = 0; c < 256; ++c) letter[c] = escape_letter(c);
    }
};
constexpr escape_table escapes;

using dvm::escape_bits;

// Moves eight bytes from p to d; gives their escape bits.
inline uint64_t move_word(const char *p, char *d) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    std::memcpy(d, &w, 8);
    return escape_bits(w);
}

#ifdef __SSE2__
// Moves sixteen bytes from p to d; gives one bit per byte that needs an escape.
inline unsigned move_block(const char *p, char *d) noexcept {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  last_control = _mm_set1_epi8(0x1f), zero = _mm_setzero_si128();
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), x);
    // x - 0x1f saturates to 0 exactly for the control bytes.
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(x, last_control), zero));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Copies the bytes from p that need no escape to d, and moves both to the
// first byte that does, or to end. Blocks are moved whole, so d may receive
// bytes past that point, up to where end's byte goes: the escape and the rest
// written next cover them, and the room reserved for the text holds them. The
// rest of a text shorter than a block is moved in one overlapping load and
// store that ends at end, once enough bytes before p went to d unchanged.
inline void copy_plain(const char *&p, const char *end, char *&d) noexcept {
    size_t clean = 0;  // bytes before p copied unchanged in this call
    auto on = [&](size_t k) {
        p += k;
        d += k;
        clean += k;
    };
    auto first_hit = [](uint64_t bits, unsigned per_byte) {
        return static_cast<size_t>(__builtin_ctzll(bits)) / per_byte;
    };
    size_t rest;
#ifdef __SSE2__
    // Long texts two blocks at a time, with one test for both.
    while (end - p >= 32) {
        const unsigned low = move_block(p, d), high = move_block(p + 16, d + 16);
        if (const uint64_t bits = low | high << 16) return on(first_hit(bits, 1));
        on(32);
    }
    while (end - p >= 16) {
        if (const uint64_t bits = move_block(p, d)) return on(first_hit(bits, 1));
        on(16);
    }
    rest = static_cast<size_t>(end - p);
    if (rest == 0) return;
    if (clean + rest >= 16) {
        const size_t back = 16 - rest;
        const uint64_t bits = move_block(end - 16, d - back) >> back;
        return on(bits ? first_hit(bits, 1) : rest);
    }
#endif
    while (end - p >= 8) {
        if (const uint64_t bits = move_word(p, d)) return on(first_hit(bits, 8));
        on(8);
    }
    rest = static_cast<size_t>(end - p);
    if (rest == 0) return;
    if (clean + rest >= 8) {
        const size_t back = 8 - rest;
        const uint64_t bits = move_word(end - 8, d - back) >> (8 * back);
        return on(bits ? first_hit(bits, 8) : rest);
    }
    while (p < end && !escapes.letter[static_cast<unsigned char>(*p)]) *d++ = *p++;
}

// ---- numbers ------------------------------------------------------------------

// Whole numbers and decimals of one or two places (ratings such as 88, 7.9 or
// 8.15) below 10^6, for a positive v under round-to-nearest: when v is the
// double nearest to r / 10^k for a whole r below 10^6, "%g" (six significant
// digits of the exact binary value) writes r's digits with the point k places
// from the right and the trailing zeros of the fraction dropped. The rounded
// division checks each guess exactly; none for any other value.
char *short_decimal(char *d, double v) noexcept {
    if (!(v < 1e6)) return nullptr;  // seven digits or more, or NaN
    const uint64_t whole = static_cast<uint64_t>(v);
    if (static_cast<double>(whole) == v) return dvm::put_u64(d, whole);
    // A guess r that is off fails the check and the next form is tried.
    uint64_t r = static_cast<uint64_t>(v * 10.0 + 0.5);
    if (r < 1000000 && static_cast<double>(r) / 10.0 == v) {
        d = dvm::put_u64(d, r / 10);
        *d++ = '.';
        *d++ = static_cast<char>('0' + r % 10);
        return d;
    }
    r = static_cast<uint64_t>(v * 100.0 + 0.5);
    if (r < 1000000 && static_cast<double>(r) / 100.0 == v) {
        d = dvm::put_u64(d, r / 100);
        *d++ = '.';
        *d++ = static_cast<char>('0' + r / 10 % 10);
        if (r % 10) *d++ = static_cast<char>('0' + r % 10);
        return d;
    }
    return nullptr;
}

#ifdef __SIZEOF_INT128__
#define DVM_FAST_G 1
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "the fast path takes doubles apart as IEEE binary64");

constexpr uint64_t pow10_table[] = {1,          10,          100,        1000,      10000,
                                    100000,     1000000,     10000000,   100000000, 1000000000,
                                    10000000000};

// "%g" of a positive v at d for the values written as plain decimals (six
// significant digits that round to 1e-4 up to below 1e6), rounding the exact
// binary value to nearest, ties to even, in integer arithmetic; none for
// anything else.
char *fast_g(char *d, double v) noexcept {
    if (!(v < 1e6)) return nullptr;  // exponent form, inf and NaN
    if (v < 1e-5) return nullptr;    // exponent form, or subnormal
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    int biased = static_cast<int>(bits >> 52);
    uint64_t mant = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    // v = mant * 2^-shift exactly; 1e-5 <= v < 1e6 keeps shift within 33..69.
    int shift = 1075 - biased;
    using u128 = unsigned __int128;
    // x: the decimal exponent of v rounded to six digits. It starts as
    // floor(binary exponent * log10 2) (1233 / 4096 is log10 2 to four digits),
    // at most two too small, and moves until the rounded digits are six long.
    int x = ((biased - 1023) * 1233) >> 12;
    for (int tries = 0; tries < 4; ++tries) {
        if (x < -5 || x > 5) return nullptr;
        u128 scaled = static_cast<u128>(mant) * pow10_table[5 - x];
        uint64_t q = static_cast<uint64_t>(scaled >> shift);
        u128 rest = scaled & ((u128{1} << shift) - 1), half = u128{1} << (shift - 1);
        if (rest > half || (rest == half && (q & 1))) ++q;
        if (q >= 1000000) {
            ++x;
            continue;
        }
        if (q < 100000) {
            --x;
            continue;
        }
        if (x < -4) return nullptr;  // exponent form
        char digits[6];
        for (int i = 5; i >= 0; --i, q /= 10) digits[i] = static_cast<char>('0' + q % 10);
        int last = 5;  // the last digit kept: "%g" drops trailing zeros of the fraction
        while (last > x && last > 0 && digits[last] == '0') --last;
        if (x >= 0) {
            std::memcpy(d, digits, static_cast<size_t>(x) + 1);
            d += x + 1;
            if (last > x) {
                *d++ = '.';
                std::memcpy(d, digits + x + 1, static_cast<size_t>(last - x));
                d += last - x;
            }
        } else {
            *d++ = '0';
            *d++ = '.';
            for (int z = -1; z > x; --z) *d++ = '0';
            std::memcpy(d, digits, static_cast<size_t>(last) + 1);
            d += last + 1;
        }
        return d;
    }
    return nullptr;
}
#endif

}  // namespace

namespace dvm {

void json_esc_rest(dv_ms *ms, char *d, const char *p, const char *end) noexcept {
    for (;;) {
        copy_plain(p, end, d);
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        const unsigned char letter = escapes.letter[c];
        const size_t size = letter == 'u' ? 6 : 2;
        // The room held one byte for it: room for its escape, the rest and
        // the closing quote, all of which are written.
        dv_ms_wrote(ms, d);
        d = dv_ms_reserve(ms, size + static_cast<size_t>(end - p) + 1);
        if (!d) return;
        d[0] = '\\';
        d[1] = static_cast<char>(letter);
        if (letter == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            d[2] = '0';
            d[3] = '0';
            d[4] = hex[c >> 4];
            d[5] = hex[c & 15];
        }
        d += size;
    }
    *d++ = '"';
    dv_ms_wrote(ms, d);
}

real_format::real_format() noexcept : nearest_(std::fegetround() == FE_TONEAREST) {
    if (nearest_) return;
    const char *point = std::localeconv()->decimal_point;
    if (!point || std::strcmp(point, ".") == 0) return;  // printf's text is already JSON's
    for (size_t i = 0; point[i] && i + 1 < sizeof point_; ++i) point_[i] = point[i];
}

char *real_format::put(char *d, double v) const noexcept {
    if (nearest_) {
        char *s = d;
        double a = v;
        if (std::signbit(a)) {
            *s++ = '-';
            a = -a;
        }
        if (a == 0) {
            *s++ = '0';
            return s;
        }
        if (char *e = short_decimal(s, a)) return e;
#ifdef DVM_FAST_G
        if (char *e = fast_g(s, a)) return e;
#endif
        // Exactly printf's "%g" in the C locale, by its definition.
        const std::to_chars_result r = std::to_chars(d, d + 32, v, std::chars_format::general, 6);
        return r.ec == std::errc() ? r.ptr : nullptr;
    }
    // Only printf rounds by the current mode; the decimal point it takes from
    // the locale goes back to '.'. A "%g" text is at most 13 bytes besides
    // that point.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%g", v);
    if (n < 0 || n >= static_cast<int>(sizeof text)) return nullptr;
    const char *point = point_[0] ? std::strstr(text, point_) : nullptr;
    const size_t before = point ? static_cast<size_t>(point - text) : static_cast<size_t>(n);
    std::memcpy(d, text, before);
    d += before;
    if (point) {
        const char *rest = point + std::strlen(point_);
        *d++ = '.';
        const size_t after = static_cast<size_t>(text + n - rest);
        std::memcpy(d, rest, after);
        d += after;
    }
    return d;
}

}  // namespace dvm
