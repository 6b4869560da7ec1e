// Single-title fetches: URLs, the cache answer, the first record only, every
// failure, and reading the result as an application does.
#include "alloc_inject.h"
#include "test_backend.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using dvt::Answer;
using dvt::TestBackend;

const char *const shawshank_basic = R"({
  "imDbId": "tt0111161", "title": "The Shawshank Redemption", "tagLine": "Hope holds.",
  "plot": "Two men share years behind walls.", "posterUrl": "N/A",
  "pictureUrl": "https://img.example/p.jpg", "id": 42, "year": 1994, "duration": 142,
  "isTVShow": false, "directors": ["Frank Darabont"], "genres": "Drama, Crime",
  "ratings": {"imDb": 9.3, "metacritic": 80}
})";

const char *const shawshank_detail = R"({
  "imDbId": "tt0111161", "title": "The Shawshank Redemption", "originalTitle": "Shawshank",
  "tagLine": "Hope holds.", "plot": "Two men.", "posterUrl": "https://img.example/a.jpg",
  "pictureUrl": "n/a", "titleType": "movie", "genres": ["Drama", "Crime"],
  "directors": ["Frank Darabont"], "trailerUrl": "https://v.example/t", "extension1": "x",
  "logoBase64": "AAAA", "id": 42, "startYear": 1994, "runtimeMinutes": 142,
  "isTVShow": false, "imDbRating": 9.3,
  "casts": [{"name": "Tim Robbins", "idOrName": "nm1", "poster": "p1",
             "characterOrRole": "Andy", "birthday": "1958-10-16"},
            {"name": "Morgan Freeman", "characterOrRole": "Red"}],
  "relatedIMDbIds": ["tt0068646", "tt0468569"],
  "pictures": [{"language": "en", "url": "https://img.example/1.jpg", "width": 1920,
                "height": 1080}],
  "watchProviders": [{"countryCode": "US", "providerId": "8", "providerName": "Streamer",
                      "myProperty": "https://logo.example/s.png", "watchType": "flatrate",
                      "displayPriority": 3}],
  "videos": [{"id": "v1", "key": "k1", "name": "Trailer", "site": "Tube", "type": "Trailer",
              "iso_639_1": "en", "iso_3166_1": "US", "size": 1080}]
})";

class Single : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        be.on("GetMovieBasic?", Answer::ok(shawshank_basic));
        be.on("GetMovieDetail?", Answer::ok(shawshank_detail));
        be.install();
        dvmovie_set_host("http://svc");
    }
    TestBackend be;
};

TEST_F(Single, UrlsAndLanguage) {
    const struct {
        const char *id, *lang, *url;
    } cases[] = {
        {"tt0111161", nullptr, "http://svc/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US"},
        {"tt0111161", "", "http://svc/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US"},
        {"tt 1&x", "pt BR/+", "http://svc/api/AAA/GetMovieBasic?imdbId=tt%201%26x&language=pt%20BR%2F%2B"},
    };
    for (const auto &c : cases) {
        dvmovie_cache_clear();
        be.requests.clear();
        EXPECT_EQ(dvmovie_get_basic(c.id, c.lang), 0);
        ASSERT_EQ(be.requests.size(), 1u);
        EXPECT_EQ(be.requests[0].method, "GET");
        EXPECT_EQ(be.requests[0].url, c.url);
    }
    dvmovie_cache_clear();
    be.requests.clear();
    EXPECT_EQ(dvmovie_get_detail("tt0111161", "de", 0), 0);
    ASSERT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(be.requests[0].url, "http://svc/api/AAA/GetMovieDetail?imdbId=tt0111161&language=de");
}

