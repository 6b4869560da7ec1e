// What each record kind is, said once: its release and copy, its reader, the
// paths its single and batch fetches ask (for the kinds fetched both ways,
// basic and detail, from the one table of endpoints), its result list and,
// for the kinds the cache keeps, its copy, time and lifetime in a cache
// entry. The fetches and the
// cache are written once over record_kind<R> and take from it what they
// need. Private to the library: the reader, copy and release are the
// library's own functions rather than their exported wrappers, and take the
// section mask as the fetch normalised it (the cache's, dv_cache_*, are still
// the exported ones, the cache unit's only entry points).
#ifndef DVMOVIE_UTIL_KINDS_H
#define DVMOVIE_UTIL_KINDS_H

#include "dvmovie_internal.h"

#include <cstdio>

namespace dvm {

template <class R>
struct record_kind;

// A kind's record and its two state changes: back to the reset state, and the
// release of everything it owns (which also leaves the reset state).
template <class R, void (*Reset)(R *), void (*Release)(R *)>
struct record_functions {
    using record = R;
    static void reset(R *r) noexcept { Reset(r); }
    static void release(R *r) noexcept { Release(r); }
};

// A kind the cache keeps: where an entry holds its copy and the copy's time,
// and which lifetime of g_dv applies.
template <class R, R *dv_cache_entry::*Copy, int64_t dv_cache_entry::*Time,
          int32_t dv_state::*Lifetime>
struct cached_kind {
    static constexpr bool is_cached = true;
    static R *&slot(dv_cache_entry &e) noexcept { return e.*Copy; }
    static int64_t &stored(dv_cache_entry &e) noexcept { return e.*Time; }
    static int32_t lifetime() noexcept { return g_dv.*Lifetime; }
};

// The section mask every function of a kind takes means nothing to a basic
// record or a translation set: they have no sections.
template <>
struct record_kind<dv_basic>
    : record_functions<dv_basic, reset_basic, release_basic>,
      cached_kind<dv_basic, &dv_cache_entry::basic, &dv_cache_entry::basic_time,
                  &dv_state::ttl_basic> {
    static int32_t copy(dv_basic *dst, const dv_basic *src, uint32_t) noexcept {
        return copy_basic(dst, src);
    }

    static int32_t read_answer(const char *body, dv_basic **out, uint64_t *n,
                               int32_t array_expected, uint32_t) noexcept {
        return read_basic_doc(body, std::strlen(body), out, n, array_expected);
    }

    static int32_t cache_get(const char *id, dv_basic *r, uint32_t) noexcept {
        return cache_get_basic(id, r);
    }
    static void cache_put(const dv_basic *r) noexcept { cache_put_basic(r); }
    static dv_basic *push(dv_basic *r, uint32_t) noexcept { return push_basic(r); }

    static constexpr const char *single_path = endpoint_of(endpoint::basic).path;
    // A batch of one is sent with ignoreNew=false, larger batches with true.
    static void batch_path(char (&path)[256], uint64_t n) noexcept {
        std::snprintf(path, sizeof path, "%s?read=true&ignoreNew=%s&getKeys=false",
                      endpoint_of(endpoint::basics).path, n == 1 ? "false" : "true");
    }
};

template <>
struct record_kind<dv_detail>
    : record_functions<dv_detail, reset_detail, release_detail>,
      cached_kind<dv_detail, &dv_cache_entry::detail, &dv_cache_entry::detail_time,
                  &dv_state::ttl_detail> {
    static int32_t copy(dv_detail *dst, const dv_detail *src, uint32_t mask) noexcept {
        return copy_detail(dst, src, mask);
    }

    static int32_t read_answer(const char *body, dv_detail **out, uint64_t *n,
                               int32_t array_expected, uint32_t mask) noexcept {
        return read_detail_doc(body, std::strlen(body), out, n, array_expected, mask);
    }

    static int32_t cache_get(const char *id, dv_detail *r, uint32_t mask) noexcept {
        return cache_get_detail(id, r, mask);
    }
    static void cache_put(const dv_detail *r) noexcept { cache_put_detail(r); }
    static dv_detail *push(dv_detail *r, uint32_t mask) noexcept {
        return push_detail(r, mask);
    }

    static constexpr const char *single_path = endpoint_of(endpoint::detail).path;
    static void batch_path(char (&path)[256], uint64_t) noexcept {
        std::snprintf(path, sizeof path, "%s?read=true&getKeys=false",
                      endpoint_of(endpoint::details).path);
    }
};

// Translation sets are fetched for many titles in one request, never one by
// one, and the cache does not keep them.
template <>
struct record_kind<dv_trans> {
    using record = dv_trans;
    static constexpr bool is_cached = false;
    static void release(dv_trans *r) noexcept { release_trans(r); }
    // Any root but an array or an object is unreadable: array_expected has
    // nothing to add.
    static int32_t read_answer(const char *body, dv_trans **out, uint64_t *n, int32_t,
                               uint32_t) noexcept {
        return read_trans_doc(body, std::strlen(body), out, n);
    }
    static dv_trans *push(dv_trans *r, uint32_t) noexcept { return push_trans(r); }
};

using basic_kind = record_kind<dv_basic>;
using detail_kind = record_kind<dv_detail>;
using trans_kind = record_kind<dv_trans>;

}  // namespace dvm

#endif
