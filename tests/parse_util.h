// Shared by the record and reader tests: fixtures, reader output that releases
// itself, and record comparison.
#pragma once

#include "dvmovie.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace dvt {

// Reads the whole file in binary mode, so its bytes arrive unchanged. The check is an EXPECT
// because ASSERT macros need a void function; a missing file records a failure and gives an empty
// string.
inline std::string fixture(const std::string &name) {
    std::ifstream in(std::string(DVMOVIE_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// These overloads let Records pick the right free function by record type. They must stay above
// the template: the record types live in the global namespace, so argument-dependent lookup would
// not find overloads added to dvt later.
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
    // Records owns its block, and a copy would free the same records twice.
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { clear(); }

    // Frees what each record owns before the block that holds the records. Resetting both fields
    // makes a second call, or the destructor after a call, do nothing, and leaves the object ready
    // for another parse.
    void clear() {
        if (recs) {
            for (uint64_t i = 0; i < count; ++i) release(&recs[i]);
            std::free(recs);
        }
        recs = nullptr;
        count = 0;
    }
    // Not bounds-checked; i must be below count, so check the count before indexing.
    R &operator[](uint64_t i) { return recs[i]; }
};

// The readers take the length; a length of 0 (the empty string) measures up
// to the NUL, which gives the same bytes.
inline int32_t parse(Records<dv_basic> &out, const std::string &body, int32_t array_expected = 0) {
    // The reader is given the addresses of the fields, so an earlier result is released first;
    // otherwise its block would be lost when the same Records is parsed into twice.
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

// Compares bits, because a NaN is unequal even to itself. Just one pattern passes, the positive
// quiet NaN without payload; a NaN with the sign bit set is refused.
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
//    reference's count.
struct Match {
    bool within = false;
    bool distinct = false;
};
// The initialisers follow the field order, within and then distinct, so {false, true} asks for
// equal values in separate blocks.
constexpr Match exact{false, false};
constexpr Match deep_copy{false, true};
constexpr Match within{true, false};

// Two null pointers compare equal in EXPECT_STREQ, but null and "" do not, so an absent text and
// an empty one stay distinct. Under within, a null got passes whatever the reference holds.
inline void expect_text(const char *got, const char *want, Match m, const char *what) {
    if (m.within && !got) return;
    EXPECT_STREQ(got, want) << what;
    if (m.distinct && got && want) {
        EXPECT_NE(got, want) << what << " shares its block";
    }
}

// Compares the counts and tells the caller whether it may walk both lists by index. With 3 items
// against 2 it records a failure and returns false, so the caller's loop never reads past the
// shorter list. Two empty lists return true and the loop runs zero times.
template <class T>
bool list_present(const T *got, uint64_t got_count, const T *want, uint64_t want_count, Match m,
                  const char *what) {
    // A dropped list must have a zero count as well as a null pointer; null with a count of 2 goes
    // on to the count comparison.
    if (m.within && !got && got_count == 0) return false;
    EXPECT_EQ(got_count, want_count) << what;
    if (m.distinct && got && want) {
        EXPECT_NE(got, want) << what << " shares its block";
    }
    return got_count == want_count;
}

// The elements are compared under the same Match, so a deep copy must have its own block for each
// string as well as for the array.
inline void expect_str_list(char *const *got, uint64_t got_count, char *const *want,
                            uint64_t want_count, Match m, const char *what) {
    if (!list_present(got, got_count, want, want_count, m, what)) return;
    for (uint64_t i = 0; i < got_count; ++i) expect_text(got[i], want[i], m, what);
}

inline void expect_record(const dv_basic &got, const dv_basic &want, Match m = exact) {
    expect_text(got.imdb_id, want.imdb_id, m, "imdb_id");
    expect_text(got.title, want.title, m, "title");
    expect_text(got.tagline, want.tagline, m, "tagline");
    expect_text(got.plot, want.plot, m, "plot");
    expect_text(got.poster_url, want.poster_url, m, "poster_url");
    expect_text(got.picture_url, want.picture_url, m, "picture_url");
    // Numbers are compared strictly in every mode; within relaxes texts and lists only.
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.year, want.year);
    EXPECT_EQ(got.duration, want.duration);
    EXPECT_EQ(got.is_tv, want.is_tv);
    expect_str_list(got.directors, got.directors_count, want.directors, want.directors_count, m,
                    "directors");
    expect_str_list(got.genres, got.genres_count, want.genres, want.genres_count, m, "genres");
    if (list_present(got.ratings, got.ratings_count, want.ratings, want.ratings_count, m,
                     "ratings"))
        for (uint64_t i = 0; i < got.ratings_count; ++i) {
            expect_text(got.ratings[i].source, want.ratings[i].source, m, "rating source");
            EXPECT_EQ(got.ratings[i].value, want.ratings[i].value) << i;
        }
}

inline void expect_record(const dv_detail &got, const dv_detail &want, Match m = exact) {
    // A table of member pointers, so that one loop covers the plain texts, with a label for the
    // failure message. Here genres and directors are single texts, unlike the lists in dv_basic. A
    // new text field needs a row here to be compared.
    const struct {
        char *dv_detail::*field;
        const char *name;
    } texts[] = {{&dv_detail::imdb_id, "imdb_id"},         {&dv_detail::title, "title"},
                 {&dv_detail::original_title, "original"}, {&dv_detail::tagline, "tagline"},
                 {&dv_detail::plot, "plot"},               {&dv_detail::poster_url, "poster"},
                 {&dv_detail::picture_url, "picture"},     {&dv_detail::title_type, "type"},
                 {&dv_detail::genres, "genres"},           {&dv_detail::directors, "directors"},
                 {&dv_detail::trailer_url, "trailer"},     {&dv_detail::extension1, "ext1"},
                 {&dv_detail::logo_base64, "logo"}};
    for (const auto &t : texts) expect_text(got.*t.field, want.*t.field, m, t.name);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.start_year, want.start_year);
    EXPECT_EQ(got.end_year, want.end_year);
    EXPECT_EQ(got.runtime, want.runtime);
    EXPECT_EQ(got.is_tv, want.is_tv);
    // EXPECT_EQ can't match NaN with NaN. When the reference has no number, got must hold the
    // exact reset pattern, not just some NaN.
    if (std::isnan(want.imdb_rating)) {
        EXPECT_TRUE(is_reset_nan(got.imdb_rating));
    } else {
        EXPECT_EQ(got.imdb_rating, want.imdb_rating);
    }
    // This and the lists below are indexed in step, so an entry that is equal but in another
    // position counts as a difference.
    if (list_present(got.cast, got.cast_count, want.cast, want.cast_count, m, "cast"))
        for (uint64_t i = 0; i < got.cast_count; ++i) {
            const dv_cast &g = got.cast[i], &w = want.cast[i];
            expect_text(g.name, w.name, m, "cast name");
            expect_text(g.id, w.id, m, "cast id");
            expect_text(g.poster, w.poster, m, "cast poster");
            expect_text(g.role, w.role, m, "cast role");
            expect_text(g.birthday, w.birthday, m, "cast birthday");
        }
    if (list_present(got.pictures, got.picture_count, want.pictures, want.picture_count, m,
                     "pictures"))
        for (uint64_t i = 0; i < got.picture_count; ++i) {
            const dv_picture &g = got.pictures[i], &w = want.pictures[i];
            expect_text(g.lang, w.lang, m, "picture lang");
            expect_text(g.url, w.url, m, "picture url");
            EXPECT_EQ(g.w, w.w);
            EXPECT_EQ(g.h, w.h);
        }
    if (list_present(got.providers, got.provider_count, want.providers, want.provider_count, m,
                     "providers"))
        for (uint64_t i = 0; i < got.provider_count; ++i) {
            const dv_provider &g = got.providers[i], &w = want.providers[i];
            expect_text(g.country, w.country, m, "provider country");
            expect_text(g.provider_id, w.provider_id, m, "provider id");
            expect_text(g.name, w.name, m, "provider name");
            expect_text(g.logo, w.logo, m, "provider logo");
            expect_text(g.type, w.type, m, "provider type");
            EXPECT_EQ(g.display_priority, w.display_priority);
        }
    if (list_present(got.videos, got.video_count, want.videos, want.video_count, m, "videos"))
        for (uint64_t i = 0; i < got.video_count; ++i) {
            const dv_video &g = got.videos[i], &w = want.videos[i];
            expect_text(g.id, w.id, m, "video id");
            expect_text(g.key, w.key, m, "video key");
            expect_text(g.name, w.name, m, "video name");
            expect_text(g.site, w.site, m, "video site");
            expect_text(g.type, w.type, m, "video type");
            expect_text(g.lang, w.lang, m, "video lang");
            expect_text(g.region, w.region, m, "video region");
            EXPECT_EQ(g.size, w.size);
        }
    expect_str_list(got.related, got.related_count, want.related, want.related_count, m,
                    "related");
}

inline void expect_record(const dv_trans &got, const dv_trans &want, Match m = exact) {
    expect_text(got.imdb_id, want.imdb_id, m, "imdb_id");
    // Returning early is fine because the items are the last thing compared; a check added after
    // the loop would be skipped for a dropped list.
    if (!list_present(got.items, got.items_count, want.items, want.items_count, m, "items"))
        return;
    for (uint64_t i = 0; i < got.items_count; ++i) {
        const dv_trans_item &g = got.items[i], &w = want.items[i];
        expect_text(g.title, w.title, m, "item title");
        expect_text(g.tagline, w.tagline, m, "item tagline");
        expect_text(g.plot, w.plot, m, "item plot");
        expect_text(g.directors, w.directors, m, "item directors");
        expect_text(g.actors, w.actors, m, "item actors");
        expect_text(g.lang, w.lang, m, "item lang");
        expect_text(g.region, w.region, m, "item region");
    }
}

// The reset states that release leaves behind.
inline void expect_reset(const dv_basic &r) {
    // A released text is null, not an empty string.
    EXPECT_EQ(r.imdb_id, nullptr);
    EXPECT_EQ(r.title, nullptr);
    EXPECT_EQ(r.tagline, nullptr);
    EXPECT_EQ(r.plot, nullptr);
    EXPECT_EQ(r.poster_url, nullptr);
    EXPECT_EQ(r.picture_url, nullptr);
    // The id resets to 0, while year, duration and is_tv reset to -1, so a zeroed record is not
    // the same as a reset one.
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.year, -1);
    EXPECT_EQ(r.duration, -1);
    EXPECT_EQ(r.is_tv, -1);
    EXPECT_EQ(r.directors, nullptr);
    EXPECT_EQ(r.directors_count, 0u);
    EXPECT_EQ(r.genres, nullptr);
    EXPECT_EQ(r.genres_count, 0u);
    EXPECT_EQ(r.ratings, nullptr);
    EXPECT_EQ(r.ratings_count, 0u);
}

// Builds the expected state as a reference record, zeroed and then given the values that differ
// from zero, and lets expect_record compare the texts, numbers and counts.
inline void expect_reset(const dv_detail &r) {
    dv_detail none{};
    // The NaN sends expect_record down its is_reset_nan branch, which tests the rating's exact
    // bits.
    none.imdb_rating = std::nan("");
    none.start_year = none.end_year = none.runtime = none.is_tv = -1;
    expect_record(r, none);
    // In exact mode expect_record compares list counts but not the pointers of empty lists, so a
    // pointer left behind with a count of 0 would pass without these checks.
    EXPECT_EQ(r.cast, nullptr);
    EXPECT_EQ(r.pictures, nullptr);
    EXPECT_EQ(r.providers, nullptr);
    EXPECT_EQ(r.videos, nullptr);
    EXPECT_EQ(r.related, nullptr);
}

}  // namespace dvt
