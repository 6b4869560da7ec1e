// Single-title fetches: URLs, the cache answer, the first record only, every
// failure, and reading the result as an application does.
#include "accessor_reads.h"
#include "alloc_inject.h"
#include "json_doc.h"
#include "parse_util.h"
#include "test_backend.h"
#include "title_texts.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using dvt::Answer;
using dvt::TestBackend;

// Runs the two single-title fetches against a scripted backend and checks the requests sent, the
// records left in the result lists and the state of the cache. SetUp routes each call to one of
// the two documents below, and a test overrides a route for the next request by queuing an answer
// with then(). A cache hit sends no request, so tests that need a second request clear the cache
// or queue an answer under another identifier. Later tests look straight into g_dv to compare list
// and cache records, and the last one repeats fetches while allocations fail one by one.
const char *const shawshank_basic = R"({
  "imDbId": "tt0111161", "title": "The Shawshank Redemption", "tagLine": "Hope holds.",
  "plot": "Two men share years behind walls.", "posterUrl": "N/A",
  "pictureUrl": "https://img.example/p.jpg", "id": 42, "year": 1994, "duration": 142,
  "isTVShow": false, "directors": ["Frank Darabont"], "genres": "Drama, Crime",
  "ratings": {"imDb": 9.3, "metacritic": 80}
})";

// Shapes differ from the basic document on purpose of coverage: genres is an array here and a
// comma text there, and the placeholder is "n/a" in lower case. There is no endYear and the second
// cast entry has no idOrName, so the reads below can check what absent members give.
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
    // A null language and an empty one both become en-US. The third row shows the escaping of both
    // parameters: the space becomes %20, "&" becomes %26, "/" becomes %2F and "+" becomes %2B, so
    // no character of an argument can split the query.
    const struct {
        const char *id, *lang, *url;
    } cases[] = {
        {"tt0111161", nullptr, "http://svc/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US"},
        {"tt0111161", "", "http://svc/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US"},
        {"tt 1&x", "pt BR/+", "http://svc/api/AAA/GetMovieBasic?imdbId=tt%201%26x&language=pt%20BR%2F%2B"},
    };
    for (const auto &c : cases) {
        // The first two rows share an identifier and the language is not part of the cache key.
        // Without this call the second row would be answered from the cache and no request would
        // be recorded.
        dvmovie_cache_clear();
        be.requests.clear();
        EXPECT_EQ(dvmovie_get_basic(c.id, c.lang), DVMOVIE_OK);
        ASSERT_EQ(be.requests.size(), 1u);
        EXPECT_EQ(be.requests[0].method, "GET");
        EXPECT_EQ(be.requests[0].url, c.url);
    }
    // Detail fetches add the language in the same way, and the sections argument does not appear
    // in the URL.
    dvmovie_cache_clear();
    be.requests.clear();
    EXPECT_EQ(dvmovie_get_detail("tt0111161", "de", 0), DVMOVIE_OK);
    ASSERT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(be.requests[0].url, "http://svc/api/AAA/GetMovieDetail?imdbId=tt0111161&language=de");
}

