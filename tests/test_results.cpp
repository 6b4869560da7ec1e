// The result lists: every accessor, its value out of range, emptying the
// lists, and the library's teardown.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvt::show;

std::string show_value(const char *s) { return show(s); }
std::string show_value(int32_t v) { return show(int64_t{v}); }
// NaN by its bits: the out-of-range value is the one quiet NaN.
std::string show_value(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (std::isnan(v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "NaN:%016llx", static_cast<unsigned long long>(bits));
        return buf;
    }
    return show(v);
}

struct Accessor {
    const char *name;
    int list;  // 0 basic, 1 detail, 2 translations
    bool takes_j;
    std::function<std::string(int32_t, int32_t)> read;
    std::string none;      // out of range
    std::string expected;  // record 1, entry 1 of the sample lists
};

#define ONE(list, f, none, exp) \
    Accessor { #f, list, false, [](int32_t i, int32_t) { return show_value(f(i)); }, none, exp }
#define TWO(list, f, none, exp) \
    Accessor { #f, list, true, [](int32_t i, int32_t j) { return show_value(f(i, j)); }, none, exp }

const std::string null_text = "none";
const std::string nan_text = "NaN:7ff8000000000000";

// All 65 accessors that take an index (the three counts are tested apart).
const std::vector<Accessor> &accessors() {
    static const std::vector<Accessor> table = {
        ONE(0, dvmovie_basic_imdb_id, null_text, "\"tt1001\""),
        ONE(0, dvmovie_basic_title, null_text, "\"b1.title\""),
        ONE(0, dvmovie_basic_tagline, null_text, "\"b1.tagline\""),
        ONE(0, dvmovie_basic_plot, null_text, "\"b1.plot\""),
        ONE(0, dvmovie_basic_poster_url, null_text, "\"b1.poster\""),
        ONE(0, dvmovie_basic_picture_url, null_text, "\"b1.picture\""),
        ONE(0, dvmovie_basic_id, "0", "101"),
        ONE(0, dvmovie_basic_year, "-1", "1991"),
        ONE(0, dvmovie_basic_duration, "-1", "91"),
        ONE(0, dvmovie_basic_is_tv, "-1", "1"),
        ONE(0, dvmovie_basic_directors_count, "0", "2"),
        TWO(0, dvmovie_basic_director, null_text, "\"b1.dir1\""),
        ONE(0, dvmovie_basic_genres_count, "0", "3"),
        TWO(0, dvmovie_basic_genre, null_text, "\"b1.genre1\""),
        ONE(0, dvmovie_basic_ratings_count, "0", "2"),
        TWO(0, dvmovie_basic_rating_source, null_text, "\"b1.src1\""),
        TWO(0, dvmovie_basic_rating_value, nan_text, show(8.25)),

        ONE(1, dvmovie_detail_imdb_id, null_text, "\"tt2001\""),
        ONE(1, dvmovie_detail_title, null_text, "\"d1.title\""),
        ONE(1, dvmovie_detail_original_title, null_text, "\"d1.original\""),
        ONE(1, dvmovie_detail_tagline, null_text, "\"d1.tagline\""),
        ONE(1, dvmovie_detail_plot, null_text, "\"d1.plot\""),
        ONE(1, dvmovie_detail_poster_url, null_text, "\"d1.poster\""),
        ONE(1, dvmovie_detail_picture_url, null_text, "\"d1.picture\""),
        ONE(1, dvmovie_detail_title_type, null_text, "\"d1.type\""),
        ONE(1, dvmovie_detail_genres, null_text, "\"d1.genres\""),
        ONE(1, dvmovie_detail_directors, null_text, "\"d1.directors\""),
        ONE(1, dvmovie_detail_trailer_url, null_text, "\"d1.trailer\""),
        ONE(1, dvmovie_detail_extension1, null_text, "\"d1.ext1\""),
        ONE(1, dvmovie_detail_id, "0", "201"),
        ONE(1, dvmovie_detail_start_year, "-1", "1981"),
        ONE(1, dvmovie_detail_end_year, "-1", "1986"),
        ONE(1, dvmovie_detail_runtime, "-1", "61"),
        ONE(1, dvmovie_detail_is_tv, "-1", "1"),
        ONE(1, dvmovie_detail_imdb_rating, nan_text, show(7.5)),
        ONE(1, dvmovie_detail_cast_count, "0", "2"),
        TWO(1, dvmovie_detail_cast_name, null_text, "\"d1.1.cname\""),
        TWO(1, dvmovie_detail_cast_id, null_text, "\"d1.1.cid\""),
        TWO(1, dvmovie_detail_cast_poster, null_text, "\"d1.1.cposter\""),
        TWO(1, dvmovie_detail_cast_role, null_text, "\"d1.1.crole\""),
        TWO(1, dvmovie_detail_cast_birthday, null_text, "\"d1.1.cbirth\""),
        ONE(1, dvmovie_detail_picture_count, "0", "2"),
        TWO(1, dvmovie_detail_picture_item_url, null_text, "\"d1.1.purl\""),
        TWO(1, dvmovie_detail_picture_item_lang, null_text, "\"d1.1.plang\""),
        TWO(1, dvmovie_detail_picture_item_w, "0", "641"),
        TWO(1, dvmovie_detail_picture_item_h, "0", "481"),
        ONE(1, dvmovie_detail_provider_count, "0", "2"),
        TWO(1, dvmovie_detail_provider_name, null_text, "\"d1.1.pname\""),
        TWO(1, dvmovie_detail_provider_country, null_text, "\"d1.1.pcountry\""),
        TWO(1, dvmovie_detail_provider_type, null_text, "\"d1.1.ptype\""),
        TWO(1, dvmovie_detail_provider_logo, null_text, "\"d1.1.plogo\""),
        ONE(1, dvmovie_detail_video_count, "0", "2"),
        TWO(1, dvmovie_detail_video_name, null_text, "\"d1.1.vname\""),
        TWO(1, dvmovie_detail_video_key, null_text, "\"d1.1.vkey\""),
        TWO(1, dvmovie_detail_video_site, null_text, "\"d1.1.vsite\""),
        TWO(1, dvmovie_detail_video_type, null_text, "\"d1.1.vtype\""),
        ONE(1, dvmovie_detail_related_count, "0", "2"),
        TWO(1, dvmovie_detail_related_id, null_text, "\"d1.rel1\""),

        ONE(2, dvmovie_trans_imdb_id, null_text, "\"tt3001\""),
        ONE(2, dvmovie_trans_items_count, "0", "2"),
        TWO(2, dvmovie_trans_item_title, null_text, "\"t1.1.title\""),
        TWO(2, dvmovie_trans_item_plot, null_text, "\"t1.1.plot\""),
        TWO(2, dvmovie_trans_item_tagline, null_text, "\"t1.1.tagline\""),
        TWO(2, dvmovie_trans_item_lang, null_text, "\"t1.1.lang\""),
        TWO(2, dvmovie_trans_item_region, null_text, "\"t1.1.region\""),
    };
    return table;
}

#undef ONE
#undef TWO

class Results : public dvt::LibraryTest {
protected:
    // Two records in each list; record 1 is the one the table describes. The
    // samples are built up front, so that filling allocates only list blocks.
    void SetUp() override {
        LibraryTest::SetUp();
        for (int n = 0; n < 2; ++n) {
            basics.push_back(store.basic(n));
            details.push_back(store.detail(n));
            sets.push_back(store.trans(n));
        }
    }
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
    ASSERT_EQ(accessors().size() + 3, 68u) << "the table leaves an accessor out";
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
    auto check_all = [](const char *when, const std::vector<std::pair<int32_t, int32_t>> &at,
                        int list_filter) {
        for (const Accessor &a : accessors()) {
            if (list_filter >= 0 && a.list != list_filter) continue;
            for (auto [i, j] : at) {
                if (!a.takes_j && j != 0) continue;
                EXPECT_EQ(a.read(i, j), a.none) << a.name << " (" << i << ", " << j << ") " << when;
            }
        }
    };
    check_all("empty lists", {{0, 0}, {1, 1}, {-1, 0}}, -1);
    fill();
    check_all("filled", {{-1, 0}, {2, 0}, {INT32_MIN, 0}, {INT32_MAX, 0}}, -1);
    // Entry indexes are checked against the record's own count.
    for (const Accessor &a : accessors()) {
        if (!a.takes_j) continue;
        for (int32_t j : {-1, INT32_MIN, 2, 3, INT32_MAX}) {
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
    g_dv.basics_count = 1;
    g_dv.details_count = 1;
    g_dv.translations_count = 1;
    for (const Accessor &a : accessors()) EXPECT_EQ(a.read(0, 0), a.none) << a.name;
    g_dv.basics_count = g_dv.details_count = g_dv.translations_count = 0;
}

TEST_F(Results, CountsAreTheLow32Bits) {
    g_dv.basics_count = (uint64_t{1} << 32) + 2;
    g_dv.details_count = uint64_t{0xFFFFFFFF};
    g_dv.translations_count = uint64_t{1} << 32;
    EXPECT_EQ(dvmovie_basic_count(), 2);
    EXPECT_EQ(dvmovie_detail_count(), -1);
    EXPECT_EQ(dvmovie_trans_count(), 0);
    g_dv.basics_count = g_dv.details_count = g_dv.translations_count = 0;

    fill();
    dv_basic &b = g_dv.basics[0];
    uint64_t kept = b.genres_count;
    b.genres_count = (uint64_t{1} << 32) + kept;
    EXPECT_EQ(dvmovie_basic_genres_count(0), static_cast<int32_t>(kept));
    b.genres_count = kept;
}

TEST_F(Results, ClearReleasesEverythingAndLeavesTheRest) {
    dv_basic cached = store.basic(7);
    dv_cache_put_basic(&cached);
    dv_set_err("kept");
    g_dv.last_http_code = 404;
    g_dv.header_count = 2;
    {
        dvt::alloc::Armed track(0);
        fill();
        dv_clear_results();
    }
    EXPECT_EQ(dvt::alloc::live(), 0) << "records left behind";
    EXPECT_EQ(g_dv.basics, nullptr);
    EXPECT_EQ(g_dv.details, nullptr);
    EXPECT_EQ(g_dv.translations, nullptr);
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
    dvmovie_cache_set_ttl(100, -3);
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(2);
    {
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

    size_t before = be.requests.size();
    EXPECT_EQ(dvmovie_is_movie("tt1", nullptr), 7);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_EQ(be.requests.size(), before);

    // Usable again once a backend is installed.
    be.install();
    int32_t movie = 0;
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), 0);
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(g_dv.ttl_basic, 100);
    dvmovie_shutdown();
    dvmovie_shutdown();  // twice is harmless
    EXPECT_EQ(g_dv.io_installed, 0);
}

}  // namespace
