// Records compared field by field, for the tests, the allocation-failure
// campaign and the fuzz targets alike: one walk over the library's schema
// (src/kit/dvmovie_schema.h), so a new field is compared wherever records are.
// Free of GoogleTest, so that the fuzz targets can use it.
#pragma once

#include "dvmovie.h"
#include "dvmovie_schema.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace dvt {

// Where a value sits: a field of the record, or field `field` of entry
// `index` of list `list` (for a list of texts, `field` is the list's name).
struct Where {
    const char *field;
    const char *list = nullptr;
    uint64_t index = 0;
};

inline std::string to_string(const Where &w) {
    if (!w.list) return w.field;
    std::string at = std::string(w.list) + "[" + std::to_string(w.index) + "]";
    return w.list == w.field ? at : at + "." + w.field;
}

template <class R, class C>
void compare(const R &got, const R &want, C &cmp, const char *list = nullptr, uint64_t index = 0);

template <class T, class C>
struct side_by_side {
    const T &got;
    const T &want;
    C &cmp;
    const char *in_list;
    uint64_t index;

    Where at(const char *field) const { return Where{field, in_list, index}; }
    void text(const char *f, char *T::*m) { cmp.text(at(f), got.*m, want.*m); }
    void i32(const char *f, int32_t T::*m, int32_t) { cmp.number(at(f), got.*m, want.*m); }
    void tri(const char *f, int32_t T::*m, int32_t) { cmp.number(at(f), got.*m, want.*m); }
    void real(const char *f, double T::*m, double) { cmp.number(at(f), got.*m, want.*m); }
    void texts(const char *f, char **T::*m, uint64_t T::*n, uint32_t section) {
        if (!cmp.list(at(f), got.*m, got.*n, want.*m, want.*n, section)) return;
        for (uint64_t i = 0; i < got.*n; ++i)
            cmp.text(Where{f, f, i}, (got.*m)[i], (want.*m)[i]);
    }
    template <class E>
    void list(const char *f, E *T::*m, uint64_t T::*n, uint32_t section) {
        if (!cmp.list(at(f), got.*m, got.*n, want.*m, want.*n, section)) return;
        for (uint64_t i = 0; i < got.*n; ++i) compare((got.*m)[i], (want.*m)[i], cmp, f, i);
    }
};

// Walks two records of one type side by side, every field in the schema's
// order, and tells `cmp` what it meets:
//   cmp.text(where, got, want)      a text, or an entry of a list of texts
//   cmp.number(where, got, want)    an int32 (tri-states too) or a double
//   cmp.list(where, got_block, got_count, want_block, want_count, section)
//                                   a list; its entries follow only when this
//                                   gives true, and then got_count of them
template <class R, class C>
void compare(const R &got, const R &want, C &cmp, const char *list, uint64_t index) {
    dvm::each_field(side_by_side<R, C>{got, want, cmp, list, index}, dvm::type_tag<R>{});
}

// Every field of a record as a list of tokens (texts quoted, none as none),
// so that two records compare in one assertion and a difference shows where
// it is. A list gives "name:count" and then its entries.
inline std::string show(const char *s) { return s ? '"' + std::string(s) + '"' : "none"; }
inline std::string show(double v) { return std::isnan(v) ? "NaN" : std::to_string(v); }
inline std::string show(int64_t v) { return std::to_string(v); }

using Tokens = std::vector<std::string>;

struct TokenWriter {
    Tokens out;
    void text(const Where &, const char *s, const char *) { out.push_back(show(s)); }
    void number(const Where &, int32_t v, int32_t) { out.push_back(show(int64_t{v})); }
    void number(const Where &, double v, double) { out.push_back(show(v)); }
    bool list(const Where &w, const void *, uint64_t n, const void *, uint64_t, uint32_t) {
        out.push_back(std::string(w.field) + ":" + show(static_cast<int64_t>(n)));
        return true;
    }
};

template <class R>
Tokens tokens(const R &r) {
    TokenWriter w;
    compare(r, r, w);
    return w.out;
}

template <class R>
std::string describe(const R &r) {
    std::string o;
    for (const auto &t : tokens(r)) o += t + " ";
    return o;
}

// A copy that lost one single text to an allocation failure (the copy
// functions leave such a field none and go on) matches `want` but for that
// one text.
inline bool lost_one_text(const Tokens &got, const Tokens &want) {
    if (got.size() != want.size()) return false;
    int lost = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k] == want[k]) continue;
        if (got[k] != "none" || want[k][0] != '"') return false;
        ++lost;
    }
    return lost == 1;
}

}  // namespace dvt
