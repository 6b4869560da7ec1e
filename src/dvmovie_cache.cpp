// The record cache: deep copies of basic and detail records by IMDb id, each
// kind with its own lifetime, bounded in entries and bytes when the
// application asks for it.
#include "dvmovie_internal.h"
#include "dvmovie_cache_index.h"
#include "dvmovie_util_kinds.h"

#include <ctime>

namespace {

// The first entry whose key equals key byte for byte; entries without a key
// are skipped. What the index must always agree with.
dv_cache_entry *scan(const char *key) noexcept {
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const char *id = g_dv.cache[i].imdb_id;
        if (id && std::strcmp(id, key) == 0) return &g_dv.cache[i];
    }
    return nullptr;
}

// Beside g_dv: zero at load like it, released by dvmovie_cache_clear.
dvm::key_index g_index;

// The bound and the order of use it needs, beside g_dv too. Both numbers 0:
// unbounded, and the order is not kept at all, so that an unbounded cache
// costs what it always has.
struct cache_limit {
    uint64_t entries = 0;
    uint64_t bytes = 0;
} g_limit;
dvm::use_order g_order;

bool limited() noexcept { return g_limit.entries != 0 || g_limit.bytes != 0; }

// The order of use in step with the array, rebuilt when it is not; false when
// memory ran out for it.
bool order_ready() noexcept { return g_order.in_step() || g_order.rebuild(); }

dv_cache_entry *find(const char *key) noexcept {
    if (!key || !g_dv.cache) return nullptr;
    if (g_dv.cache_count <= dvm::cache_first_entries) return scan(key);
    dv_cache_entry *e;
    if ((g_index.in_step() || g_index.rebuild()) && g_index.find(key, e)) return e;
    return scan(key);
}

int64_t now() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

// A copy exactly as old as its lifetime is still fresh, and so is one stored
// "in the future" (the clock was set back). A lifetime of 0 or below never
// expires, not even a copy without a stored time.
template <class K>
bool fresh(dv_cache_entry &e) noexcept {
    if (!K::slot(e)) return false;
    int32_t ttl = K::lifetime();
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
    typename K::record *&c = K::slot(e);
    if (!c) return;
    K::release(c);
    std::free(c);
    c = nullptr;
}

void drop_entry(dv_cache_entry &e) noexcept {
    std::free(e.imdb_id);
    drop<dvm::basic_kind>(e);
    drop<dvm::detail_kind>(e);
}

// The entry for key, created when missing. None when the array cannot grow or
// the key cannot be copied; the cache is then as it was. `counted`: a limit
// is in force and the order of use is in step, and must stay so; without it
// under a limit no entry is made.
dv_cache_entry *cache_ensure(const char *key, bool bounded, bool counted) noexcept {
    if (dv_cache_entry *e = find(key)) return e;
    if (bounded && !(counted && g_order.reserve(g_dv.cache_count + 1))) return nullptr;
    const bool indexed = g_index.in_step();  // before the array moves
    const bool grown = dvm::grow(g_dv.cache, g_dv.cache_cap, g_dv.cache_count + 1,
                                 dvm::cache_first_entries);
    if (counted) g_order.follow(true);
    if (!grown) return nullptr;
    // An entry whose key could not be copied could never be found again.
    char *id = dvm::copy_text(key);
    if (!id) return nullptr;
    dv_cache_entry *e = &g_dv.cache[g_dv.cache_count++];
    *e = dv_cache_entry{};
    e->imdb_id = id;
    g_index.added(indexed);
    if (counted) g_order.added();
    return e;
}

// Removes entry pos, the last one moving into its place: the one way an entry
// leaves the cache, whether invalidated or pushed out by the limit.
void remove_at(uint64_t pos) noexcept {
    // While the entry's key text is still there (the caller's key may be that
    // very text).
    g_index.removing(pos);
    if (g_order.in_step()) g_order.removing(pos);
    dv_cache_entry *e = &g_dv.cache[pos];
    drop_entry(*e);
    // The last entry moves into the gap (onto itself when it is the one
    // removed), so the order of the others is not kept.
    dv_cache_entry &last = g_dv.cache[g_dv.cache_count - 1];
    *e = last;
    last = dv_cache_entry{};
    --g_dv.cache_count;
}

bool over(uint64_t entries, uint64_t bytes) noexcept {
    return (g_limit.entries && entries > g_limit.entries) ||
           (g_limit.bytes && bytes > g_limit.bytes);
}

// The least recently used entries go until the cache is within the limit;
// with the order in step.
void shed() noexcept {
    while (g_dv.cache_count > 0 && over(g_dv.cache_count, g_order.bytes()))
        remove_at(g_order.least());
}

// Entry pos was just stored under the limit, the order in step: the most
// recent now. An entry larger than the byte limit on its own is not kept,
// and takes nothing else with it; otherwise the least recent ones make room.
void stored_under_limit(uint64_t pos) noexcept {
    g_order.used(pos);
    if (g_limit.bytes && g_order.bytes_of(pos) > g_limit.bytes)
        remove_at(pos);
    else
        shed();
}

