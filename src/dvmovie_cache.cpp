// The record cache: deep copies of basic and detail records by IMDb id, each
// kind with its own lifetime.
#include "dvmovie_internal.h"

#include <ctime>

namespace {

constexpr uint64_t initial_entries = 32;

// What the two kinds of copy have in common, so that every operation is
// written once for both.
struct basic_kind {
    using record = dv_basic;
    static record *&copy(dv_cache_entry &e) noexcept { return e.basic; }
    static int64_t &stored(dv_cache_entry &e) noexcept { return e.basic_time; }
    static int32_t ttl() noexcept { return g_dv.ttl_basic; }
    static int32_t deep_copy(record *dst, const record *src, uint32_t) noexcept {
        return dv_copy_basic(dst, src);
    }
    static void release(record *r) noexcept { dv_free_basic(r); }
};

struct detail_kind {
    using record = dv_detail;
    static record *&copy(dv_cache_entry &e) noexcept { return e.detail; }
    static int64_t &stored(dv_cache_entry &e) noexcept { return e.detail_time; }
    static int32_t ttl() noexcept { return g_dv.ttl_detail; }
    static int32_t deep_copy(record *dst, const record *src, uint32_t mask) noexcept {
        return dv_copy_detail(dst, src, mask);
    }
    static void release(record *r) noexcept { dv_free_detail(r); }
};

// The first entry whose key equals key byte for byte; entries without a key
// are skipped. What the index must always agree with.
dv_cache_entry *scan(const char *key) noexcept {
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const char *id = g_dv.cache[i].imdb_id;
        if (id && std::strcmp(id, key) == 0) return &g_dv.cache[i];
    }
    return nullptr;
}

// ---- the index over the entries ----------------------------------------------
//
// Why there is one: a batch answer of many records stores every one of them,
// and each store used to scan every entry for its key, so one answer cost time
// quadratic in its records (minutes for half a million).
//
// An open-addressing table of entry positions with linear probing, never more
// than half full, sized from the array's capacity and kept here because the
// layout of g_dv is fixed. g_dv can be written from outside, so the index is
// used only while the array's address and count are the ones it describes,
// each hit is confirmed by comparing the key, and a slot whose entry no longer
// has the slot's key (rewritten from outside) makes it rebuild. A rebuild
// takes the entries in index order and keeps the first of equal keys: the
// lowest index wins, as in the scan. The keys come from the server, so the
// hash is keyed with a secret of the process: no server can pick ids that
// pile up in one run of slots.
//
// A cache of at most `initial_entries` is scanned: as fast, and nothing to
// allocate. When the table cannot be allocated, the scan does the work.

// Entry positions and home slots then fit the 32 bits of a slot.
constexpr uint64_t most_indexed = uint64_t{1} << 30;

struct slot {
    uint32_t pos;   // entry index + 1; 0: an empty slot
    uint32_t hash;  // the low 32 bits of the key's hash; the home slot is hash & mask
};

uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// The finalizer of splitmix64: spreads every input bit over the result.
uint64_t mix(uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// SipHash-1-3 of the n bytes at p under the key (k0, k1).
uint64_t siphash13(const char *p, size_t n, uint64_t k0, uint64_t k1) noexcept {
    uint64_t v0 = k0 ^ 0x736f6d6570736575u, v1 = k1 ^ 0x646f72616e646f6du;
    uint64_t v2 = k0 ^ 0x6c7967656e657261u, v3 = k1 ^ 0x7465646279746573u;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = whole; i < n; ++i)
        last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

class key_index {
public:
    // Whether the index describes g_dv.cache as it is.
    bool in_step() const noexcept {
        return slots_ && entries_ == g_dv.cache && count_ == g_dv.cache_count;
    }

    // The entry for key, as scan() finds it. Only while in_step().
    dv_cache_entry *find(const char *key) noexcept {
        uint64_t at;
        dv_cache_entry *e = nullptr;
        outcome o = probe(key, hash(key), at, e);
        if (o == outcome::stale) {
            if (!rebuild()) return scan(key);
            o = probe(key, hash(key), at, e);
            if (o == outcome::stale) return scan(key);
        }
        return o == outcome::found ? e : nullptr;
    }

    // After the entry array gained its last entry. `was_in_step`: the index
    // described the array just before, so a move of the array was ours.
    void added(bool was_in_step) noexcept {
        const uint64_t pos = g_dv.cache_count - 1;
        if (was_in_step && (count_ + 1) * 2 <= mask_ + 1) {
            const char *id = g_dv.cache[pos].imdb_id;
            const uint64_t h = hash(id);
            uint64_t at;
            dv_cache_entry *e = nullptr;
            if (probe(id, h, at, e) == outcome::missing) {
                slots_[at] = slot{static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(h)};
                entries_ = g_dv.cache;
                ++count_;
                return;
            }
        }
        // The array grew past what the table holds, or the index was out of
        // step: rebuilt (once the cache is large enough to want it).
        forget();
        if (g_dv.cache_count > initial_entries) (void)rebuild();
    }

    // Before the entry at `gap` is removed and the last one moved into its
    // place, while the gap's key text is still there.
    void removing(uint64_t gap) noexcept {
        if (!in_step()) return;
        // A second entry with the gap's key (written from outside) is not in
        // the table; a rebuild finds it.
        if (duplicates_) return forget();
        const uint64_t last = g_dv.cache_count - 1;
        uint64_t at;
        if (!slot_of(gap, at)) return forget();
        erase(at);
        if (gap != last) {
            if (!slot_of(last, at)) return forget();
            slots_[at].pos = static_cast<uint32_t>(gap + 1);
        }
        --count_;
    }

    // Makes the index describe g_dv.cache; false when memory ran out or the
    // array is too large to index (the scan serves then).
    bool rebuild() noexcept {
        forget();
        const uint64_t n = g_dv.cache_count;
        const uint64_t size = n > g_dv.cache_cap ? n : g_dv.cache_cap;
        if (!g_dv.cache || size > most_indexed) {
            release();
            return false;
        }
        uint64_t want = 64;
        while (want < 2 * size) want *= 2;
        if (!slots_ || mask_ + 1 < want) {
            release();
            slots_ = dvm::alloc_zeroed<slot>(want);
            if (!slots_) return false;
            mask_ = want - 1;
        } else {
            std::memset(static_cast<void *>(slots_), 0, static_cast<size_t>(mask_ + 1) * sizeof(slot));
        }
        rekey();
        duplicates_ = false;
        for (uint64_t i = 0; i < n; ++i) {
            const char *id = g_dv.cache[i].imdb_id;
            if (!id) continue;
            const uint64_t h = hash(id);
            uint64_t at;
            dv_cache_entry *e = nullptr;
            // A key that is already there stays with its lower index.
            if (probe(id, h, at, e) == outcome::missing)
                slots_[at] = slot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h)};
            else
                duplicates_ = true;
        }
        entries_ = g_dv.cache;
        count_ = n;
        return true;
    }

    // Frees the table; the cache works on with the scan until the next rebuild.
    void release() noexcept {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = 0;
        forget();
    }