// An application fetches a title and reads every field through the accessors,
// then checks the JSON export says the same.
TEST_F(Single, BasicReadAsAnApplicationWould) {
    ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), 0);
    EXPECT_STREQ(dvmovie_last_error(), "");
    EXPECT_EQ(dvmovie_last_http_code(), 200);
    EXPECT_EQ(be.free_calls, 1) << "the body went back through the backend's free";
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_EQ(dvmovie_detail_count(), 0);
    EXPECT_EQ(dvmovie_trans_count(), 0);
    EXPECT_STREQ(dvmovie_basic_imdb_id(0), "tt0111161");
    EXPECT_STREQ(dvmovie_basic_title(0), "The Shawshank Redemption");
    EXPECT_STREQ(dvmovie_basic_tagline(0), "Hope holds.");
    EXPECT_STREQ(dvmovie_basic_plot(0), "Two men share years behind walls.");
    EXPECT_STREQ(dvmovie_basic_poster_url(0), "");
    EXPECT_STREQ(dvmovie_basic_picture_url(0), "https://img.example/p.jpg");
    EXPECT_EQ(dvmovie_basic_id(0), 42);
    EXPECT_EQ(dvmovie_basic_year(0), 1994);
    EXPECT_EQ(dvmovie_basic_duration(0), 142);
    EXPECT_EQ(dvmovie_basic_is_tv(0), 0);
    ASSERT_EQ(dvmovie_basic_directors_count(0), 1);
    EXPECT_STREQ(dvmovie_basic_director(0, 0), "Frank Darabont");
    ASSERT_EQ(dvmovie_basic_genres_count(0), 2);
    EXPECT_STREQ(dvmovie_basic_genre(0, 0), "Drama");
    EXPECT_STREQ(dvmovie_basic_genre(0, 1), "Crime");
    ASSERT_EQ(dvmovie_basic_ratings_count(0), 2);
    EXPECT_STREQ(dvmovie_basic_rating_source(0, 0), "imDb");
    EXPECT_DOUBLE_EQ(dvmovie_basic_rating_value(0, 0), 9.3);
    EXPECT_STREQ(dvmovie_basic_rating_source(0, 1), "metacritic");
    EXPECT_DOUBLE_EQ(dvmovie_basic_rating_value(0, 1), 80.0);

    char *json = dvmovie_basic_to_json(0);
    ASSERT_NE(json, nullptr);
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    ASSERT_NE(doc, nullptr) << json;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "imDbId")), "tt0111161");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "title")), "The Shawshank Redemption");
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "year")), 1994);
    EXPECT_TRUE(yyjson_is_false(yyjson_obj_get(root, "isTVShow")));
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(root, "genres")), 2u);
    EXPECT_DOUBLE_EQ(yyjson_get_num(yyjson_obj_get(yyjson_obj_get(root, "ratings"), "imDb")), 9.3);
    yyjson_doc_free(doc);
    std::free(json);
}

TEST_F(Single, DetailReadAsAnApplicationWould) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), 0);
    ASSERT_EQ(dvmovie_detail_count(), 1);
    EXPECT_EQ(dvmovie_basic_count(), 0);
    EXPECT_STREQ(dvmovie_detail_imdb_id(0), "tt0111161");
    EXPECT_STREQ(dvmovie_detail_title(0), "The Shawshank Redemption");
    EXPECT_STREQ(dvmovie_detail_original_title(0), "Shawshank");
    EXPECT_STREQ(dvmovie_detail_tagline(0), "Hope holds.");
    EXPECT_STREQ(dvmovie_detail_plot(0), "Two men.");
    EXPECT_STREQ(dvmovie_detail_poster_url(0), "https://img.example/a.jpg");
    EXPECT_STREQ(dvmovie_detail_picture_url(0), "");
    EXPECT_STREQ(dvmovie_detail_title_type(0), "movie");
    EXPECT_STREQ(dvmovie_detail_genres(0), "Drama, Crime");
    EXPECT_STREQ(dvmovie_detail_directors(0), "Frank Darabont");
    EXPECT_STREQ(dvmovie_detail_trailer_url(0), "https://v.example/t");
    EXPECT_STREQ(dvmovie_detail_extension1(0), "x");
    EXPECT_EQ(dvmovie_detail_id(0), 42);
    EXPECT_EQ(dvmovie_detail_start_year(0), 1994);
    EXPECT_EQ(dvmovie_detail_end_year(0), -1);
    EXPECT_EQ(dvmovie_detail_runtime(0), 142);
    EXPECT_EQ(dvmovie_detail_is_tv(0), 0);
    EXPECT_DOUBLE_EQ(dvmovie_detail_imdb_rating(0), 9.3);
    ASSERT_EQ(dvmovie_detail_cast_count(0), 2);
    EXPECT_STREQ(dvmovie_detail_cast_name(0, 0), "Tim Robbins");
    EXPECT_STREQ(dvmovie_detail_cast_id(0, 0), "nm1");
    EXPECT_STREQ(dvmovie_detail_cast_poster(0, 0), "p1");
    EXPECT_STREQ(dvmovie_detail_cast_role(0, 0), "Andy");
    EXPECT_STREQ(dvmovie_detail_cast_birthday(0, 0), "1958-10-16");
    EXPECT_EQ(dvmovie_detail_cast_id(0, 1), nullptr);
    ASSERT_EQ(dvmovie_detail_picture_count(0), 1);
    EXPECT_STREQ(dvmovie_detail_picture_item_url(0, 0), "https://img.example/1.jpg");
    EXPECT_STREQ(dvmovie_detail_picture_item_lang(0, 0), "en");
    EXPECT_EQ(dvmovie_detail_picture_item_w(0, 0), 1920);
    EXPECT_EQ(dvmovie_detail_picture_item_h(0, 0), 1080);
    ASSERT_EQ(dvmovie_detail_provider_count(0), 1);
    EXPECT_STREQ(dvmovie_detail_provider_name(0, 0), "Streamer");
    EXPECT_STREQ(dvmovie_detail_provider_country(0, 0), "US");
    EXPECT_STREQ(dvmovie_detail_provider_type(0, 0), "flatrate");
    EXPECT_STREQ(dvmovie_detail_provider_logo(0, 0), "https://logo.example/s.png");
    ASSERT_EQ(dvmovie_detail_video_count(0), 1);
    EXPECT_STREQ(dvmovie_detail_video_name(0, 0), "Trailer");
    EXPECT_STREQ(dvmovie_detail_video_key(0, 0), "k1");
    EXPECT_STREQ(dvmovie_detail_video_site(0, 0), "Tube");
    EXPECT_STREQ(dvmovie_detail_video_type(0, 0), "Trailer");
    ASSERT_EQ(dvmovie_detail_related_count(0), 2);
    EXPECT_STREQ(dvmovie_detail_related_id(0, 1), "tt0468569");

    char *json = dvmovie_detail_to_json(0);
    ASSERT_NE(json, nullptr);
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    ASSERT_NE(doc, nullptr) << json;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "genres")), "Drama, Crime");
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "endYear")), -1);
    EXPECT_DOUBLE_EQ(yyjson_get_num(yyjson_obj_get(root, "imDbRating")), 9.3);
    EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "nCasts")), 2u);
    EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "nRelated")), 2u);
    yyjson_doc_free(doc);
    std::free(json);
}

