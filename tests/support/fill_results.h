// Test helpers for the result lists and the cache: sample records, and
// appending to g_dv's lists directly (the library's own append functions are
// private to it). Records are plain public structs, so tests lay them out here
// and copy them in with the exported copy functions.
#pragma once

#include "dvmovie.h"
#include "records.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace dvt {

// A record in its reset state (-1 for absent numbers, NaN rating, all none).
inline dv_basic blank_basic() {
    dv_basic r{};
    dv_free_basic(&r);
    return r;
}
inline dv_detail blank_detail() {
    dv_detail r{};
    dv_free_detail(&r);
    return r;
}

// Owns the texts and arrays that the records built from it point to.
class RecordStore {
public:
    char *text(std::string s) {
        texts_.push_back(std::move(s));
        return &texts_.back()[0];
    }
    template <class T>
    T *array(std::vector<T> v) {
        auto &blk = blocks_.emplace_back(v.size() * sizeof(T));
        std::memcpy(blk.data(), v.data(), blk.size());
        return reinterpret_cast<T *>(blk.data());
    }
    char **texts(const std::vector<const char *> &v) {
        std::vector<char *> out;
        for (const char *s : v) out.push_back(s ? text(s) : nullptr);
        return array(out);
    }

    // Sample records with every field of the schema set: each text distinct
    // and tagged with n ("b1.title"; "d1.0.name" in entry 0 of a list,
    // "b1.genres2" for entry 2 of a list of texts), the IMDb id "tt" and
    // 1000 + n (2000 + n for details, 3000 + n for translation sets), every
    // number distinct, every tri-state n % 2. Lists of elements have two
    // entries; the lists of texts of one record differ in length (2, 3, ...),
    // so that an entry checked against another list's count shows.
    dv_basic basic(int n) { return sample<dv_basic>("b", 1000, n); }
    dv_detail detail(int n) { return sample<dv_detail>("d", 2000, n); }
    dv_trans trans(int n) { return sample<dv_trans>("t", 3000, n); }

private:
    template <class R>
    R sample(const char *kind, int ids, int n) {
        R r{};
        std::string tag = kind + std::to_string(n) + ".";
        dvm::each_field(Sampler<R>{*this, r, tag, ids + n, n}, dvm::type_tag<R>{});
        return r;
    }

    template <class T>
    struct Sampler {
        RecordStore &store;
        T &r;
        std::string tag;
        int id;
        int n;
        int number = 0;      // fields of numbers so far
        int text_lists = 0;  // lists of texts so far

        int next() { return 100 * ++number + n; }
        void text(const char *f, char *T::*m) {
            r.*m = store.text(std::string(f) == "imdb_id" ? "tt" + std::to_string(id) : tag + f);
        }
        void i32(const char *, int32_t T::*m, int32_t) { r.*m = next(); }
        void tri(const char *, int32_t T::*m, int32_t) { r.*m = n % 2; }
        void real(const char *, double T::*m, double) { r.*m = next() + 0.25; }
        void texts(const char *f, char **T::*m, uint64_t T::*count, uint32_t) {
            std::vector<std::string> entries;
            for (int k = 0; k < 2 + text_lists; ++k) entries.push_back(tag + f + std::to_string(k));
            ++text_lists;
            std::vector<const char *> ptrs;
            for (const auto &e : entries) ptrs.push_back(e.c_str());
            r.*m = store.texts(ptrs);
            r.*count = ptrs.size();
        }
        template <class E>
        void list(const char *, E *T::*m, uint64_t T::*count, uint32_t) {
            std::vector<E> entries(2);
            for (int k = 0; k < 2; ++k)
                dvm::each_field(Sampler<E>{store, entries[k], tag + std::to_string(k) + ".", id,
                                           n + 10 * k},
                                dvm::type_tag<E>{});
            r.*m = store.array(entries);
            r.*count = entries.size();
        }
    };

    std::deque<std::string> texts_;
    std::deque<std::vector<unsigned char>> blocks_;
};

// The next free slot of a list, zero-filled, the array doubling from 4 slots;
// the library later frees it with free().
template <class T>
T *next_slot(T *&array, uint64_t count, uint64_t &cap) {
    if (count == cap) {
        uint64_t next = cap ? cap * 2 : 4;
        array = static_cast<T *>(std::realloc(array, next * sizeof(T)));
        cap = next;
    }
    std::memset(static_cast<void *>(&array[count]), 0, sizeof(T));
    return &array[count];
}

inline void add_basic(const dv_basic &src) {
    dv_copy_basic(next_slot(g_dv.basics, g_dv.basics_count, g_dv.basics_cap), &src);
    ++g_dv.basics_count;
}

inline void add_detail(const dv_detail &src) {
    dv_copy_detail(next_slot(g_dv.details, g_dv.details_count, g_dv.details_cap), &src,
                   DV_DETAIL_ALL);
    ++g_dv.details_count;
}

// A deep copy on the heap, as the library's own lists hold them (there is no
// exported copy of a translation set).
template <class T>
struct HeapCopy {
    T &dst;
    const T &src;
    void text(const char *, char *T::*m) { dst.*m = dv_strdup(src.*m); }
    void i32(const char *, int32_t T::*m, int32_t) { dst.*m = src.*m; }
    void tri(const char *, int32_t T::*m, int32_t) { dst.*m = src.*m; }
    void real(const char *, double T::*m, double) { dst.*m = src.*m; }
    void texts(const char *, char **T::*m, uint64_t T::*count, uint32_t) {
        dst.*m = static_cast<char **>(std::calloc(src.*count, sizeof(char *)));
        for (uint64_t k = 0; k < src.*count; ++k) (dst.*m)[k] = dv_strdup((src.*m)[k]);
        dst.*count = src.*count;
    }
    template <class E>
    void list(const char *, E *T::*m, uint64_t T::*count, uint32_t) {
        dst.*m = static_cast<E *>(std::calloc(src.*count, sizeof(E)));
        for (uint64_t k = 0; k < src.*count; ++k)
            dvm::each_field(HeapCopy<E>{(dst.*m)[k], (src.*m)[k]}, dvm::type_tag<E>{});
        dst.*count = src.*count;
    }
};

inline void add_trans(const dv_trans &src) {
    dv_trans *t = next_slot(g_dv.translations, g_dv.translations_count, g_dv.translations_cap);
    dvm::each_field(HeapCopy<dv_trans>{*t, src}, dvm::type_tag<dv_trans>{});
    ++g_dv.translations_count;
}

}  // namespace dvt