private:
    enum class outcome { found, missing, stale };

    uint64_t hash(const char *key) const noexcept {
        return siphash13(key, std::strlen(key), k0_, k1_);
    }

    // A fresh secret for each table filled: the time, the clock and where the
    // library, the stack and the table were placed, none of which a server sees.
    void rekey() noexcept {
        static uint64_t rebuilds = 0;
        int here = 0;
        uint64_t s = mix(static_cast<uint64_t>(std::time(nullptr)) + 0x9e3779b97f4a7c15u * ++rebuilds);
        s = mix(s ^ reinterpret_cast<uintptr_t>(&here));
        s = mix(s ^ reinterpret_cast<uintptr_t>(&g_dv));
        s = mix(s ^ reinterpret_cast<uintptr_t>(slots_));
        s = mix(s ^ static_cast<uint64_t>(std::clock()));
        k0_ = s;
        k1_ = mix(s ^ k0_ ^ 0x9e3779b97f4a7c15u);
    }

    // Walks key's run of slots: found (e is its entry), missing (at is the
    // empty slot that ends the run), or stale (a slot's entry no longer has
    // the slot's key).
    outcome probe(const char *key, uint64_t h, uint64_t &at, dv_cache_entry *&e) const noexcept {
        const uint32_t tag = static_cast<uint32_t>(h);
        for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
            const slot s = slots_[i];
            if (s.pos == 0) {
                at = i;
                return outcome::missing;
            }
            if (s.hash != tag) continue;
            if (s.pos > g_dv.cache_count) return outcome::stale;
            dv_cache_entry &cand = g_dv.cache[s.pos - 1];
            if (!cand.imdb_id) return outcome::stale;
            if (std::strcmp(cand.imdb_id, key) == 0) {
                e = &cand;
                return outcome::found;
            }
            // Two keys whose hashes share these bits, or a key rewritten.
            if (static_cast<uint32_t>(hash(cand.imdb_id)) != s.hash) return outcome::stale;
        }
    }

    // The slot holding entry position pos, found through the entry's key.
    bool slot_of(uint64_t pos, uint64_t &at) const noexcept {
        const char *id = g_dv.cache[pos].imdb_id;
        if (!id) return false;
        const uint64_t h = hash(id);
        for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].pos == 0) return false;
            if (slots_[i].pos == pos + 1) {
                at = i;
                return true;
            }
        }
    }

    // Empties slot i and moves later slots of the run back into the hole, so
    // every key stays reachable from its home slot without markers.
    void erase(uint64_t i) noexcept {
        for (uint64_t j = (i + 1) & mask_; slots_[j].pos != 0; j = (j + 1) & mask_) {
            const uint64_t home = slots_[j].hash & mask_;
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = slot{};
    }

    // Out of step until the next rebuild; the table is kept for it.
    void forget() noexcept {
        entries_ = nullptr;
        count_ = 0;
    }

    slot *slots_ = nullptr;
    uint64_t mask_ = 0;  // slots - 1; the number of slots is a power of two
    uint64_t k0_ = 0, k1_ = 0;
    const dv_cache_entry *entries_ = nullptr;  // the array and count it describes
    uint64_t count_ = 0;
    bool duplicates_ = false;  // the array held a key twice when it was rebuilt
};

// Beside g_dv: zero at load like it, released by dvmovie_cache_clear.
key_index g_index;

dv_cache_entry *find(const char *key) noexcept {
    if (!key || !g_dv.cache) return nullptr;
    if (g_dv.cache_count <= initial_entries) return scan(key);
    if (g_index.in_step() || g_index.rebuild()) return g_index.find(key);
    return scan(key);
}

int64_t now() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

// A copy exactly as old as its lifetime is still fresh, and so is one stored
// "in the future" (the clock was set back). A lifetime of 0 or below never
// expires, not even a copy without a stored time.
template <class K>
bool fresh(dv_cache_entry &e) noexcept {
    if (!K::copy(e)) return false;
    int32_t ttl = K::ttl();
    if (ttl <= 0) return true;
    int64_t stored = K::stored(e);
    if (stored == 0) return false;
    int64_t t = now();
    if (stored >= t) return true;
    // stored < t: the age is positive and fits an unsigned 64-bit value even
    // when the difference would overflow a signed one.
    uint64_t age = static_cast<uint64_t>(t) - static_cast<uint64_t>(stored);
    return age <= static_cast<uint64_t>(ttl);
}

// Releases one kind's copy of an entry, storage included.
template <class K>
void drop(dv_cache_entry &e) noexcept {
    typename K::record *&c = K::copy(e);
    if (!c) return;
    K::release(c);
    std::free(c);
    c = nullptr;
}

void drop_entry(dv_cache_entry &e) noexcept {
    std::free(e.imdb_id);
    drop<basic_kind>(e);
    drop<detail_kind>(e);
}

