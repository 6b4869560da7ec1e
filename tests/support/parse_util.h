// Shared by the record and reader tests: fixtures, reader output that releases
// itself, and record comparison.
#pragma once

#include "dvmovie.h"
#include "records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace dvt {

inline std::string fixture(const std::string &name) {
    std::ifstream in(std::string(DVMOVIE_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void release(dv_basic *r) { dv_free_basic(r); }
inline void release(dv_detail *r) { dv_free_detail(r); }
inline void release(dv_trans *r) { dv_free_trans(r); }

// A reader's output array; releases the first `count` records and the block,
// as every caller of a reader must.
template <class R>
struct Records {
    R *recs = nullptr;
    uint64_t count = 0;

    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { clear(); }

    void clear() {
        if (recs) {
            for (uint64_t i = 0; i < count; ++i) release(&recs[i]);
            std::free(recs);
        }
        recs = nullptr;
        count = 0;
    }
    R &operator[](uint64_t i) { return recs[i]; }
};

// The readers take the length; a length of 0 (the empty string) measures up
// to the NUL, which gives the same bytes.
inline int32_t parse(Records<dv_basic> &out, const std::string &body, int32_t array_expected = 0) {
    out.clear();
    return dv_parse_basic_doc(body.c_str(), body.size(), &out.recs, &out.count, array_expected);
}
inline int32_t parse(Records<dv_detail> &out, const std::string &body, int32_t array_expected = 0,
                     uint32_t mask = DV_DETAIL_ALL) {
    out.clear();
    return dv_parse_detail_doc(body.c_str(), body.size(), &out.recs, &out.count, array_expected,
                               mask);
}
inline int32_t parse(Records<dv_trans> &out, const std::string &body) {
    out.clear();
    return dv_parse_trans_doc(body.c_str(), body.size(), &out.recs, &out.count);
}

inline bool is_reset_nan(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits == 0x7FF8000000000000ull;
}

// How a record is compared with a reference:
//  - exact: same values; with `distinct`, no text or list block is shared
//    (a deep copy);
//  - within: what a reader or copy that ran out of memory may leave: every
//    text equals the reference's or is none, every list is none or has the
//    reference's count;
//  - with `settled`, a list holds a block exactly when its count is not 0, as
//    a deep copy leaves it whatever blocks its source had.
struct Match {
    bool within = false;
    bool distinct = false;
    bool settled = false;
};
constexpr Match exact{false, false};
constexpr Match deep_copy{false, true};
constexpr Match within{true, false};
constexpr Match as_copied{false, false, true};
constexpr Match settled_copy{false, true, true};

// The comparison of records under a Match, as GoogleTest expectations.
struct ExpectMatch {
    Match m;

    void text(const Where &w, const char *got, const char *want) {
        if (m.within && !got) return;
        EXPECT_STREQ(got, want) << to_string(w);
        if (m.distinct && got && want) {
            EXPECT_NE(got, want) << to_string(w) << " shares its block";
        }
    }
    void number(const Where &w, int32_t got, int32_t want) { EXPECT_EQ(got, want) << to_string(w); }
    // An absent double is the one quiet NaN.
    void number(const Where &w, double got, double want) {
        if (std::isnan(want)) {
            EXPECT_TRUE(is_reset_nan(got)) << to_string(w);
        } else {
            EXPECT_EQ(got, want) << to_string(w);
        }
    }
    bool list(const Where &w, const void *got, uint64_t got_count, const void *want,
              uint64_t want_count, uint32_t) {
        if (m.within && !got && got_count == 0) return false;
        EXPECT_EQ(got_count, want_count) << to_string(w);
        if (m.settled) {
            EXPECT_EQ(got != nullptr, got_count != 0) << to_string(w) << ": block and count";
        }
        if (m.distinct && got && want) {
            EXPECT_NE(got, want) << to_string(w) << " shares its block";
        }
        return got_count == want_count;
    }
};

template <class R>
void expect_record(const R &got, const R &want, Match m = exact) {
    ExpectMatch cmp{m};
    compare(got, want, cmp);
}

// The reset states that release leaves behind: every text and list none,
// every count 0, and these numbers.
inline dv_basic reset_state(const dv_basic &) {
    dv_basic r{};
    r.year = r.duration = r.is_tv = -1;
    return r;
}
inline dv_detail reset_state(const dv_detail &) {
    dv_detail r{};
    r.start_year = r.end_year = r.runtime = r.is_tv = -1;
    r.imdb_rating = std::nan("");
    return r;
}
inline dv_trans reset_state(const dv_trans &) { return dv_trans{}; }

// Every list block none, whatever its count says.
struct ExpectNoBlocks {
    void text(const Where &, const char *, const char *) {}
    template <class N>
    void number(const Where &, N, N) {}
    bool list(const Where &w, const void *got, uint64_t, const void *, uint64_t, uint32_t) {
        EXPECT_EQ(got, nullptr) << to_string(w);
        return false;
    }
};

template <class R>
void expect_reset(const R &r) {
    expect_record(r, reset_state(r));
    ExpectNoBlocks blocks;
    compare(r, r, blocks);
}

}  // namespace dvt