// An application fetches a title and reads every field through the accessors,
// then checks the JSON export says the same.
TEST_F(Single, BasicReadAsAnApplicationWould) {
    ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_last_error(), "");
    EXPECT_EQ(dvmovie_last_http_code(), 200);
    EXPECT_EQ(be.free_calls, 1) << "the body went back through the backend's free";
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_EQ(dvmovie_detail_count(), 0);
    EXPECT_EQ(dvmovie_trans_count(), 0);
    // The texts are identifier, title, tag line, plot, poster and picture. The fifth is empty
    // because the document's poster is "N/A", which is read as no text.
    dvt::expect_basic_title(0, {"tt0111161", "The Shawshank Redemption", "Hope holds.",
                                "Two men share years behind walls.", "",
                                "https://img.example/p.jpg"});
    // A pair checks a single value and a triple checks the entry at an index. The text "Drama,
    // Crime" is split into two entries without the space after the comma. The ratings object
    // becomes a list in document order, so member "imDb" is entry 0, and the integer 80 reads as
    // 80.0.
    dvt::expect_reads(0, {
        {dvmovie_basic_id, 42}, {dvmovie_basic_year, 1994}, {dvmovie_basic_duration, 142},
        {dvmovie_basic_is_tv, 0},
        {dvmovie_basic_directors_count, 1}, {dvmovie_basic_director, 0, "Frank Darabont"},
        {dvmovie_basic_genres_count, 2},
        {dvmovie_basic_genre, 0, "Drama"}, {dvmovie_basic_genre, 1, "Crime"},
        {dvmovie_basic_ratings_count, 2},
        {dvmovie_basic_rating_source, 0, "imDb"}, {dvmovie_basic_rating_value, 0, 9.3},
        {dvmovie_basic_rating_source, 1, "metacritic"}, {dvmovie_basic_rating_value, 1, 80.0},
    });

    // The export is parsed again instead of compared as text, so the check does not depend on
    // member order or spacing. Ratings come out as an object keyed by source, as they came in.
    const std::string json = dvt::take_text(dvmovie_basic_to_json(0));
    dvt::JsonDoc doc(json);
    ASSERT_TRUE(doc.is_object()) << json;
    EXPECT_STREQ(yyjson_get_str(doc["imDbId"]), "tt0111161");
    EXPECT_STREQ(yyjson_get_str(doc["title"]), "The Shawshank Redemption");
    EXPECT_EQ(yyjson_get_sint(doc["year"]), 1994);
    EXPECT_TRUE(yyjson_is_false(doc["isTVShow"]));
    EXPECT_EQ(yyjson_arr_size(doc["genres"]), 2u);
    EXPECT_DOUBLE_EQ(yyjson_get_num(yyjson_obj_get(doc["ratings"], "imDb")), 9.3);
}

TEST_F(Single, DetailReadAsAnApplicationWould) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_detail_count(), 1);
    EXPECT_EQ(dvmovie_basic_count(), 0);
    // The last text is empty because "n/a" counts as a placeholder in lower case too.
    dvt::expect_detail_title(0, {"tt0111161", "The Shawshank Redemption", "Hope holds.",
                                 "Two men.", "https://img.example/a.jpg", ""});
    // In a detail record the genres array is joined into one text with ", ", where the basic
    // record keeps separate entries. The absent endYear reads as -1, and the second cast entry's
    // absent identifier reads as null, not as an empty text.
    dvt::expect_reads(0, {
        {dvmovie_detail_original_title, "Shawshank"},
        {dvmovie_detail_title_type, "movie"},
        {dvmovie_detail_genres, "Drama, Crime"},
        {dvmovie_detail_directors, "Frank Darabont"},
        {dvmovie_detail_trailer_url, "https://v.example/t"},
        {dvmovie_detail_extension1, "x"},
        {dvmovie_detail_id, 42}, {dvmovie_detail_start_year, 1994}, {dvmovie_detail_end_year, -1},
        {dvmovie_detail_runtime, 142}, {dvmovie_detail_is_tv, 0}, {dvmovie_detail_imdb_rating, 9.3},
        {dvmovie_detail_cast_count, 2},
        {dvmovie_detail_cast_name, 0, "Tim Robbins"}, {dvmovie_detail_cast_id, 0, "nm1"},
        {dvmovie_detail_cast_poster, 0, "p1"}, {dvmovie_detail_cast_role, 0, "Andy"},
        {dvmovie_detail_cast_birthday, 0, "1958-10-16"}, {dvmovie_detail_cast_id, 1, nullptr},
        {dvmovie_detail_picture_count, 1},
        {dvmovie_detail_picture_item_url, 0, "https://img.example/1.jpg"},
        {dvmovie_detail_picture_item_lang, 0, "en"},
        {dvmovie_detail_picture_item_w, 0, 1920}, {dvmovie_detail_picture_item_h, 0, 1080},
        {dvmovie_detail_provider_count, 1},
        {dvmovie_detail_provider_name, 0, "Streamer"}, {dvmovie_detail_provider_country, 0, "US"},
        {dvmovie_detail_provider_type, 0, "flatrate"},
        {dvmovie_detail_provider_logo, 0, "https://logo.example/s.png"},
        {dvmovie_detail_video_count, 1},
        {dvmovie_detail_video_name, 0, "Trailer"}, {dvmovie_detail_video_key, 0, "k1"},
        {dvmovie_detail_video_site, 0, "Tube"}, {dvmovie_detail_video_type, 0, "Trailer"},
        {dvmovie_detail_related_count, 2}, {dvmovie_detail_related_id, 1, "tt0468569"},
    });

    // The export keeps the joined genres text and writes the unknown end year as -1 instead of
    // leaving it out. It also carries entry counts, here 2 casts and 2 related titles.
    const std::string json = dvt::take_text(dvmovie_detail_to_json(0));
    dvt::JsonDoc doc(json);
    ASSERT_TRUE(doc.is_object()) << json;
    EXPECT_STREQ(yyjson_get_str(doc["genres"]), "Drama, Crime");
    EXPECT_EQ(yyjson_get_sint(doc["endYear"]), -1);
    EXPECT_DOUBLE_EQ(yyjson_get_num(doc["imDbRating"]), 9.3);
    EXPECT_EQ(yyjson_get_uint(doc["nCasts"]), 2u);
    EXPECT_EQ(yyjson_get_uint(doc["nRelated"]), 2u);
}

