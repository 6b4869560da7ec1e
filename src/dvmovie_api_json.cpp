// Compact JSON text of one basic or detail result record.
#include "dvmovie_internal.h"

#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string_view>

#ifdef __GLIBC__
#include <langinfo.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

using namespace std::string_view_literals;

// Growable text buffer. Once an allocation or a format fails, `failed` stays
// set and every later append does nothing, so an export checks once, at the
// end, and never hands out a partial text.
struct dv_ms {
    char *buf;
    uint64_t len;
    uint64_t cap;
    int32_t failed;
};

constexpr uint64_t initial_text = 256;

// The growth step of an append of n bytes that does not fit: doubling from
// 256 bytes until the text and its NUL fit.
__attribute__((noinline)) bool make_room(dv_ms *ms, uint64_t n) noexcept {
    if (n > UINT64_MAX - ms->len - 1 ||
        !dvm::grow(ms->buf, ms->cap, ms->len + n + 1, initial_text)) {
        ms->failed = 1;
        return false;
    }
    return true;
}

// Appends n bytes by the library's one growth rule. cap is 0 or above len, so
// the test below is len + n + 1 <= cap without overflow.
inline void append(dv_ms *ms, const char *s, uint64_t n) noexcept {
    if (ms->failed) return;
    if (n >= ms->cap - ms->len && !make_room(ms, n)) return;
    std::memcpy(ms->buf + ms->len, s, static_cast<size_t>(n));
    ms->len += n;
    ms->buf[ms->len] = '\0';
}

// A literal, its length known when compiling.
template <size_t N>
inline void append_lit(dv_ms *ms, const char (&s)[N]) noexcept {
    append(ms, s, N - 1);
}

inline void dv_ms_puts(dv_ms *ms, const char *s) noexcept {
    if (!s) s = "null";
    append(ms, s, std::strlen(s));
}

void dv_ms_fmt(dv_ms *ms, const char *fmt, ...) noexcept DVMOVIE_PRINTF(2, 3);
void dv_ms_fmt(dv_ms *ms, const char *fmt, ...) noexcept {
    if (ms->failed) return;
    char scratch[256];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) {
        ms->failed = 1;
    } else if (static_cast<size_t>(n) < sizeof scratch) {
        append(ms, scratch, static_cast<uint64_t>(n));
    } else {
        // Too long for the scratch area: format again into a block of its size.
        char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (!big) {
            ms->failed = 1;
        } else {
            if (std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again) == n)
                append(ms, big, static_cast<uint64_t>(n));
            else
                ms->failed = 1;
            std::free(big);
        }
    }
    va_end(again);
}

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

// A text as a JSON string, or null without quotes for none. Bytes from 0x20
// up, 0x7F and UTF-8 sequences (valid or not) included, go out unchanged; a run
// of them is appended in one step.
void json_esc(dv_ms *ms, const char *s) noexcept {
    if (!s) {
        dv_ms_puts(ms, nullptr);
        return;
    }
    append_lit(ms, "\"");
    const char *end = s + std::strlen(s);
    for (const char *p = s;;) {
        const char *run = p;
        p = plain_run_end(p, end);
        append(ms, run, static_cast<uint64_t>(p - run));
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        unsigned char letter = escapes.letter[c];
        if (letter == 'u') {
            dv_ms_fmt(ms, "\\u%04x", static_cast<unsigned>(c));
        } else {
            const char e[2] = {'\\', static_cast<char>(letter)};
            append(ms, e, 2);
        }
    }
    append_lit(ms, "\"");
}

// ---- numbers written by hand, as printf writes them ------------------------

// "%" PRIu64 of v at d; gives the end.
char *put_u64(char *d, uint64_t v) noexcept {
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
char *put_i32(char *d, int32_t v) noexcept {
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) {
        *d++ = '-';
        u = 0u - u;
    }
    return put_u64(d, u);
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

// "%g" of v at d (room for 32 bytes); gives the end, or none after a
// formatting error.
char *put_g(char *d, double v) noexcept {
#ifdef DVM_FAST_G
    if (fast_g_applies())
        if (char *end = fast_g(d, v)) return end;
#endif
    int n = std::snprintf(d, 32, "%g", v);
    if (n < 0 || n >= 32) return nullptr;
    return d + n;
}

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
        append(ms, from, static_cast<uint64_t>(end - from));
}