TEST_F(Single, RepeatIsAnsweredFromTheCache) {
    Answer with_header = Answer::ok(shawshank_basic);
    with_header.headers = {{"ETag", "v1"}};
    be.then(with_header);
    ASSERT_EQ(dvmovie_get_basic("tt0111161", "en-US"), 0);
    ASSERT_EQ(dvmovie_get_basic("tt0111161", "fr-FR"), 0) << "the language is not part of the key";
    EXPECT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(dvmovie_last_http_code(), 0) << "no request was made";
    EXPECT_STREQ(dvmovie_last_response_header("etag"), "v1") << "the last request's headers stay";
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_STREQ(dvmovie_basic_title(0), "The Shawshank Redemption");
}

TEST_F(Single, NarrowDetailIsCachedAsFetched) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, DV_DETAIL_PICTURES), 0);
    EXPECT_EQ(dvmovie_detail_cast_count(0), 0);
    EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), 0);
    EXPECT_EQ(be.requests.size(), 1u) << "answered from the cache";
    EXPECT_EQ(dvmovie_detail_cast_count(0), 0) << "only the sections of the first fetch";
    EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    // A cached record answers a narrower request with only the sections asked for.
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, DV_DETAIL_CAST), 0);
    EXPECT_EQ(dvmovie_detail_picture_count(0), 0);
}

TEST_F(Single, SectionsZeroMeansAll) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), 0);
    char *all0 = dvmovie_detail_to_json(0);
    dvmovie_cache_clear();
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0xffff), 0);
    char *allf = dvmovie_detail_to_json(0);
    ASSERT_NE(all0, nullptr);
    ASSERT_NE(allf, nullptr);
    EXPECT_STREQ(all0, allf);
    std::free(all0);
    std::free(allf);
}

TEST_F(Single, KeyIsThePassedTextButStoreUsesTheRecordsOwn) {
    ASSERT_EQ(dvmovie_get_basic("TT0111161", nullptr), 0);
    EXPECT_EQ(dvmovie_cache_has("TT0111161", nullptr, nullptr), 0);
    EXPECT_EQ(dvmovie_cache_has("tt0111161", nullptr, nullptr), 1);
    ASSERT_EQ(dvmovie_get_basic("TT0111161", nullptr), 0);
    EXPECT_EQ(be.requests.size(), 2u) << "the passed text never hits";
}

TEST_F(Single, OnlyTheFirstRecordOfAnArrayIsKept) {
    be.then(Answer::ok(R"([null, {"imDbId": "tt1", "title": "One"}, {"imDbId": "tt2"}])"));
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), 0);
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_STREQ(dvmovie_basic_title(0), "One");
    EXPECT_EQ(dvmovie_cache_has("tt2", nullptr, nullptr), 0);
    // A record without an identifier is exposed but not cached.
    be.then(Answer::ok(R"({"title": "Nameless"})"));
    ASSERT_EQ(dvmovie_get_basic("tt9", nullptr), 0);
    EXPECT_STREQ(dvmovie_basic_title(0), "Nameless");
    EXPECT_EQ(g_dv.cache_count, 1u);
}

