// Chained fetches: texts the library handed out (accessor results, the error
// text, header values, cache keys) passed straight back in. Every fetch
// empties the result lists before it starts, so each one must have read its
// arguments first; under AddressSanitizer and valgrind a late read shows as an
// invalid read, in a normal build as a request for the wrong title.
#include "test_backend.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvt::Answer;
using dvt::TestBackend;

std::string basic(const char *id) {
    return std::string(R"({"imDbId":")") + id + R"(","title":"Basic )" + id + R"(","genres":["Drama"]})";
}
std::string detail(const char *id, const char *related = "") {
    return std::string(R"({"imDbId":")") + id + R"(","title":"Detail )" + id +
           R"(","casts":[{"name":"Cast )" + id + R"("}],"relatedIMDbIds":[)" + related + "]}";
}
const std::string trans_answer = R"([{"imDbId":"tt1","items":[{"title":"Eins","iso_639_1":"de","iso_3166_1":"AT"}]},
                                     {"imDbId":"tt2","items":[{"title":"Zwei","iso_639_1":"de","iso_3166_1":"AT"}]}])";

class Chained : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        for (const char *id : {"tt1", "tt2"}) {
            be.on(std::string("GetMovieBasic?imdbId=") + id + "&", Answer::ok(basic(id)));
            be.on(std::string("GetMovieDetail?imdbId=") + id + "&", Answer::ok(detail(id)));
        }
        be.on("GetMovieDetail?imdbId=tt9&", Answer::ok(detail("tt9", R"("tt1","tt2")")));
        be.on("GetMovieBasics?", Answer::ok("[" + basic("tt1") + "," + basic("tt2") + "]"));
        be.on("GetMovieDetails?", Answer::ok("[" + detail("tt1") + "," + detail("tt2") + "]"));
        be.on("GetMovieTranslations?", Answer::ok(trans_answer));
        be.install();
        dvmovie_set_host("http://svc");
    }
    TestBackend be;
};

// Where the texts come from: each family leaves two ids (tt1, tt2) and one
// more text in the lists, all read through the accessors.
struct Source {
    const char *name;
    std::function<void()> fill;
    std::function<const char *(int)> id;
    std::function<const char *()> other;
    const char *other_value;
};

const char *const two_ids[] = {"tt1", "tt2"};

const Source sources[] = {
    {"basic", [] { ASSERT_EQ(dvmovie_get_basics(two_ids, 2), DVMOVIE_OK); },
     [](int k) { return dvmovie_basic_imdb_id(k); }, [] { return dvmovie_basic_genre(0, 0); },
     "Drama"},
    {"detail", [] { ASSERT_EQ(dvmovie_get_details(two_ids, 2, nullptr, 0), DVMOVIE_OK); },
     [](int k) { return dvmovie_detail_imdb_id(k); }, [] { return dvmovie_detail_cast_name(1, 0); },
     "Cast tt2"},
    {"related ids", [] { ASSERT_EQ(dvmovie_get_detail("tt9", nullptr, 0), DVMOVIE_OK); },
     [](int k) { return dvmovie_detail_related_id(0, k); },
     [] { return dvmovie_detail_title(0); }, "Detail tt9"},
    {"translations",
     [] { ASSERT_EQ(dvmovie_get_translations(two_ids, 2, nullptr, nullptr), DVMOVIE_OK); },
     [](int k) { return dvmovie_trans_imdb_id(k); }, [] { return dvmovie_trans_item_region(1, 0); },
     "AT"},
};

std::string encoded(const char *s) {
    char *e = dv_url_encode(s);
    std::string o(e);
    std::free(e);
    return o;
}

// What each fetch sends for ids tt1, tt2 and the other text, and what it
// leaves in the lists.
struct Target {
    const char *name;
    bool single;  // answered from the cache on the hit path
    std::function<int32_t(const char *, const char *, const char *)> call;
    std::function<std::string(const std::string &other)> url;
    const char *body;  // POST body, or nullptr for a GET
    std::function<std::vector<std::string>()> results;
    std::vector<std::string> want;  // the ids of the records listed
};

