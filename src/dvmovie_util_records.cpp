// Record release, reset, deep copy and the move of a reader's record into a
// result list, walked over the fields of the schema.
#include "dvmovie_internal.h"
#include "dvmovie_schema.h"

namespace {

using dvm::each_field;
using dvm::pass_over;
using dvm::type_tag;

// The reset state: every text and list none, every count 0, every number its
// absent value.
template <class T>
struct set_absent : pass_over {
    T &r;
    explicit set_absent(T &rec) noexcept : r(rec) {}
    void i32(const char *, int32_t T::*f, int32_t absent) noexcept { r.*f = absent; }
    void tri(const char *, int32_t T::*f, int32_t absent) noexcept { r.*f = absent; }
    void real(const char *, double T::*f, double absent) noexcept { r.*f = absent; }
};

template <class T>
void reset(T &r) noexcept {
    r = T{};
    each_field(set_absent<T>(r), type_tag<T>{});
}

void free_str_arr(char **list, uint64_t count) noexcept {
    if (!list) return;
    for (uint64_t i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

// Frees what a record owns: its texts, and of each list the first `count`
// entries and then the block. The fields themselves are left as they were.
template <class T>
void release_owned(T &r) noexcept;

template <class T>
struct free_owned : pass_over {
    T &r;
    explicit free_owned(T &rec) noexcept : r(rec) {}
    void text(const char *, char *T::*f) noexcept { std::free(r.*f); }
    void texts(const char *, char **T::*f, uint64_t T::*n, uint32_t) noexcept {
        free_str_arr(r.*f, r.*n);
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*n, uint32_t) noexcept {
        E *block = r.*f;
        if (!block) return;
        for (uint64_t i = 0; i < r.*n; ++i) release_owned(block[i]);
        std::free(block);
    }
};

template <class T>
void release_owned(T &r) noexcept {
    each_field(free_owned<T>(r), type_tag<T>{});
}

template <class T>
void release(T &r) noexcept {
    release_owned(r);
    reset(r);
}

int32_t copy_str_arr(char ***out, uint64_t *out_count, char *const *values,
                     uint64_t count) noexcept {
    *out = nullptr;
    *out_count = 0;
    if (!values || count == 0) return 0;
    char **list = dvm::alloc_zeroed<char *>(count);
    if (!list) return -1;
    for (uint64_t i = 0; i < count; ++i) {
        if (!values[i]) continue;
        list[i] = dvm::copy_text(values[i]);
        // Unlike single fields, an entry that cannot be copied fails the list.
        if (!list[i]) {
            free_str_arr(list, i);
            return -1;
        }
    }
    *out = list;
    *out_count = count;
    return 0;
}

template <class T>
int32_t copy_record(T &dst, const T &src, uint32_t mask) noexcept;

// Numbers as they are; texts duplicated, and one that cannot be duplicated
// becomes none without failing the copy.
template <class T>
struct copy_values : pass_over {
    T &dst;
    const T &src;
    copy_values(T &d, const T &s) noexcept : dst(d), src(s) {}
    void text(const char *, char *T::*f) noexcept { dst.*f = dvm::copy_text(src.*f); }
    void i32(const char *, int32_t T::*f, int32_t) noexcept { dst.*f = src.*f; }
    void tri(const char *, int32_t T::*f, int32_t) noexcept { dst.*f = src.*f; }
    void real(const char *, double T::*f, double) noexcept { dst.*f = src.*f; }
};

// The lists of one section, until one fails. An element list's block is
// stored before it is tested, so a failed allocation leaves none and 0; the
// count is set once the block exists.
template <class T>
struct copy_lists : pass_over {
    T &dst;
    const T &src;
    uint32_t section;
    bool failed = false;
    copy_lists(T &d, const T &s, uint32_t sec) noexcept : dst(d), src(s), section(sec) {}

    void texts(const char *, char **T::*f, uint64_t T::*n, uint32_t s) noexcept {
        if (s != section || failed) return;
        failed = copy_str_arr(&(dst.*f), &(dst.*n), src.*f, src.*n) != 0;
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*n, uint32_t s) noexcept {
        if (s != section || failed || src.*n == 0) return;
        const uint64_t count = src.*n;
        E *block = dst.*f = dvm::alloc_zeroed<E>(count);
        if (!block) {
            failed = true;
            return;
        }
        dst.*n = count;
        for (uint64_t i = 0; i < count && !failed; ++i)
            failed = copy_record(block[i], (src.*f)[i], DV_DETAIL_ALL) != 0;
    }
};

// Overwrites dst without releasing it. The mask is taken literally (0 copies
// only the lists of no section); on -1, dst holds a partial copy that its
// release function takes back.
template <class T>
int32_t copy_record(T &dst, const T &src, uint32_t mask) noexcept {
    reset(dst);
    each_field(copy_values<T>(dst, src), type_tag<T>{});
    for (uint32_t section : dvm::copy_sections) {
        if (section != 0 && !(mask & section)) continue;
        copy_lists<T> lists(dst, src, section);
        each_field(lists, type_tag<T>{});
        if (lists.failed) return -1;
    }
    return 0;
}

// A record taken over in place is made what a deep copy with `mask` would
// have made it: a list of a section the mask leaves out is released, and a
// list whose count is 0 loses its block (the readers leave such blocks), so
// that both read none. Everything else a copy keeps as it is: the same texts
// (the readers' texts end at their first NUL, as copied ones do), the same
// none entries, the same numbers.
template <class T>
void settle(T &r, uint32_t mask) noexcept;

template <class T>
struct settle_lists : pass_over {
    T &r;
    uint32_t mask;
    settle_lists(T &rec, uint32_t m) noexcept : r(rec), mask(m) {}
    bool kept(uint32_t section, uint64_t count) const noexcept {
        return count != 0 && (section == 0 || (mask & section));
    }

    void texts(const char *, char **T::*f, uint64_t T::*n, uint32_t s) noexcept {
        if (kept(s, r.*n)) return;
        free_owned<T>(r).texts(nullptr, f, n, s);
        r.*f = nullptr;
        r.*n = 0;
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*n, uint32_t s) noexcept {
        E *block = r.*f;
        if (kept(s, r.*n)) {
            for (uint64_t i = 0; i < r.*n; ++i) settle(block[i], DV_DETAIL_ALL);
            return;
        }
        free_owned<T>(r).list(nullptr, f, n, s);
        r.*f = nullptr;
        r.*n = 0;
    }
};

template <class T>
void settle(T &r, uint32_t mask) noexcept {
    each_field(settle_lists<T>(r, mask), type_tag<T>{});
}

// dst takes over everything src owns, settled by the mask; src is left in the
// reset state. Nothing is allocated, so nothing can fail.
template <class T>
void move_record(T &dst, T &src, uint32_t mask) noexcept {
    dst = src;
    settle(dst, mask);
    reset(src);
}

}  // namespace

namespace dvm {

void reset_basic(dv_basic *r) noexcept { reset(*r); }
void reset_detail(dv_detail *r) noexcept { reset(*r); }

void release_basic(dv_basic *r) noexcept { release(*r); }
void release_detail(dv_detail *r) noexcept { release(*r); }
void release_trans(dv_trans *r) noexcept { release(*r); }

int32_t copy_basic(dv_basic *dst, const dv_basic *src) noexcept {
    return copy_record(*dst, *src, DV_DETAIL_ALL);
}
int32_t copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask) noexcept {
    return copy_record(*dst, *src, mask);
}

void move_basic(dv_basic *dst, dv_basic *src) noexcept { move_record(*dst, *src, DV_DETAIL_ALL); }
void move_detail(dv_detail *dst, dv_detail *src, uint32_t mask) noexcept {
    move_record(*dst, *src, mask);
}
void move_trans(dv_trans *dst, dv_trans *src) noexcept { move_record(*dst, *src, DV_DETAIL_ALL); }

}  // namespace dvm

// The exported functions: NULL handled here, the rest inside.
extern "C" {

DVMOVIE_API void dv_free_basic(dv_basic *r) {
    if (r) dvm::release_basic(r);
}

DVMOVIE_API void dv_free_detail(dv_detail *r) {
    if (r) dvm::release_detail(r);
}

DVMOVIE_API void dv_free_trans(dv_trans *r) {
    if (r) dvm::release_trans(r);
}

DVMOVIE_API int32_t dv_copy_basic(dv_basic *dst, const dv_basic *src) {
    if (!src) {
        reset(*dst);
        return 0;
    }
    return dvm::copy_basic(dst, src);
}

DVMOVIE_API int32_t dv_copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask) {
    if (!src) {
        reset(*dst);
        return 0;
    }
    return dvm::copy_detail(dst, src, mask);
}

}  // extern "C"