TEST_F(Single, RepeatIsAnsweredFromTheCache) {
    // The queued answer goes ahead of the route for one request only. It carries a header so that
    // the test can tell whether a later cache hit wipes the header table.
    Answer with_header = Answer::ok(shawshank_basic);
    with_header.headers = {{"ETag", "v1"}};
    be.then(with_header);
    ASSERT_EQ(dvmovie_get_basic("tt0111161", "en-US"), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_get_basic("tt0111161", "fr-FR"), DVMOVIE_OK)
        << "the language is not part of the key";
    EXPECT_EQ(be.requests.size(), 1u);
    // A hit resets the status but leaves the headers, so the two can describe different calls. The
    // header is stored as "ETag" and found as "etag", since the lookup ignores case.
    EXPECT_EQ(dvmovie_last_http_code(), 0) << "no request was made";
    EXPECT_STREQ(dvmovie_last_response_header("etag"), "v1") << "the last request's headers stay";
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_STREQ(dvmovie_basic_title(0), "The Shawshank Redemption");
}

TEST_F(Single, NarrowDetailIsCachedAsFetched) {
    // The record is cached with pictures only, and the cache does not note that sections are
    // lacking. A caller who later needs the full record has to drop the entry first, as the next
    // fetch shows.
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, DV_DETAIL_PICTURES), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_detail_cast_count(0), 0);
    EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK);
    EXPECT_EQ(be.requests.size(), 1u) << "answered from the cache";
    EXPECT_EQ(dvmovie_detail_cast_count(0), 0) << "only the sections of the first fetch";
    EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    // A cached record answers a narrower request with only the sections asked for.
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, DV_DETAIL_CAST), DVMOVIE_OK);
    // The cached record holds pictures and the request asks for cast, so the answer has neither
    // section and is still a success.
    EXPECT_EQ(dvmovie_detail_picture_count(0), 0);
}

TEST_F(Single, SectionsZeroMeansAll) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK);
    const std::string all0 = dvt::take_text(dvmovie_detail_to_json(0));
    // Both fetches must be built from the backend's answer. Without the clear, the second would be
    // copied from the record the first one stored, and the comparison would say nothing about how
    // 0xffff is read.
    dvmovie_cache_clear();
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0xffff), DVMOVIE_OK);
    // Two exports that both yielded nothing would compare equal as well, so that case is ruled out
    // first.
    EXPECT_NE(all0, "<none>");
    EXPECT_EQ(all0, dvt::take_text(dvmovie_detail_to_json(0)));
}