TEST_F(Single, FailureTable) {
    Answer no_body;
    const struct {
        Answer answer;
        int32_t code;
        const char *message;
    } cases[] = {
        {Answer::ok(shawshank_basic, 404), 2, "HTTP 404"},
        {Answer::ok("", 500), 2, "HTTP 500"},
        {Answer::transport(std::string("reset")), 1, "transport: reset"},
        {no_body, 4, "empty body"},
        {Answer::ok(""), 3, "yyjson parse failed"},
        {Answer::ok("{\"a\":1} x"), 3, "yyjson parse failed"},
        {Answer::ok("\"tt1\""), 3, "unexpected JSON root type"},
        {Answer::ok("null"), 4, ""},
        {Answer::ok("[]"), 4, ""},
        {Answer::ok("{}"), 4, ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), 0);  // fills the lists
        dvmovie_cache_clear();
        be.then(c.answer);
        int calls = be.free_calls;
        EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), c.code) << c.message;
        EXPECT_STREQ(dvmovie_last_error(), c.message);
        EXPECT_EQ(dvmovie_basic_count(), 0) << c.message;
        EXPECT_EQ(g_dv.cache_count, 0u) << c.message;
        if (c.code == 1 || c.code == 2) {
            EXPECT_EQ(be.free_calls, calls + (c.code == 1 ? 1 : 0))
                << "a failed request's body is released with free(), not the backend's";
        }
    }
}

TEST_F(Single, RefusedCallsStillEmptyTheLists) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), 0);
    EXPECT_EQ(dvmovie_get_basic(nullptr, nullptr), 6);
    EXPECT_STREQ(dvmovie_last_error(), "imdb_id required");
    EXPECT_EQ(dvmovie_detail_count(), 0);
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), 0);
    EXPECT_EQ(dvmovie_get_detail("", nullptr, 0), 6);
    EXPECT_EQ(dvmovie_detail_count(), 0);
    dvmovie_set_io(nullptr);
    EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), 7) << "checked before the cache";
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
}

TEST_F(Single, AccessorTextsSurviveIsMovieAndCacheCalls) {
    be.on("IsMovie", Answer::ok("true"));
    ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), 0);
    const char *title = dvmovie_basic_title(0);
    EXPECT_EQ(dvmovie_is_movie("tt0111161", nullptr), 0);
    dvmovie_cache_invalidate("tt0111161");
    EXPECT_EQ(dvmovie_basic_count(), 1);
    EXPECT_EQ(dvmovie_basic_title(0), title);
    EXPECT_STREQ(title, "The Shawshank Redemption");
}

// Every allocation of a fetch fails in turn: the code is 8 where memory ran
// out (0 where only a text copy failed, which is not reported), the lists and
// the cache stay consistent, and nothing is left behind.
void torture(TestBackend &be, bool warm_cache, bool detail) {
    long points = dvt::alloc::each_failure([&](long k) {
        dvmovie_shutdown();
        be.install();
        if (warm_cache) {
            ASSERT_EQ(detail ? dvmovie_get_detail("tt0111161", nullptr, 0)
                             : dvmovie_get_basic("tt0111161", nullptr),
                      0);
        }
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = detail ? dvmovie_get_detail("tt0111161", nullptr, 0)
                        : dvmovie_get_basic("tt0111161", nullptr);
        }
        int32_t count = detail ? dvmovie_detail_count() : dvmovie_basic_count();
        if (!dvt::alloc::tripped()) {
            EXPECT_EQ(rc, 0);
        } else if (rc == 3) {
            // Memory running out inside the root object's reader is reported
            // as the object being unreadable.
            EXPECT_STREQ(dvmovie_last_error(),
                         detail ? "detail object parse failed" : "basic object parse failed")
                << k;
        } else {
            EXPECT_TRUE(rc == 0 || rc == 8) << "k=" << k << " rc=" << rc;
            if (rc == 8) {
                EXPECT_STREQ(dvmovie_last_error(), "") << k;
            }
        }
        EXPECT_EQ(count, rc == 0 ? 1 : 0) << k;
        EXPECT_LE(g_dv.basics_count, g_dv.basics_cap);
        EXPECT_LE(g_dv.details_count, g_dv.details_cap);
        // Whatever is there can still be read and exported.
        char *json = detail ? dvmovie_detail_to_json(0) : dvmovie_basic_to_json(0);
        EXPECT_EQ(json != nullptr, count == 1) << k;
        std::free(json);
        dvmovie_shutdown();
        EXPECT_EQ(dvt::alloc::live(), 0) << "leak after failing allocation " << k;
    });
    EXPECT_GT(points, 10);
}

TEST_F(Single, OutOfMemoryOnMissAndHit) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    for (bool detail : {false, true})
        for (bool warm : {false, true}) {
            SCOPED_TRACE(std::string(detail ? "detail" : "basic") + (warm ? " hit" : " miss"));
            torture(be, warm, detail);
        }
}

}  // namespace