// The entry for key, created when missing. None when the array cannot grow or
// the key cannot be copied; the cache is then as it was.
dv_cache_entry *cache_ensure(const char *key) noexcept {
    if (dv_cache_entry *e = find(key)) return e;
    const bool indexed = g_index.in_step();  // before the array moves
    if (!dvm::grow(g_dv.cache, g_dv.cache_cap, g_dv.cache_count + 1, initial_entries))
        return nullptr;
    // An entry whose key could not be copied could never be found again.
    char *id = dv_strdup(key);
    if (!id) return nullptr;
    dv_cache_entry *e = &g_dv.cache[g_dv.cache_count++];
    *e = dv_cache_entry{};
    e->imdb_id = id;
    g_index.added(indexed);
    return e;
}

template <class K>
void put(const typename K::record *rec) noexcept {
    if (!rec || !rec->imdb_id) return;
    dv_cache_entry *e = cache_ensure(rec->imdb_id);
    if (!e) return;
    // The new copy is made before the old one goes, so a record handed in from
    // the cache itself is still there to be copied.
    using R = typename K::record;
    R *fresh_copy = dvm::alloc_zeroed<R>(1);
    if (fresh_copy && K::deep_copy(fresh_copy, rec, DV_DETAIL_ALL) != 0) {
        K::release(fresh_copy);
        std::free(fresh_copy);
        fresh_copy = nullptr;
    }
    drop<K>(*e);
    if (!fresh_copy) return;  // the stored time keeps its old value
    K::copy(*e) = fresh_copy;
    K::stored(*e) = now();
}

template <class K>
int32_t get(const char *key, typename K::record *out, uint32_t mask) noexcept {
    dv_cache_entry *e = find(key);
    if (!e || !fresh<K>(*e)) return 0;
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    if (K::deep_copy(out, K::copy(*e), mask) != 0) {
        // A failed copy hands nothing out: the caller gets a released record.
        K::release(out);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

DVMOVIE_API dv_cache_entry *dv_cache_find(const char *key) { return find(key); }

DVMOVIE_API void dv_cache_put_basic(const dv_basic *record) { put<basic_kind>(record); }

DVMOVIE_API void dv_cache_put_detail(const dv_detail *record) { put<detail_kind>(record); }

DVMOVIE_API int32_t dv_cache_get_basic(const char *key, dv_basic *out) {
    return get<basic_kind>(key, out, 0);
}

DVMOVIE_API int32_t dv_cache_get_detail(const char *key, dv_detail *out, uint32_t mask) {
    return get<detail_kind>(key, out, mask ? mask : DV_DETAIL_ALL);
}

DVMOVIE_API int32_t dvmovie_cache_has(const char *key, int32_t *basic_fresh,
                                      int32_t *detail_fresh) {
    if (basic_fresh) *basic_fresh = 0;
    if (detail_fresh) *detail_fresh = 0;
    dv_cache_entry *e = find(key);
    if (!e) return 0;
    if (basic_fresh) *basic_fresh = fresh<basic_kind>(*e) ? 1 : 0;
    if (detail_fresh) *detail_fresh = fresh<detail_kind>(*e) ? 1 : 0;
    return 1;
}

DVMOVIE_API void dvmovie_cache_invalidate(const char *key) {
    dv_cache_entry *e = find(key);
    if (!e) return;
    // While the entry's key text is still there (key may be that very text).
    g_index.removing(static_cast<uint64_t>(e - g_dv.cache));
    drop_entry(*e);
    // The last entry moves into the gap (onto itself when it is the one
    // removed), so the order of the others is not kept.
    dv_cache_entry &last = g_dv.cache[g_dv.cache_count - 1];
    *e = last;
    last = dv_cache_entry{};
    --g_dv.cache_count;
}

DVMOVIE_API void dvmovie_cache_clear(void) {
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) drop_entry(g_dv.cache[i]);
    std::free(g_dv.cache);
    g_index.release();
    g_dv.cache = nullptr;
    g_dv.cache_count = 0;
    g_dv.cache_cap = 0;
}

DVMOVIE_API void dvmovie_cache_set_ttl(int32_t ttl_basic, int32_t ttl_detail) {
    // Stored as given: the lazy defaults decide later what (0, 0) means.
    g_dv.ttl_basic = ttl_basic;
    g_dv.ttl_detail = ttl_detail;
}

}  // extern "C"
