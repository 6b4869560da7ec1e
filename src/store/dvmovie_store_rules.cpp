// The HTTP rules the store keeps: which headers go with a stored answer, how
// long an answer stays fresh (Cache-Control, Expires, Date, Age, else the
// request's kind; the dates through the kit's reader); and the hash behind
// the keys and checksums.
#include "dvmovie_store_internal.h"
#include "dvmovie_util_http_date.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace dvstore {

namespace {

// These multipliers shape the hash behind the stored keys and checksums, so changing one leaves
// the rows of existing files unmatched.
constexpr uint64_t p1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t p2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t p3 = 0x165667B19E3779F9ull;
constexpr uint64_t p4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t p5 = 0x27D4EB2F165667C5ull;

// r must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t v, int r) noexcept { return (v << r) | (v >> (64 - r)); }

// Little-endian on every machine, so that a file moved between machines keeps
// its checksums.
inline uint64_t load64(const unsigned char *p) noexcept {
    uint64_t v;
    // Copied rather than read through a cast, since p may have any alignment.
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline uint64_t round64(uint64_t acc, uint64_t in) noexcept { return rotl(acc + in * p2, 31) * p1; }

inline char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// a is n bytes and needs no NUL; b needs one. Lengths are compared first, so a mere prefix does
// not match.
bool equal_nocase(const char *a, size_t n, const char *b) noexcept {
    const size_t m = std::strlen(b);
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The list must end in a null pointer, which is what stops the loop.
bool name_in(const dv_header &h, const char *const *names) noexcept {
    const size_t n = name_len(h);
    for (; *names; ++names)
        if (equal_nocase(h.name, n, *names)) return true;
    return false;
}

// Digits only, saturating; false for none or anything else.
bool parse_seconds(const char *s, size_t n, int64_t &out) noexcept {
    if (n == 0) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        const int d = s[i] - '0';
        // Tested before multiplying, so nothing overflows: 922337203685477580 followed by 7 gives
        // exactly INT64_MAX, followed by 8 it saturates. Once there, v stays there, but the loop
        // runs on so that a later non-digit still fails the text.
        v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
    }
    out = v;
    return true;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

// Not symmetric in h and v, so the order in which values are folded in changes the result.
uint64_t hash_mix(uint64_t h, uint64_t v) noexcept {
    h ^= round64(0, v);
    h = h * p1 + p4;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    return h;
}

// Built like XXH64 but without its four-byte step, so a library's XXH64 differs when n leaves a
// remainder of 4 or more by 8. For n = 45 it takes one 32-byte block, one 8-byte word and 5 single
// bytes.
uint64_t hash_bytes(const void *data, size_t n, uint64_t seed) noexcept {
    // By offsets: an empty text may come as a null pointer.
    const auto *p = static_cast<const unsigned char *>(data);
    size_t i = 0;
    uint64_t h;
    if (n >= 32) {
        uint64_t v1 = seed + p1 + p2, v2 = seed + p2, v3 = seed, v4 = seed - p1;
        for (; n - i >= 32; i += 32) {
            v1 = round64(v1, load64(p + i));
            v2 = round64(v2, load64(p + i + 8));
            v3 = round64(v3, load64(p + i + 16));
            v4 = round64(v4, load64(p + i + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        for (uint64_t v : {v1, v2, v3, v4}) h = (h ^ round64(0, v)) * p1 + p4;
    } else {
        h = seed + p5;
    }
    h += static_cast<uint64_t>(n);
    for (; n - i >= 8; i += 8) h = rotl(h ^ round64(0, load64(p + i)), 27) * p1 + p4;
    for (; i < n; ++i) h = rotl(h ^ (p[i] * p5), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

// Stops one short of the slot's size, so a slot without a NUL still gives a length inside it.
size_t name_len(const dv_header &h) noexcept { return strnlen(h.name, sizeof h.name - 1); }
size_t value_len(const dv_header &h) noexcept { return strnlen(h.value, sizeof h.value - 1); }

bool name_is(const dv_header &h, const char *name) noexcept {
    return equal_nocase(h.name, name_len(h), name);
}

const dv_header *find_header(const dv_header *h, uint64_t n, const char *name) noexcept {
    for (uint64_t i = 0; i < n && i < header_slots; ++i)
        if (name_is(h[i], name)) return &h[i];
    return nullptr;
}

void add_header(dv_answer &a, const char *name, const char *value) noexcept {
    if (a.header_count > header_slots) a.header_count = header_slots;
    // With 31 taken, this fills slot 31 and the count becomes 32; the next call overwrites slot 31
    // and the count stays. An earlier header of the same name is not replaced, and find_header
    // would return that one.
    const uint64_t at = a.header_count < header_slots ? a.header_count++ : header_slots - 1;
    std::snprintf(a.headers[at].name, sizeof a.headers[at].name, "%s", name);
    std::snprintf(a.headers[at].value, sizeof a.headers[at].value, "%s", value);
}

void add_header(dv_answer &a, const char *name, int64_t value) noexcept {
    // The longest value, INT64_MIN, takes 20 characters and a NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    add_header(a, name, text);
}

bool kept_when_stored(const dv_header &h) noexcept {
    // Matched by whole name, not by prefix: another X-Dvmovie mark would be kept unless it is
    // listed here.
    static const char *const dropped[] = {
        "age",        "warning", "x-dvmovie-stale", "x-dvmovie-store-error",
        "connection", "keep-alive", "proxy-connection", "transfer-encoding",
        "te",         "trailer", "upgrade",          nullptr};
    return name_len(h) > 0 && !name_in(h, dropped);
}

bool taken_from_304(const dv_header &h) noexcept {
    // The stored body stays when a 304 renews it, so the headers that describe it must stay too.
    static const char *const body_headers[] = {"content-length", "content-encoding",
                                               "content-range", "content-type", nullptr};
    return kept_when_stored(h) && !name_in(h, body_headers);
}

// Takes the first that applies: no-cache, max-age, Expires, then the fallback. Age is then taken
// off whichever it was, so max-age=600 with Age: 100 leaves 500. no_store is only a flag and does
// not change the lifetime.
freshness freshness_of(const dv_header *h, uint64_t n, int64_t now, int64_t fallback) noexcept {
    freshness f;
    bool no_cache = false, have_max_age = false;
    int64_t max_age = 0;
    if (n > header_slots) n = header_slots;
    for (uint64_t k = 0; k < n; ++k) {
        if (!name_is(h[k], "cache-control")) continue;
        const char *v = h[k].value;
        const size_t len = value_len(h[k]);
        for (size_t i = 0; i < len;) {
            size_t end = i;
            bool quoted = false;
            // A comma inside quotes does not end a directive: private="a, b", max-age=60 is two
            // directives, not three.
            while (end < len && (quoted || v[end] != ',')) {
                if (v[end] == '"') quoted = !quoted;
                ++end;
            }
            size_t a = i, b = end;
            while (a < b && is_space(v[a])) ++a;
            while (b > a && is_space(v[b - 1])) --b;
            size_t eq = a;
            while (eq < b && v[eq] != '=') ++eq;
            size_t name_end = eq;
            while (name_end > a && is_space(v[name_end - 1])) --name_end;
            if (equal_nocase(v + a, name_end - a, "no-store")) {
                f.no_store = true;
            } else if (equal_nocase(v + a, name_end - a, "no-cache")) {
                // Only the name is compared, so no-cache="field" counts as a plain no-cache.
                no_cache = true;
            } else if (equal_nocase(v + a, name_end - a, "max-age")) {
                // Without "=" the value is empty, which parse_seconds refuses, so a bare max-age
                // gives 0.
                size_t va = eq < b ? eq + 1 : b;
                while (va < b && is_space(v[va])) ++va;
                size_t vb = b;
                if (vb - va >= 2 && v[va] == '"' && v[vb - 1] == '"') ++va, --vb;
                // The first counts; one that cannot be read makes the answer stale.
                int64_t s = 0;
                if (!have_max_age) max_age = parse_seconds(v + va, vb - va, s) ? s : 0;
                // Set even when the value could not be read, so that neither a later max-age nor
                // Expires takes over.
                have_max_age = true;
            }
            i = end + 1;
        }
    }
    // Decided after all directives are read, so no-cache wins over max-age in either order.
    if (no_cache) {
        f.lifetime = 0;
    } else if (have_max_age) {
        f.lifetime = max_age;
    } else if (const dv_header *e = find_header(h, n, "expires")) {
        int64_t expires = 0, date = 0;
        if (!dvm::parse_http_date(e->value, value_len(*e), now, expires)) {
            f.lifetime = 0;  // "0" and other texts: already expired
        } else {
            const dv_header *d = find_header(h, n, "date");
            // Measured from the answer's own Date where it can be read, so a difference between
            // the two clocks does not matter: Expires ten minutes after Date gives 600 whatever
            // now is.
            const int64_t base =
                d && dvm::parse_http_date(d->value, value_len(*d), now, date) ? date : now;
            int64_t left = 0;
            // With a base before 1970 the difference can pass INT64_MAX, and it saturates instead
            // of wrapping.
            f.lifetime = expires <= base ? 0 : __builtin_sub_overflow(expires, base, &left) ? INT64_MAX : left;
        }
    } else {
        f.lifetime = fallback > 0 ? fallback : 0;
    }
    // The seconds the answer had already spent in caches on its way here.
    int64_t age = 0;
    // An Age that cannot be read is ignored; one as large as the lifetime or larger gives 0, never
    // a negative lifetime.
    if (const dv_header *a = find_header(h, n, "age"); a && parse_seconds(a->value, value_len(*a), age))
        f.lifetime = f.lifetime > age ? f.lifetime - age : 0;
    return f;
}

kind kind_of(const char *url) noexcept {
    if (!url) return kind::other;
    const char *p = std::strstr(url, "://");
    // With a scheme, the search starts past "://" so that its slashes are not taken for the
    // path's; without one, the whole text is the path.
    p = p ? std::strchr(p + 3, '/') : url;
    if (!p) return kind::other;
    const char *end = p + std::strcspn(p, "?#");
    const char *seg = end;
    while (seg > p && seg[-1] != '/') --seg;
    const size_t n = static_cast<size_t>(end - seg);
    struct named {
        const char *name;
        kind k;
    };
    static const named names[] = {{"IsMovie", kind::is_movie},
                                  {"GetMovieBasic", kind::basic},
                                  {"GetMovieBasics", kind::basic},
                                  {"GetMovieDetail", kind::detail},
                                  {"GetMovieDetails", kind::detail},
                                  {"GetMovieTranslations", kind::translations}};
    // The segment has no NUL of its own, hence the length test, which also keeps GetMovieBasic
    // apart from GetMovieBasics. Case matters here, unlike in header names.
    for (const named &e : names)
        if (std::strlen(e.name) == n && std::memcmp(seg, e.name, n) == 0) return e.k;
    return kind::other;
}

}  // namespace dvstore