std::vector<std::string> basic_ids() {
    std::vector<std::string> o;
    for (int32_t i = 0; i < dvmovie_basic_count(); ++i) o.emplace_back(dvmovie_basic_imdb_id(i));
    return o;
}
std::vector<std::string> detail_ids() {
    std::vector<std::string> o;
    for (int32_t i = 0; i < dvmovie_detail_count(); ++i) o.emplace_back(dvmovie_detail_imdb_id(i));
    return o;
}
std::vector<std::string> trans_ids() {
    std::vector<std::string> o;
    for (int32_t i = 0; i < dvmovie_trans_count(); ++i) o.emplace_back(dvmovie_trans_imdb_id(i));
    return o;
}

const Target targets[] = {
    {"dvmovie_get_basic", true,
     [](const char *a, const char *, const char *o) { return dvmovie_get_basic(a, o); },
     [](const std::string &o) { return "http://svc/api/AAA/GetMovieBasic?imdbId=tt1&language=" + o; },
     nullptr, [] { return basic_ids(); }, {"tt1"}},
    {"dvmovie_get_detail", true,
     [](const char *, const char *b, const char *o) { return dvmovie_get_detail(b, o, 0); },
     [](const std::string &o) { return "http://svc/api/AAA/GetMovieDetail?imdbId=tt2&language=" + o; },
     nullptr, [] { return detail_ids(); }, {"tt2"}},
    {"dvmovie_get_basics", false,
     [](const char *a, const char *b, const char *) {
         const char *ids[] = {a, b};
         return dvmovie_get_basics(ids, 2);
     },
     [](const std::string &) {
         return std::string("http://svc/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false");
     },
     "tt1,tt2", [] { return basic_ids(); }, {"tt1", "tt2"}},
    {"dvmovie_get_details", false,
     [](const char *a, const char *b, const char *) {
         const char *ids[] = {a, b};
         return dvmovie_get_details(ids, 2, nullptr, 0);
     },
     [](const std::string &) {
         return std::string("http://svc/api/AAA/GetMovieDetails?read=true&getKeys=false");
     },
     "tt1,tt2", [] { return detail_ids(); }, {"tt1", "tt2"}},
    {"dvmovie_get_translations", false,
     [](const char *a, const char *b, const char *o) {
         const char *ids[] = {a, b};
         return dvmovie_get_translations(ids, 2, o, o);
     },
     [](const std::string &o) {
         return "http://svc/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=" + o +
                "&part2=" + o;
     },
     "tt1,tt2", [] { return trans_ids(); }, {"tt1", "tt2"}},
};

TEST_F(Chained, EveryFetchReadsItsArgumentsBeforeEmptyingTheLists) {
    for (bool hit : {false, true}) {
        for (const Source &s : sources) {
            for (const Target &t : targets) {
                const std::string at = std::string(t.name) + " given " + s.name + " texts" +
                                       (hit ? ", cache hit" : ", cache miss");
                dvmovie_cache_clear();
                if (hit) {
                    ASSERT_EQ(dvmovie_get_basics(two_ids, 2), DVMOVIE_OK);
                    ASSERT_EQ(dvmovie_get_details(two_ids, 2, nullptr, 0), DVMOVIE_OK);
                }
                s.fill();
                ASSERT_STREQ(s.id(0), "tt1") << at;
                ASSERT_STREQ(s.id(1), "tt2") << at;
                ASSERT_STREQ(s.other(), s.other_value) << at;
                if (!hit) dvmovie_cache_clear();
                be.requests.clear();

                ASSERT_EQ(t.call(s.id(0), s.id(1), s.other()), DVMOVIE_OK) << at;
                if (hit && t.single) {
                    EXPECT_TRUE(be.requests.empty()) << at;
                } else {
                    ASSERT_EQ(be.requests.size(), 1u) << at;
                    EXPECT_EQ(be.requests[0].url, t.url(encoded(s.other_value))) << at;
                    if (t.body) {
                        EXPECT_EQ(be.requests[0].body.value_or("<none>"), t.body) << at;
                    }
                }
                EXPECT_EQ(t.results(), t.want) << at;
            }
        }
    }
}

// The title-kind query leaves the lists alone, so their texts stay valid
// across it and can be asked about directly.
TEST_F(Chained, TitleKindQueryKeepsTheTextsItIsGiven) {
    be.on("IsMovie?imdbId=tt2", Answer::ok("false"));
    ASSERT_EQ(dvmovie_get_basics(two_ids, 2), DVMOVIE_OK);
    const char *id = dvmovie_basic_imdb_id(1);
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie(id, &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 0);
    ASSERT_EQ(be.requests.size(), 2u);
    EXPECT_EQ(be.requests[1].url, "http://svc/api/AAA/IsMovie?imdbId=tt2");
    EXPECT_EQ(dvmovie_basic_count(), 2);
    EXPECT_EQ(dvmovie_basic_imdb_id(1), id);
    EXPECT_STREQ(id, "tt2");
}