// Lists the reader leaves as blocks without entries (directors [1, null],
// ratings {}, casts [7], pictures [1]) and a text cut at its NUL: the list
// holds what a deep copy of the reader's record would, those lists none; the
// cache holds a copy of its own, and a hit hands the list a copy of that.
TEST_F(Single, ListedRecordIsWhatACopyWouldHoldAndTheCacheHasItsOwn) {
    const char *basic = R"({"imDbId":"tt5","title":"cut\u0000here","tagLine":"",
                             "directors":[1,null],"genres":"","ratings":{}})";
    const char *detail = R"({"imDbId":"tt6","title":"T","casts":[7],"relatedIMDbIds":[null,"tt1"],
                              "pictures":[1],"watchProviders":[{"providerName":"P"}]})";
    // Providers are left out although the answer has one, so the test can see that a section not
    // asked for is not filled.
    const uint32_t sections = DV_DETAIL_CAST | DV_DETAIL_PICTURES;
    be.then(Answer::ok(basic));
    be.then(Answer::ok(detail));
    ASSERT_EQ(dvmovie_get_basic("tt5", nullptr), DVMOVIE_OK);
    // The same text is parsed a second time outside the fetch, which gives the reader's own record
    // as a reference. Its list blocks are present even where no entry was usable, which is the
    // difference the as_copied comparison allows for.
    dvt::Records<dv_basic> basic_read;
    ASSERT_EQ(dvt::parse(basic_read, basic), DVMOVIE_OK);
    ASSERT_TRUE(basic_read[0].directors && basic_read[0].ratings) << "the reader's blocks";
    ASSERT_EQ(g_dv.basics_count, 1u);
    dvt::expect_record(g_dv.basics[0], basic_read[0], dvt::as_copied);
    const dv_cache_entry *e = dv_cache_find("tt5");
    ASSERT_TRUE(e && e->basic);
    // Here both sides have already been through a copy, so the stricter settled_copy comparison
    // applies, where the line above compared a copy with raw reader output.
    dvt::expect_record(*e->basic, g_dv.basics[0], dvt::settled_copy);
    ASSERT_EQ(dvmovie_get_basic("tt5", nullptr), DVMOVIE_OK);
    dvt::expect_record(g_dv.basics[0], *e->basic, dvt::settled_copy);

    ASSERT_EQ(dvmovie_get_detail("tt6", nullptr, sections), DVMOVIE_OK);
    dvt::Records<dv_detail> detail_read;
    ASSERT_EQ(dvt::parse(detail_read, detail, 0, sections), DVMOVIE_OK);
    ASSERT_TRUE(detail_read[0].cast && detail_read[0].pictures) << "the reader's blocks";
    ASSERT_EQ(g_dv.details_count, 1u);
    dvt::expect_record(g_dv.details[0], detail_read[0], dvt::as_copied);
    EXPECT_EQ(g_dv.details[0].providers, nullptr) << "a section not asked for";
    e = dv_cache_find("tt6");
    ASSERT_TRUE(e && e->detail);
    dvt::expect_record(*e->detail, g_dv.details[0], dvt::settled_copy);
    // This is a hit that narrows: the cached record has cast and pictures and only cast is wanted.
    // Four fetches have run by now, and the two requests are those of the first fetch of each
    // identifier.
    ASSERT_EQ(dvmovie_get_detail("tt6", nullptr, DV_DETAIL_CAST), DVMOVIE_OK);
    EXPECT_EQ(be.requests.size(), 2u);
    dv_detail narrowed{};
    // The expected record is made with the library's own section copy from the cache entry. It
    // belongs to the test, which frees it below.
    ASSERT_EQ(dv_copy_detail(&narrowed, e->detail, DV_DETAIL_CAST), 0);
    dvt::expect_record(g_dv.details[0], narrowed, dvt::settled_copy);
    dv_free_detail(&narrowed);
}

TEST_F(Single, KeyIsThePassedTextButStoreUsesTheRecordsOwn) {
    // The lookup uses "TT0111161" as passed, while the record is stored under the "tt0111161" that
    // the answer contains. Keys are compared with case, so the second fetch misses again and sends
    // another request.
    ASSERT_EQ(dvmovie_get_basic("TT0111161", nullptr), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_cache_has("TT0111161", nullptr, nullptr), 0);
    EXPECT_EQ(dvmovie_cache_has("tt0111161", nullptr, nullptr), 1);
    ASSERT_EQ(dvmovie_get_basic("TT0111161", nullptr), DVMOVIE_OK);
    EXPECT_EQ(be.requests.size(), 2u) << "the passed text never hits";
}

