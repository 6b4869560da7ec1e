// The result lists: every accessor, its value out of range, emptying the
// lists, and the library's teardown.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvt::show;

// Drives the index-taking accessors from one table and then tests the state behind them in the
// global g_dv. DV_ACCESSORS is expanded into rows that each hold a callable accessor, and
// accessors() pairs the rows by position with the texts in sample_reads and none_reads. The
// show_value overloads turn each return type into text, so that one comparison serves pointers,
// integers and doubles. The fixture prepares sample records and fill() puts two into each list.
// Tests that set counts in g_dv by hand have to put them back before the lists are filled or
// released. A new accessor needs a value at its position in both text lists.
std::string show_value(const char *s) { return show(s); }
// The accessor's return type picks the overload. The braces widen to 64 bits explicitly, so the
// call to show names the type it wants.
std::string show_value(int32_t v) { return show(int64_t{v}); }
// NaN by its bits: the out-of-range value is the one quiet NaN.
std::string show_value(double v) {
    // NaN compares unequal even to itself, so the bits are copied out and printed. The bits
    // 7ff8000000000000 become "NaN:7ff8000000000000", while a NaN with the sign bit set would give
    // a different text and fail the comparison.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (std::isnan(v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "NaN:%016llx", static_cast<unsigned long long>(bits));
        return buf;
    }
    return show(v);
}

// One table row. The macros below fill in the name, list, kind and reader and leave both expected
// texts empty; accessors() sets those afterwards.
struct Accessor {
    std::string name;
    int list;  // 0 basic, 1 detail, 2 translations
    bool takes_j;
    // Takes both indexes for each row, so the tests can call all readers alike. Rows with takes_j
    // false ignore the second.
    std::function<std::string(int32_t, int32_t)> read;
    std::string expected;  // record 1, entry 1 of the sample lists
    std::string none;      // out of range
};

// What each accessor gives, in the library's order of the accessors (the
// order of the fields): for record 1 and entry 1 of the samples, and for an
// index out of range.
const char *const sample_reads[] = {
    // basic
    R"("tt1001" "b1.title" "b1.tagline" "b1.plot" "b1.poster_url" "b1.picture_url" 101 201 301 1 )"
    R"(2 "b1.directors1" 3 "b1.genres1" 2 "b1.1.source" 111.250000)",
    // detail
    R"("tt2001" "d1.title" "d1.original_title" "d1.tagline" "d1.plot" "d1.poster_url" )"
    R"("d1.picture_url" "d1.title_type" "d1.genres" "d1.directors" "d1.trailer_url" )"
    R"("d1.extension1" 101 201 301 401 1 501.250000 2 "d1.1.name" "d1.1.id" "d1.1.poster" )"
    R"("d1.1.role" "d1.1.birthday" 2 "d1.1.lang" "d1.1.url" 111 211 2 "d1.1.country" "d1.1.name" )"
    R"("d1.1.logo" "d1.1.type" 2 "d1.1.key" "d1.1.name" "d1.1.site" "d1.1.type" 2 "d1.related1")",
    // translations
    R"("tt3001" 2 "t1.1.title" "t1.1.tagline" "t1.1.plot" "t1.1.lang" "t1.1.region")",
};
// The compiler joins neighbouring literals, so the space at the end of a line is what separates
// its last value from the first one on the next line. A comma starts the next list.
const char *const none_reads[] = {
    "none none none none none none 0 -1 -1 -1 0 none 0 none 0 none NaN:7ff8000000000000",
    "none none none none none none none none none none none none 0 -1 -1 -1 -1 "
    "NaN:7ff8000000000000 0 none none none none none 0 none none 0 0 0 none none none none "
    "0 none none none none 0 none",
    "none 0 none none none none none",
};

// The end of the string is handled like a space, so the last token is stored before the function
// returns. Runs of spaces give no empty tokens. Quotes have no special meaning, so a sample text
// must not contain a space.
std::vector<std::string> split(const char *s) {
    std::vector<std::string> out;
    std::string token;
    for (const char *p = s;; ++p) {
        if (*p && *p != ' ') {
            token += *p;
            continue;
        }
        if (!token.empty()) out.push_back(token);
        token.clear();
        if (!*p) return out;
    }
}

// The result is also the index into sample_reads and none_reads. A name other than basic or detail
// gives 2.
int list_index(const std::string &list) { return list == "basic" ? 0 : list == "detail" ? 1 : 2; }

