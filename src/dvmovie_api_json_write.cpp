// The JSON export's writers: escapes found a word (or sixteen bytes) at a
// time, numbers written by hand where that gives printf's exact text.
#include "dvmovie_api_json_write.h"

#include <cfenv>
#include <cmath>
#include <limits>

#ifdef __GLIBC__
#include <langinfo.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

using dvm::dv_ms;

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

// Whether any of the 8 bytes of w is below 0x20, a double quote or a
// backslash. Each of the three tests is exact for "some byte matches" (the
// borrow that spoils the per-byte bits only starts at a byte that matches).
inline bool word_needs_escape(uint64_t w) noexcept {
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    uint64_t t = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
    return (t & highs) != 0;
}

// The first byte in [p, end) that needs an escape, or end.
inline const char *plain_run_end(const char *p, const char *end) noexcept {
#ifdef __SSE2__
    // Sixteen bytes at a time where the baseline instruction set allows.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  last_control = _mm_set1_epi8(0x1f), zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // x - 0x1f saturates to 0 exactly for the control bytes.
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(x, last_control), zero));
        if (int bits = _mm_movemask_epi8(hit))
            return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (word_needs_escape(w)) break;
        p += 8;
    }
    while (p < end && !escapes.letter[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

#if defined(__GLIBC__) && defined(__SIZEOF_INT128__)
#define DVM_FAST_G 1
// glibc's printf rounds the exact binary value to nearest, ties to even, and
// this path does the same in integer arithmetic. Other runtimes keep printf.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "the fast path takes doubles apart as IEEE binary64");

constexpr uint64_t pow10_table[] = {1,          10,          100,        1000,      10000,
                                    100000,     1000000,     10000000,   100000000, 1000000000,
                                    10000000000};

// "%g" of v at d for the values written as plain decimals (six significant
// digits that round to 1e-4 up to below 1e6), under round-to-nearest and a "."
// decimal point; none for anything else, which printf then writes.
char *fast_g(char *d, double v) noexcept {
    if (!(std::fabs(v) < 1e6)) return nullptr;  // exponent form, inf and NaN
    if (std::signbit(v)) {
        *d++ = '-';
        v = -v;
    }
    if (v == 0) {
        *d++ = '0';
        return d;
    }
    if (v < 1e-5) return nullptr;  // exponent form, or subnormal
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

// Whether printf writes numbers as fast_g does: it rounds by the current
// rounding mode and takes the decimal point from the current locale.
bool fast_g_applies() noexcept {
    if (std::fegetround() != FE_TONEAREST) return false;
    const char *point = nl_langinfo(RADIXCHAR);
    return point[0] == '.' && point[1] == '\0';
}
#endif

}  // namespace

namespace dvm {

void json_esc(dv_ms *ms, const char *s) noexcept {
    if (!s) {
        dv_ms_puts(ms, nullptr);
        return;
    }
    dv_ms_lit(ms, "\"");
    const char *end = s + std::strlen(s);
    for (const char *p = s;;) {
        const char *run = p;
        p = plain_run_end(p, end);
        dv_ms_append(ms, run, static_cast<uint64_t>(p - run));
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        unsigned char letter = escapes.letter[c];
        if (letter == 'u') {
            dv_ms_fmt(ms, "\\u%04x", static_cast<unsigned>(c));
        } else {
            const char e[2] = {'\\', static_cast<char>(letter)};
            dv_ms_append(ms, e, 2);
        }
    }
    dv_ms_lit(ms, "\"");
}


char *put_g(char *d, double v) noexcept {
#ifdef DVM_FAST_G
    if (fast_g_applies())
        if (char *end = fast_g(d, v)) return end;
#endif
    int n = std::snprintf(d, 32, "%g", v);
    if (n < 0 || n >= 32) return nullptr;
    return d + n;
}


}  // namespace dvm