TEST_F(Single, OnlyTheFirstRecordOfAnArrayIsKept) {
    // The null element is skipped and the first object becomes the result. The object after it is
    // dropped completely, neither listed nor cached.
    be.then(Answer::ok(R"([null, {"imDbId": "tt1", "title": "One"}, {"imDbId": "tt2"}])"));
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_STREQ(dvmovie_basic_title(0), "One");
    EXPECT_EQ(dvmovie_cache_has("tt2", nullptr, nullptr), 0);
    // A record without an identifier is exposed but not cached.
    be.then(Answer::ok(R"({"title": "Nameless"})"));
    ASSERT_EQ(dvmovie_get_basic("tt9", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_title(0), "Nameless");
    // The one entry is tt1 from the first half of the test; the nameless record added none, since
    // there is no identifier to store it under.
    EXPECT_EQ(g_dv.cache_count, 1u);
}

TEST_F(Single, FailureTable) {
    // The status is tested before the body, so an empty body with 500 is still an HTTP error.
    // Answer{} has no body at all and gives "empty body", while ok("") has one of length zero,
    // which reaches the parser and fails there. The last three rows parse well but contain no
    // record, so they give the empty code without a message.
    const dvt::AnswerCase cases[] = {
        {Answer::ok(shawshank_basic, 404), DVMOVIE_EHTTP, "HTTP 404"},
        {Answer::ok("", 500), DVMOVIE_EHTTP, "HTTP 500"},
        {Answer::transport(std::string("reset")), DVMOVIE_ETRANSPORT, "transport: reset"},
        {Answer{}, DVMOVIE_EEMPTY, "empty body"},
        {Answer::ok(""), DVMOVIE_EBADANSWER, "yyjson parse failed"},
        {Answer::ok("{\"a\":1} x"), DVMOVIE_EBADANSWER, "yyjson parse failed"},
        {Answer::ok("\"tt1\""), DVMOVIE_EBADANSWER, "unexpected JSON root type"},
        {Answer::ok("null"), DVMOVIE_EEMPTY, ""},
        {Answer::ok("[]"), DVMOVIE_EEMPTY, ""},
        {Answer::ok("{}"), DVMOVIE_EEMPTY, ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);  // fills the lists
        // The lists now hold a title and the cache holds nothing. The next fetch must therefore go
        // to the backend, and a zero cache count afterwards shows that the failure stored nothing.
        dvmovie_cache_clear();
        // It is queued only after the filling fetch, which would otherwise consume it.
        be.then(c.answer);
        int calls = be.free_calls;
        EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), c.code) << c.message;
        EXPECT_STREQ(dvmovie_last_error(), c.message);
        EXPECT_EQ(dvmovie_basic_count(), 0) << c.message;
        EXPECT_EQ(g_dv.cache_count, 0u) << c.message;
        if (c.code == DVMOVIE_ETRANSPORT || c.code == DVMOVIE_EHTTP) {
            // A transport failure hands one thing back through the backend's free, its error text,
            // hence one more call. An HTTP failure hands back nothing that way.
            EXPECT_EQ(be.free_calls, calls + (c.code == DVMOVIE_ETRANSPORT ? 1 : 0))
                << "a failed request's body is released with free(), not the backend's";
        }
    }
}

TEST_F(Single, RefusedCallsStillEmptyTheLists) {
    // The list is filled first so that the refusal has something to empty. A refused basic call
    // clears the detail list as well, so results of an earlier call do not survive a failed one.
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_get_basic(nullptr, nullptr), DVMOVIE_EARG);
    EXPECT_STREQ(dvmovie_last_error(), "imdb_id required");
    EXPECT_EQ(dvmovie_detail_count(), 0);
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_get_detail("", nullptr, 0), DVMOVIE_EARG);
    EXPECT_EQ(dvmovie_detail_count(), 0);
    dvmovie_set_io(nullptr);
    EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ENOBACKEND)
        << "checked before the cache";
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
}