// Expands to nothing, because the count functions take no index and do not fit a row. That is why
// the table test adds 3 to the number of rows.
#define ROW_COUNT(list, count)
// For list basic and name title this builds a row named "dvmovie_basic_title" whose lambda calls
// dvmovie_basic_title(i). The arguments type, none and expr are dropped, so the expected values
// come from the lists above and not from the definitions under test. The comma at the end lets the
// rows follow one another in an initialiser list.
#define ROW_FIELD(list, name, type, none, expr)                                                 \
    Accessor{"dvmovie_" #list "_" #name, list_index(#list), false,                              \
             [](int32_t i, int32_t) { return show_value(dvmovie_##list##_##name(i)); },         \
             "", ""},
// A size accessor reads like a plain field. The 0 and the _ only fill parameters that ROW_FIELD
// never uses.
#define ROW_SIZE(list, name, n) ROW_FIELD(list, name, int32_t, 0, _)
// Like ROW_FIELD, but the lambda passes on the entry index too, as in dvmovie_detail_cast_role(i,
// j).
#define ROW_ENTRY(list, name, type, none, n, expr)                                              \
    Accessor{"dvmovie_" #list "_" #name, list_index(#list), true,                               \
             [](int32_t i, int32_t j) { return show_value(dvmovie_##list##_##name(i, j)); },    \
             "", ""},

// All 65 accessors that take an index (the three counts are tested apart), as
// the library lists them, each with its two values from the lists above.
const std::vector<Accessor> &accessors() {
    // Built once, on the first call; later calls return a reference to the same table.
    static const std::vector<Accessor> table = [] {
        std::vector<Accessor> rows = {DV_ACCESSORS(ROW_COUNT, ROW_FIELD, ROW_SIZE, ROW_ENTRY)};
        // One running position per list, since the rows of a list are matched only with the values
        // of that list. The third basic row, for example, finds k[0] at 2 and takes "b1.tagline"
        // and none.
        size_t k[3] = {0, 0, 0};
        for (Accessor &a : rows) {
            std::vector<std::string> values = split(sample_reads[a.list]),
                                     nones = split(none_reads[a.list]);
            size_t at = k[a.list]++;
            // If a list is too short, the row gets a text that fails the comparison and names the
            // cause, instead of a read behind the end of the vector.
            a.expected = at < values.size() ? values[at] : "<no value listed>";
            a.none = at < nones.size() ? nones[at] : "<no value listed>";
        }
        return rows;
    }();
    return table;
}

#undef ROW_ENTRY
#undef ROW_SIZE
#undef ROW_FIELD
#undef ROW_COUNT

class Results : public dvt::LibraryTest {
protected:
    // Two records in each list; record 1 is the one the table describes. The
    // samples are built up front, so that filling allocates only list blocks.
    void SetUp() override {
        // The override replaces the base version, so the library's own set-up has to be called
        // explicitly, before the samples are made.
        LibraryTest::SetUp();
        for (int n = 0; n < 2; ++n) {
            basics.push_back(store.basic(n));
            details.push_back(store.detail(n));
            sets.push_back(store.trans(n));
        }
    }
    // Records go in by rising n, so list index 1 holds sample 1, the one whose texts begin with
    // b1, d1 or t1 in sample_reads.
    void fill() {
        for (int n = 0; n < 2; ++n) {
            dvt::add_basic(basics[n]);
            dvt::add_detail(details[n]);
            dvt::add_trans(sets[n]);
        }
    }
    dvt::RecordStore store;
    std::vector<dv_basic> basics;
    std::vector<dv_detail> details;
    std::vector<dv_trans> sets;
};

TEST_F(Results, EveryAccessorReadsItsField) {
    // 65 rows plus the three count functions make 68. The number is written out so that a change
    // to the accessor table has to be matched here.
    ASSERT_EQ(accessors().size() + 3, 68u) << "the table leaves an accessor out";
    for (int list = 0; list < 3; ++list) {
        const auto in_list = std::count_if(accessors().begin(), accessors().end(),
                                           [list](const Accessor &a) { return a.list == list; });
        // A missing value would show up in the row itself, but a surplus one at the end would go
        // unnoticed without this comparison of lengths.
        EXPECT_EQ(split(sample_reads[list]).size(), static_cast<size_t>(in_list)) << list;
        EXPECT_EQ(split(none_reads[list]).size(), static_cast<size_t>(in_list)) << list;
    }
    fill();
    for (const Accessor &a : accessors()) EXPECT_EQ(a.read(1, 1), a.expected) << a.name;
    EXPECT_EQ(dvmovie_basic_count(), 2);
    EXPECT_EQ(dvmovie_detail_count(), 2);
    EXPECT_EQ(dvmovie_trans_count(), 2);
    // Texts are the list's own, not copies.
    EXPECT_EQ(dvmovie_basic_title(1), g_dv.basics[1].title);
    EXPECT_EQ(dvmovie_detail_cast_role(0, 1), g_dv.details[0].cast[1].role);
    EXPECT_EQ(dvmovie_trans_item_region(1, 0), g_dv.translations[1].items[0].region);
}

TEST_F(Results, OutOfRangeGivesTheNoneValue) {
    // Reads the accessors at the given index pairs and expects the none value. A negative
    // list_filter takes in all three lists.
    auto check_all = [](const char *when, const std::vector<std::pair<int32_t, int32_t>> &at,
                        int list_filter) {
        for (const Accessor &a : accessors()) {
            if (list_filter >= 0 && a.list != list_filter) continue;
            for (auto [i, j] : at) {
                // An accessor without an entry index would only repeat a read, so pairs with a
                // nonzero j are left to those that use it.
                if (!a.takes_j && j != 0) continue;
                EXPECT_EQ(a.read(i, j), a.none) << a.name << " (" << i << ", " << j << ") " << when;
            }
        }
    };
    check_all("empty lists", {{0, 0}, {1, 1}, {-1, 0}}, -1);
    fill();
    // Each list holds two records, so 2 is the first index behind the end. The entry index stays
    // at 0, which is valid in record 0 and 1, so the none value has to come from the record index.
    check_all("filled", {{-1, 0}, {2, 0}, {INT32_MIN, 0}, {INT32_MAX, 0}}, -1);
    // Entry indexes are checked against the record's own count.
    for (const Accessor &a : accessors()) {
        if (!a.takes_j) continue;
        for (int32_t j : {-1, INT32_MIN, 2, 3, INT32_MAX}) {
            // The sample record has three basic genres where the other entry lists have two, so
            // index 2 is valid here. The check after the loop covers index 3 instead.
            if (std::string(a.name) == "dvmovie_basic_genre" && j == 2) continue;  // 3 genres
            EXPECT_EQ(a.read(1, j), a.none) << a.name << " j=" << j;
        }
    }
    EXPECT_EQ(dvmovie_basic_genre(1, 3), nullptr);
    // An absent field reads the same value as an index out of range.
    g_dv.basics[0].year = -1;
    EXPECT_EQ(dvmovie_basic_year(0), dvmovie_basic_year(-1));
}

TEST_F(Results, ACountWithoutAnArrayReadsNothing) {
    // Index 0 is below a count of 1, so the range check alone would let the read through; only a
    // test for the null array gives the none value.
    g_dv.basics_count = 1;
    g_dv.details_count = 1;
    g_dv.translations_count = 1;
    for (const Accessor &a : accessors()) EXPECT_EQ(a.read(0, 0), a.none) << a.name;
    // Put back so that later clean-up does not meet a count whose array is null.
    g_dv.basics_count = g_dv.details_count = g_dv.translations_count = 0;
}

TEST_F(Results, CountsAreTheLow32Bits) {
    // The three values are 2^32 + 2, 2^32 - 1 and 2^32. Their low 32 bits read as signed numbers
    // are 2, -1 and 0.
    g_dv.basics_count = (uint64_t{1} << 32) + 2;
    g_dv.details_count = uint64_t{0xFFFFFFFF};
    g_dv.translations_count = uint64_t{1} << 32;
    EXPECT_EQ(dvmovie_basic_count(), 2);
    EXPECT_EQ(dvmovie_detail_count(), -1);
    EXPECT_EQ(dvmovie_trans_count(), 0);
    // Has to come before fill(), which adds to the lists and would otherwise start from these
    // made-up counts.
    g_dv.basics_count = g_dv.details_count = g_dv.translations_count = 0;

    fill();
    dv_basic &b = g_dv.basics[0];
    uint64_t kept = b.genres_count;
    b.genres_count = (uint64_t{1} << 32) + kept;
    EXPECT_EQ(dvmovie_basic_genres_count(0), static_cast<int32_t>(kept));
    // Restored before the record is released, because release walks as many entries as the count
    // says.
    b.genres_count = kept;
}

TEST_F(Results, ClearReleasesEverythingAndLeavesTheRest) {
    dv_basic cached = store.basic(7);
    // Cached before tracking starts, so the entry that is meant to survive does not show up in the
    // live count below.
    dv_cache_put_basic(&cached);
    dv_set_err("kept");
    g_dv.last_http_code = 404;
    g_dv.header_count = 2;
    {
        // Armed with 0 makes no allocation fail; it serves only to count what is still live after
        // the clear.
        dvt::alloc::Armed track(0);
        fill();
        dv_clear_results();
    }
    EXPECT_EQ(dvt::alloc::live(), 0) << "records left behind";
    EXPECT_EQ(g_dv.basics, nullptr);
    EXPECT_EQ(g_dv.details, nullptr);
    EXPECT_EQ(g_dv.translations, nullptr);
    // The values are unsigned, so nothing can cancel out as a negative would: a leftover count or
    // capacity shows in the sum.
    EXPECT_EQ(g_dv.basics_count + g_dv.basics_cap + g_dv.details_count + g_dv.details_cap +
                  g_dv.translations_count + g_dv.translations_cap,
              0u);
    EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count() + dvmovie_trans_count(), 0);
    EXPECT_EQ(dvmovie_cache_has("tt1007", nullptr, nullptr), 1);
    EXPECT_STREQ(dvmovie_last_error(), "kept");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
    EXPECT_EQ(g_dv.header_count, 2);
    dv_clear_results();  // twice is harmless
    EXPECT_EQ(g_dv.basics, nullptr);
}

TEST_F(Results, ShutdownEmptiesAndDisablesButKeepsTheSettings) {
    dvt::TestBackend be;
    be.on("IsMovie", dvt::Answer::ok("true"));
    be.install();
    dvmovie_set_host("http://127.0.0.1:9");
    dvmovie_set_batch_ceiling(5);
    // Two different values, one of them negative, so that a reset, swapped or clamped setting
    // would be noticed at the end.
    dvmovie_cache_set_ttl(100, -3);
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(2);
    {
        // Lists and cache are both filled while tracking is on, so the live count of 0 below
        // covers the cache as well.
        dvt::alloc::Armed track(0);
        fill();
        dv_cache_put_basic(&b);
        dv_cache_put_detail(&d);
        dvmovie_shutdown();
    }
    EXPECT_EQ(dvt::alloc::live(), 0);
    EXPECT_EQ(g_dv.basics_count + g_dv.details_count + g_dv.translations_count, 0u);
    EXPECT_EQ(g_dv.basics, nullptr);
    EXPECT_EQ(g_dv.cache, nullptr);
    EXPECT_EQ(g_dv.cache_count + g_dv.cache_cap, 0u);

    // A request before the teardown leaves a status, a message and headers.
    be.install();
    ASSERT_EQ(dvmovie_is_movie("tt1", nullptr), 0);
    ASSERT_EQ(dvmovie_last_http_code(), 200);
    // Headers and message are set by hand, so the checks after the shutdown have something to find
    // cleared.
    g_dv.header_count = 3;
    dv_set_err("left over");
    dvmovie_shutdown();
    EXPECT_EQ(g_dv.io_installed, 0);
    EXPECT_STREQ(dvmovie_last_error(), "");
    EXPECT_EQ(dvmovie_last_http_code(), 0);
    EXPECT_EQ(g_dv.header_count, 0);
    EXPECT_STREQ(g_dv.host, "http://127.0.0.1:9");
    EXPECT_EQ(dvmovie_batch_ceiling(), 5u);
    EXPECT_EQ(g_dv.ttl_basic, 100);
    EXPECT_EQ(g_dv.ttl_detail, -3);
    EXPECT_NE(g_dv.io.get, nullptr) << "the table itself stays";

    // The number of requests is compared before and after: the call has to be refused before it
    // reaches the backend, although the table's functions are still in place.
    size_t before = be.requests.size();
    EXPECT_EQ(dvmovie_is_movie("tt1", nullptr), 7);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_EQ(be.requests.size(), before);

    // Usable again once a backend is installed.
    be.install();
    // Starts at 0, so the 1 checked below can only come from the backend's answer of true.
    int32_t movie = 0;
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), 0);
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(g_dv.ttl_basic, 100);
    dvmovie_shutdown();
    dvmovie_shutdown();  // twice is harmless
    EXPECT_EQ(g_dv.io_installed, 0);
}

}  // namespace