// A limit to apply without the order of use (memory ran out for it): the
// entries too large on their own go, then the first ones in the array, the
// order a rebuilt order would give them. Removing positions k - 1 down to 0
// takes exactly the first k: each gap is filled from the end, above it.
void shed_without_order() noexcept {
    if (g_limit.bytes)
        for (uint64_t pos = g_dv.cache_count; pos-- > 0;)
            if (dvm::entry_bytes(g_dv.cache[pos]) > g_limit.bytes) remove_at(pos);
    uint64_t total = 0;
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) total += dvm::entry_bytes(g_dv.cache[i]);
    uint64_t k = 0;
    while (k < g_dv.cache_count && over(g_dv.cache_count - k, total))
        total -= dvm::entry_bytes(g_dv.cache[k++]);
    while (k-- > 0) remove_at(k);
}

template <class K>
void put(const typename K::record *rec) noexcept {
    if (!rec || !rec->imdb_id) return;
    // Under a limit a store is counted, or, when memory ran out for the order
    // that counts it, keeps nothing new: the entry's old copy goes and no
    // entry is made, as when memory runs out for the copy.
    const bool bounded = limited();
    const bool counted = bounded && order_ready();
    dv_cache_entry *e = cache_ensure(rec->imdb_id, bounded, counted);
    if (!e) return;
    if (bounded && !counted) {
        drop<K>(*e);
        return;
    }
    // The new copy is made before the old one goes, so a record handed in from
    // the cache itself is still there to be copied.
    using R = typename K::record;
    R *fresh_copy = dvm::alloc_zeroed<R>(1);
    if (fresh_copy && K::copy(fresh_copy, rec, DV_DETAIL_ALL) != 0) {
        K::release(fresh_copy);
        std::free(fresh_copy);
        fresh_copy = nullptr;
    }
    drop<K>(*e);
    if (fresh_copy) {
        K::slot(*e) = fresh_copy;
        K::stored(*e) = now();
    }  // else the stored time keeps its old value
    if (counted) stored_under_limit(static_cast<uint64_t>(e - g_dv.cache));
}

template <class K>
int32_t get(const char *key, typename K::record *out, uint32_t mask) noexcept {
    dv_cache_entry *e = find(key);
    if (!e || !fresh<K>(*e)) return 0;
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    if (K::copy(out, K::slot(*e), mask) != 0) {
        // A failed copy hands nothing out: the caller gets a released record.
        K::release(out);
        return 0;
    }
    // A hit makes the entry the most recent (only the order of use needs it).
    if (limited() && order_ready()) g_order.used(static_cast<uint64_t>(e - g_dv.cache));
    return 1;
}

}  // namespace

namespace dvm {

void cache_put_basic(const dv_basic *record) noexcept { put<basic_kind>(record); }
void cache_put_detail(const dv_detail *record) noexcept { put<detail_kind>(record); }
int32_t cache_get_basic(const char *key, dv_basic *out) noexcept {
    return get<basic_kind>(key, out, 0);
}
int32_t cache_get_detail(const char *key, dv_detail *out, uint32_t mask) noexcept {
    return get<detail_kind>(key, out, mask);
}

void cache_clear() noexcept {
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) drop_entry(g_dv.cache[i]);
    std::free(g_dv.cache);
    g_index.release();
    g_order.release();
    g_dv.cache = nullptr;
    g_dv.cache_count = 0;
    g_dv.cache_cap = 0;
}

}  // namespace dvm

extern "C" {

DVMOVIE_API dv_cache_entry *dv_cache_find(const char *key) { return find(key); }

DVMOVIE_API void dv_cache_put_basic(const dv_basic *record) { dvm::cache_put_basic(record); }

DVMOVIE_API void dv_cache_put_detail(const dv_detail *record) { dvm::cache_put_detail(record); }

DVMOVIE_API int32_t dv_cache_get_basic(const char *key, dv_basic *out) {
    return dvm::cache_get_basic(key, out);
}

DVMOVIE_API int32_t dv_cache_get_detail(const char *key, dv_detail *out, uint32_t mask) {
    return dvm::cache_get_detail(key, out, dvm::detail_sections(mask));
}

DVMOVIE_API int32_t dvmovie_cache_has(const char *key, int32_t *basic_fresh,
                                      int32_t *detail_fresh) {
    if (basic_fresh) *basic_fresh = 0;
    if (detail_fresh) *detail_fresh = 0;
    dv_cache_entry *e = find(key);
    if (!e) return 0;
    if (basic_fresh) *basic_fresh = fresh<dvm::basic_kind>(*e) ? 1 : 0;
    if (detail_fresh) *detail_fresh = fresh<dvm::detail_kind>(*e) ? 1 : 0;
    return 1;
}

DVMOVIE_API void dvmovie_cache_invalidate(const char *key) {
    dv_cache_entry *e = find(key);
    if (!e) return;
    remove_at(static_cast<uint64_t>(e - g_dv.cache));
}

DVMOVIE_API void dvmovie_cache_clear(void) { dvm::cache_clear(); }

DVMOVIE_API void dvmovie_cache_set_limit(uint64_t max_entries, uint64_t max_bytes) {
    g_limit.entries = max_entries;
    g_limit.bytes = max_bytes;
    if (!limited()) {
        g_order.release();
        return;
    }
    if (!order_ready()) return shed_without_order();
    if (max_bytes)
        for (uint64_t pos = g_dv.cache_count; pos-- > 0;)
            if (g_order.bytes_of(pos) > max_bytes) remove_at(pos);
    shed();
}

DVMOVIE_API void dvmovie_cache_set_ttl(int32_t ttl_basic, int32_t ttl_detail) {
    // Stored as given: the lazy defaults decide later what (0, 0) means.
    g_dv.ttl_basic = ttl_basic;
    g_dv.ttl_detail = ttl_detail;
}

}  // extern "C"
