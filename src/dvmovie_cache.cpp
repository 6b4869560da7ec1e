// The record cache: deep copies of basic and detail records by IMDb id, each
// kind with its own lifetime.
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
// the key cannot be copied; the cache is then as it was.
dv_cache_entry *cache_ensure(const char *key) noexcept {
    if (dv_cache_entry *e = find(key)) return e;
    const bool indexed = g_index.in_step();  // before the array moves
    if (!dvm::grow(g_dv.cache, g_dv.cache_cap, g_dv.cache_count + 1,
                   dvm::cache_first_entries))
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
    if (fresh_copy && K::copy(fresh_copy, rec, DV_DETAIL_ALL) != 0) {
        K::release(fresh_copy);
        std::free(fresh_copy);
        fresh_copy = nullptr;
    }
    drop<K>(*e);
    if (!fresh_copy) return;  // the stored time keeps its old value
    K::slot(*e) = fresh_copy;
    K::stored(*e) = now();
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
    return 1;
}

}  // namespace

extern "C" {

DVMOVIE_API dv_cache_entry *dv_cache_find(const char *key) { return find(key); }

DVMOVIE_API void dv_cache_put_basic(const dv_basic *record) { put<dvm::basic_kind>(record); }

DVMOVIE_API void dv_cache_put_detail(const dv_detail *record) { put<dvm::detail_kind>(record); }

DVMOVIE_API int32_t dv_cache_get_basic(const char *key, dv_basic *out) {
    return get<dvm::basic_kind>(key, out, 0);
}

DVMOVIE_API int32_t dv_cache_get_detail(const char *key, dv_detail *out, uint32_t mask) {
    return get<dvm::detail_kind>(key, out, mask ? mask : DV_DETAIL_ALL);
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