// Hands the text to the caller, or releases it and gives none after a failure.
char *finish(dv_ms *ms) noexcept {
    if (ms->failed) {
        std::free(ms->buf);
        return nullptr;
    }
    if (!ms->buf) return static_cast<char *>(std::calloc(1, 1));
    return ms->buf;
}

struct text_member {
    std::string_view key;  // the separator and the quoted member name
    char *const *field;
};

void text_members(dv_ms *ms, const text_member *members, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        append(ms, members[i].key.data(), members[i].key.size());
        json_esc(ms, *members[i].field);
    }
}

}  // namespace

extern "C" {

DVMOVIE_API char *dvmovie_basic_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.basics_count || !g_dv.basics) return nullptr;
    const dv_basic &r = g_dv.basics[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":"sv, &r.imdb_id},         {",\"title\":"sv, &r.title},
        {",\"tagLine\":"sv, &r.tagline},        {",\"plot\":"sv, &r.plot},
        {",\"posterUrl\":"sv, &r.poster_url},   {",\"pictureUrl\":"sv, &r.picture_url},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    char piece[256];
    char *d = put_i32(put_lit(piece, ",\"id\":"), r.id);
    d = put_i32(put_lit(d, ",\"year\":"), r.year);
    d = put_i32(put_lit(d, ",\"duration\":"), r.duration);
    d = put_lit(d, ",\"isTVShow\":");
    d = r.is_tv == 1 ? put_lit(d, "true") : r.is_tv == 0 ? put_lit(d, "false") : put_lit(d, "null");
    append_piece(&ms, piece, d);
    append_lit(&ms, ",\"directors\":[");
    for (uint64_t k = 0; k < r.directors_count; ++k) {
        if (k) append_lit(&ms, ",");
        json_esc(&ms, r.directors[k]);
    }
    append_lit(&ms, "],\"genres\":[");
    for (uint64_t k = 0; k < r.genres_count; ++k) {
        if (k) append_lit(&ms, ",");
        json_esc(&ms, r.genres[k]);
    }
    append_lit(&ms, "],\"ratings\":{");
    for (uint64_t k = 0; k < r.ratings_count; ++k) {
        if (k) append_lit(&ms, ",");
        json_esc(&ms, r.ratings[k].source);
        append_piece(&ms, piece, put_g(put_lit(piece, ":"), r.ratings[k].value));
    }
    append_lit(&ms, "}}");
    return finish(&ms);
}

DVMOVIE_API char *dvmovie_detail_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.details_count || !g_dv.details) return nullptr;
    const dv_detail &r = g_dv.details[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":"sv, &r.imdb_id},
        {",\"title\":"sv, &r.title},
        {",\"originalTitle\":"sv, &r.original_title},
        {",\"tagLine\":"sv, &r.tagline},
        {",\"plot\":"sv, &r.plot},
        {",\"posterUrl\":"sv, &r.poster_url},
        {",\"pictureUrl\":"sv, &r.picture_url},
        {",\"titleType\":"sv, &r.title_type},
        {",\"genres\":"sv, &r.genres},
        {",\"directors\":"sv, &r.directors},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    // The numbers in the pieces the buffer always grew by, each under 256 bytes.
    char piece[256];
    char *d = put_i32(put_lit(piece, ",\"id\":"), r.id);
    d = put_i32(put_lit(d, ",\"startYear\":"), r.start_year);
    d = put_i32(put_lit(d, ",\"endYear\":"), r.end_year);
    d = put_i32(put_lit(d, ",\"runtimeMinutes\":"), r.runtime);
    append_piece(&ms, piece, d);
    if (std::isnan(r.imdb_rating))
        append_lit(&ms, ",\"imDbRating\":null");
    else
        append_piece(&ms, piece, put_g(put_lit(piece, ",\"imDbRating\":"), r.imdb_rating));
    // Sizes are 64-bit on every target, so they print as PRIu64 ("%zu" on 64-bit ones).
    d = put_u64(put_lit(piece, ",\"nCasts\":"), r.cast_count);
    d = put_u64(put_lit(d, ",\"nPictures\":"), r.picture_count);
    d = put_u64(put_lit(d, ",\"nProviders\":"), r.provider_count);
    d = put_u64(put_lit(d, ",\"nVideos\":"), r.video_count);
    d = put_u64(put_lit(d, ",\"nRelated\":"), r.related_count);
    append_piece(&ms, piece, d);
    append_lit(&ms, "}");
    return finish(&ms);
}

}  // extern "C"