TEST_F(Single, AccessorTextsSurviveIsMovieAndCacheCalls) {
    be.on("IsMovie", Answer::ok("true"));
    ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
    // The pointer itself is kept, not a copy of the text, because the test is about how long it
    // stays valid.
    const char *title = dvmovie_basic_title(0);
    EXPECT_EQ(dvmovie_is_movie("tt0111161", nullptr), DVMOVIE_OK);
    dvmovie_cache_invalidate("tt0111161");
    EXPECT_EQ(dvmovie_basic_count(), 1);
    // Equal addresses show that the listed record was not rebuilt. Dropping the cache entry cannot
    // touch it, because the list owns a separate copy.
    EXPECT_EQ(dvmovie_basic_title(0), title);
    EXPECT_STREQ(title, "The Shawshank Redemption");
}

// Every allocation of a fetch fails in turn: the code is 8 where memory ran
// out (0 where only a text copy failed, which is not reported), the lists and
// the cache stay consistent, and nothing is left behind.
void torture(TestBackend &be, bool warm_cache, bool detail) {
    long points = dvt::alloc::each_failure([&](long k) {
        // Each round begins from an emptied library, so nothing cached or listed in the previous
        // round changes which allocation is number k. The backend is installed again after the
        // shutdown.
        dvmovie_shutdown();
        be.install();
        // The warming fetch runs before the injector is armed, so its allocations do not fail, and
        // the armed fetch then takes the hit path.
        if (warm_cache) {
            ASSERT_EQ(detail ? dvmovie_get_detail("tt0111161", nullptr, 0)
                             : dvmovie_get_basic("tt0111161", nullptr),
                      DVMOVIE_OK);
        }
        int32_t rc;
        {
            // Only the fetch runs while armed. The guard ends with this block, so the checks and
            // the exports below get their memory.
            dvt::alloc::Armed armed(k);
            rc = detail ? dvmovie_get_detail("tt0111161", nullptr, 0)
                        : dvmovie_get_basic("tt0111161", nullptr);
        }
        int32_t count = detail ? dvmovie_detail_count() : dvmovie_basic_count();
        if (!dvt::alloc::tripped()) {
            EXPECT_EQ(rc, DVMOVIE_OK);
        } else if (rc == DVMOVIE_EBADANSWER) {
            // Memory running out inside the root object's reader is reported
            // as the object being unreadable.
            EXPECT_STREQ(dvmovie_last_error(),
                         detail ? "detail object parse failed" : "basic object parse failed")
                << k;
        } else {
            // Success is allowed although an allocation failed, because a lost text copy leaves a
            // usable record.
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << "k=" << k << " rc=" << rc;
            if (rc == DVMOVIE_ENOMEM) {
                EXPECT_STREQ(dvmovie_last_error(), "") << k;
            }
        }
        // A fetch either lists one whole record or none; no half-built record may be counted after
        // an error.
        EXPECT_EQ(count, rc == DVMOVIE_OK ? 1 : 0) << k;
        EXPECT_LE(g_dv.basics_count, g_dv.basics_cap);
        EXPECT_LE(g_dv.details_count, g_dv.details_cap);
        // Whatever is there can still be read and exported.
        char *json = detail ? dvmovie_detail_to_json(0) : dvmovie_basic_to_json(0);
        EXPECT_EQ(json != nullptr, count == 1) << k;
        // The export is plain malloc memory owned by the caller, and free accepts the null that an
        // empty list gives.
        std::free(json);
        // The lists and the cache own live blocks until the shutdown, so the leak count means
        // something only after it.
        dvmovie_shutdown();
        EXPECT_EQ(dvt::alloc::live(), 0) << "leak after failing allocation " << k;
    });
    // A small number would mean that the injector hardly reached the fetch and the rounds proved
    // little.
    EXPECT_GT(points, 10);
}

TEST_F(Single, OutOfMemoryOnMissAndHit) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // The four combinations matter because a miss parses an answer and stores a copy, while a hit
    // only copies out of the cache.
    for (bool detail : {false, true})
        for (bool warm : {false, true}) {
            SCOPED_TRACE(std::string(detail ? "detail" : "basic") + (warm ? " hit" : " miss"));
            torture(be, warm, detail);
        }
}

}  // namespace