// Texts that live in g_dv itself: the message, a header value, the host.
TEST_F(Chained, TextsInsideTheStateObject) {
    Answer missing = Answer::ok("", 404);
    missing.headers = {{"Location", "https://mirror.example/v2"}};
    be.on("GetMovieBasic?imdbId=nope", missing);
    be.on("IsMovie?imdbId=HTTP%20404", Answer::ok("true"));
    be.on("GetMovieBasic?imdbId=HTTP%20404&", Answer::ok(basic("HTTP 404")));

    // The error text as an id: the prologue empties it before the request.
    ASSERT_EQ(dvmovie_get_basic("nope", nullptr), DVMOVIE_EHTTP);
    ASSERT_STREQ(dvmovie_last_error(), "HTTP 404");
    int32_t movie = 0;
    EXPECT_EQ(dvmovie_is_movie(dvmovie_last_error(), &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(be.requests.back().url, "http://svc/api/AAA/IsMovie?imdbId=HTTP%20404");
    ASSERT_EQ(dvmovie_get_basic("nope", nullptr), DVMOVIE_EHTTP);
    EXPECT_EQ(dvmovie_get_basic(dvmovie_last_error(), dvmovie_last_error()), DVMOVIE_OK);
    EXPECT_EQ(be.requests.back().url,
              "http://svc/api/AAA/GetMovieBasic?imdbId=HTTP%20404&language=HTTP%20404");
    EXPECT_STREQ(dvmovie_basic_imdb_id(0), "HTTP 404");

    // The message as an argument of the next message.
    dv_set_err("first");
    dv_set_err("%s, then %s", dvmovie_last_error(), "second");
    EXPECT_STREQ(dvmovie_last_error(), "first, then second");

    // A header value, and the host itself (or part of it), as the new host.
    ASSERT_EQ(dvmovie_get_basic("nope", nullptr), DVMOVIE_EHTTP);
    dvmovie_set_host(dvmovie_last_response_header("location"));
    EXPECT_STREQ(g_dv.host, "https://mirror.example/v2");
    dvmovie_set_host(g_dv.host + 8);
    EXPECT_STREQ(g_dv.host, "https://mirror.example/v2");
    dvmovie_set_host(g_dv.host);
    EXPECT_STREQ(g_dv.host, "https://mirror.example/v2");
    dvmovie_set_host(g_dv.host + 7);
    EXPECT_STREQ(g_dv.host, "https:///mirror.example/v2");
}

// A cache entry's own key and copy handed back to the cache operations.
TEST_F(Chained, CacheEntriesOwnTexts) {
    ASSERT_EQ(dvmovie_get_basics(two_ids, 2), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_get_detail("tt1", nullptr, 0), DVMOVIE_OK);
    ASSERT_EQ(g_dv.cache_count, 2u);

    // A put of the entry's own copy replaces it with an equal one.
    dv_cache_entry *e = dv_cache_find("tt1");
    ASSERT_NE(e, nullptr);
    dv_cache_put_basic(e->basic);
    dv_cache_put_detail(e->detail);
    e = dv_cache_find(e->imdb_id);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->basic, nullptr);
    EXPECT_STREQ(e->basic->title, "Basic tt1");
    ASSERT_NE(e->detail, nullptr);
    EXPECT_STREQ(e->detail->title, "Detail tt1");
    int32_t b = 0, d = 0;
    EXPECT_EQ(dvmovie_cache_has(e->imdb_id, &b, &d), 1);
    EXPECT_EQ(b + d, 2);

    // Invalidation by the entry's own key, or by its copy's id.
    dvmovie_cache_invalidate(dv_cache_find("tt1")->imdb_id);
    EXPECT_EQ(dv_cache_find("tt1"), nullptr);
    dvmovie_cache_invalidate(dv_cache_find("tt2")->basic->imdb_id);
    EXPECT_EQ(dv_cache_find("tt2"), nullptr);
    EXPECT_EQ(g_dv.cache_count, 0u);
}

}  // namespace
