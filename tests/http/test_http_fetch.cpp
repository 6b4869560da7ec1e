// Every fetch operation of the library end to end through the network
// backend, against a small service on loopback.
#include "http_fixture.h"

#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dvh::HttpTest;
using dvh::split_ids;

// Title n of the catalogue is "tt000000n"; ids outside 1..9 are unknown.
int title_number(const std::string &id) {
    // The prefix takes up eight of the nine characters, so only the last digit is free:
    // "tt0000010" fails because its eighth character is '1'. The length test runs first and keeps
    // id[8] in range.
    if (id.size() != 9 || id.rfind("tt000000", 0) != 0) return 0;
    int n = id[8] - '0';
    // 0 means unknown, which lets callers write !title_number(id). A last character of '0' or a
    // letter falls outside 1..9 and ends here too.
    return n >= 1 && n <= 9 ? n : 0;
}

// The language is written into the tag line so that a test can read back which one the request
// carried. The other values follow from n: title 3 gives year 1993 and director "D3". Genres are
// one comma-separated text here, unlike the array in detail_json.
std::string basic_json(const std::string &id, const std::string &language) {
    int n = title_number(id);
    return "{\"imDbId\":\"" + id + "\",\"title\":\"Film " + std::to_string(n) +
           "\",\"tagLine\":\"in " + language + "\",\"year\":" + std::to_string(1990 + n) +
           ",\"isTVShow\":false,\"directors\":[\"D" + std::to_string(n) +
           "\"],\"genres\":\"Drama,Crime\",\"ratings\":{\"imdb\":8.5}}";
}

// Cast, pictures and videos are sent on every call, whatever the caller wanted, so a section
// missing from the library's result was dropped by the library and not by the service.
std::string detail_json(const std::string &id, const std::string &language) {
    int n = title_number(id);
    return "{\"imDbId\":\"" + id + "\",\"title\":\"Film " + std::to_string(n) +
           "\",\"plot\":\"in " + language + "\",\"startYear\":" + std::to_string(1990 + n) +
           ",\"imDbRating\":7.5,\"genres\":[\"Drama\",\"Crime\"],"
           "\"casts\":[{\"name\":\"Actor " + std::to_string(n) +
           "\",\"characterOrRole\":\"Lead\"}],"
           "\"pictures\":[{\"url\":\"https://img.invalid/" + std::to_string(n) +
           ".jpg\",\"width\":640,\"height\":480}],"
           "\"videos\":[{\"key\":\"v" + std::to_string(n) + "\",\"site\":\"Tube\"}]}";
}

// What the accessors gave, joined by '|' (a text that is none as <null>):
// one comparison of a whole record shows every field that differs.
std::string shown(const char *text) { return text ? text : "<null>"; }
// For a const char * the plain overload above wins over this template, so null text never reaches
// the stream.
template <class T>
std::string shown(T value) {
    std::ostringstream out;
    // With the stream's default of six digits, 8.5000001 would print as 8.5 and pass. At
    // max_digits10 a double that is slightly off shows up, while 8.5 itself still prints as "8.5".
    out << std::setprecision(std::numeric_limits<double>::max_digits10) << value;
    return out.str();
}
template <class... T>
std::string fields(const T &...values) {
    std::string out;
    ((out += "|" + shown(values)), ...);
    // Each value was added with a '|' in front, and this drops the first one. Needs at least one
    // value: substr(1) of an empty string throws.
    return out.substr(1);
}

// Registers the whole catalogue service for each test. single() and batch() take the function that
// builds a record, so the basic and detail routes share their error rules and differ only in the
// JSON.
class Fetch : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        // Odd titles are movies and even ones are not. An unknown id counts as 0 and so gets
        // "false", not a 404.
        server.get("/api/AAA/IsMovie", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(title_number(req.get_param_value("imdbId")) % 2 ? "true" : "false",
                            "text/plain");
        });
        single("/api/AAA/GetMovieBasic", basic_json);
        single("/api/AAA/GetMovieDetail", detail_json);
        batch("/api/AAA/GetMovieBasics", basic_json);
        batch("/api/AAA/GetMovieDetails", detail_json);
        // Both parts of the query are echoed into each item, so a test can see that language and
        // region arrived. Ids are not checked against the catalogue here.
        server.post("/api/AAA/GetMovieTranslations",
                    [](const httplib::Request &req, httplib::Response &res) {
                        std::string json = "[";
                        for (const auto &id : split_ids(req.body)) {
                            // Longer than the opening "[" means a record is already in, so a comma
                            // is due.
                            if (json.size() > 1) json += ",";
                            json += "{\"imDbId\":\"" + id + "\",\"items\":[{\"title\":\"T " + id +
                                    "\",\"iso_639_1\":\"" + req.get_param_value("part1") +
                                    "\",\"iso_3166_1\":\"" + req.get_param_value("part2") + "\"}]}";
                        }
                        res.set_content(json + "]", "application/json");
                    });
        // Comes after all routes are registered. A test that needs other options calls install()
        // again with a tweak, while the same server goes on running.
        serve();
        install();
    }

    // GET of one record: 404 for an unknown title.
    template <class Json>
    void single(const std::string &path, Json json) {
        // json is captured by value because the handler is called long after single() has
        // returned.
        server.get(path, [json](const httplib::Request &req, httplib::Response &res) {
            std::string id = req.get_param_value("imdbId");
            // Set before the id is checked, so the 404 carries it too; SingleTitleErrors reads it
            // from there.
            res.set_header("X-Service", "loopback");
            if (!title_number(id)) {
                res.status = 404;
                return res.set_content("{\"error\":\"unknown title\"}", "application/json");
            }
            res.set_content(json(id, req.get_param_value("language")), "application/json");
        });
    }

    // POST of many: the known titles of the body, in its order; 500 when the
    // body holds "tt0000009".
    template <class Json>
    void batch(const std::string &path, Json json) {
        server.post(path, [json](const httplib::Request &req, httplib::Response &res) {
            // Looked for in the raw body before any record is built, so one such id fails the
            // whole batch, known titles included. single() still answers title 9 normally.
            if (req.body.find("tt0000009") != std::string::npos) {
                res.status = 500;
                return res.set_content("failed", "text/plain");
            }
            std::string out = "[";
            for (const auto &id : split_ids(req.body)) {
                // A skipped id leaves no gap or stray comma, as the separator depends on what was
                // written and not on the position in the body.
                if (!title_number(id)) continue;
                if (out.size() > 1) out += ",";
                out += json(id, "en-US");
            }
            res.set_content(out + "]", "application/json");
        });
    }
};

TEST_F(Fetch, IsMovie) {
    // -1 is neither answer, so the 1 below proves that the call wrote the result.
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt0000001", &movie), DVMOVIE_OK) << dvmovie_last_error();
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(dvmovie_is_movie("tt0000002", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 0);
    EXPECT_EQ(server.seen().at(1).target, "/api/AAA/IsMovie?imdbId=tt0000002");
}

TEST_F(Fetch, GetBasicThenFromTheCache) {
    ASSERT_EQ(dvmovie_get_basic("tt0000003", "de-DE"), DVMOVIE_OK) << dvmovie_last_error();
    ASSERT_EQ(dvmovie_basic_count(), 1);
    EXPECT_EQ(fields(dvmovie_basic_imdb_id(0), dvmovie_basic_title(0), dvmovie_basic_tagline(0),
                     dvmovie_basic_year(0), dvmovie_basic_is_tv(0), dvmovie_basic_genres_count(0),
                     dvmovie_basic_director(0, 0), dvmovie_basic_rating_value(0, 0)),
              "tt0000003|Film 3|in de-DE|1993|0|2|D3|8.5");
    EXPECT_EQ(dvmovie_last_http_code(), 200);
    // The service sends "X-Service"; the lower-case name checks that the lookup ignores case.
    EXPECT_STREQ(dvmovie_last_response_header("x-service"), "loopback");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/AAA/GetMovieBasic?imdbId=tt0000003&language=de-DE");

    // A repeat is answered from the cache: no request.
    ASSERT_EQ(dvmovie_get_basic("tt0000003", nullptr), DVMOVIE_OK);
    // The repeat names no language and is still served by the record fetched as de-DE.
    EXPECT_STREQ(dvmovie_basic_title(0), "Film 3");
    EXPECT_EQ(server.seen().size(), 1u);
    // The status belongs to the latest call: with no request made it is 0, not the 200 of the
    // fetch before.
    EXPECT_EQ(dvmovie_last_http_code(), 0);
}

TEST_F(Fetch, GetDetailWithSections) {
    ASSERT_EQ(dvmovie_get_detail("tt0000004", nullptr, DV_DETAIL_CAST), DVMOVIE_OK)
        << dvmovie_last_error();
    ASSERT_EQ(dvmovie_detail_count(), 1);
    EXPECT_EQ(fields(dvmovie_detail_title(0), dvmovie_detail_plot(0), dvmovie_detail_genres(0),
                     dvmovie_detail_start_year(0), dvmovie_detail_imdb_rating(0),
                     dvmovie_detail_cast_count(0), dvmovie_detail_cast_name(0, 0)),
              "Film 4|in en-US|Drama, Crime|1994|7.5|1|Actor 4");
    // The service did send one picture; the DV_DETAIL_CAST flag kept it out.
    EXPECT_EQ(dvmovie_detail_picture_count(0), 0) << "pictures not asked for";
    EXPECT_EQ(server.seen().at(0).target,
              "/api/AAA/GetMovieDetail?imdbId=tt0000004&language=en-US");

    dvmovie_cache_clear();
    // Flags of 0 do not mean no sections: pictures and videos are both present below.
    ASSERT_EQ(dvmovie_get_detail("tt0000005", "fr", 0), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    EXPECT_EQ(dvmovie_detail_picture_item_w(0, 0), 640);
    EXPECT_STREQ(dvmovie_detail_video_key(0, 0), "v5");
}

TEST_F(Fetch, SingleTitleErrors) {
    // This id lacks the catalogue's prefix, so the service answers 404. The status, error text and
    // headers of the failed answer stay readable, but no record is left.
    EXPECT_EQ(dvmovie_get_basic("tt9999999", nullptr), DVMOVIE_EHTTP);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 404");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
    EXPECT_EQ(dvmovie_basic_count(), 0);
    EXPECT_STREQ(dvmovie_last_response_header("X-Service"), "loopback");

    EXPECT_EQ(dvmovie_get_detail("tt9999999", nullptr, 0), DVMOVIE_EHTTP);
    EXPECT_EQ(dvmovie_detail_count(), 0);
}

TEST_F(Fetch, GetBasicsInBatches) {
    dvmovie_set_batch_ceiling(2);
    // The ceiling counts slots, nulls included: the slots split as {1, 2}, {null, 4}, {5}. That
    // makes three requests, the second with a single id. Dropping the null first would give only
    // two, {1, 2} and {4, 5}.
    const char *ids[] = {"tt0000001", "tt0000002", nullptr, "tt0000004", "tt0000005"};
    ASSERT_EQ(dvmovie_get_basics(ids, 5), DVMOVIE_OK) << dvmovie_last_error();
    ASSERT_EQ(dvmovie_basic_count(), 4);
    const char *expected[] = {"tt0000001", "tt0000002", "tt0000004", "tt0000005"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(dvmovie_basic_imdb_id(i), expected[i]) << i;

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // Only the last request of the fetch carries ignoreNew=false; those before it say true.
    const struct {
        const char *target, *body;
    } requests[] = {
        {"/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false", "tt0000001,tt0000002"},
        {"/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false", "tt0000004"},
        {"/api/AAA/GetMovieBasics?read=true&ignoreNew=false&getKeys=false", "tt0000005"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].method, "POST") << i;
        EXPECT_EQ(seen[i].target, requests[i].target) << i;
        EXPECT_EQ(seen[i].body, requests[i].body) << i;
        EXPECT_EQ(seen[i].content_type, "text/plain") << i;
    }
    // Batch records are cached: a single fetch needs no request.
    ASSERT_EQ(dvmovie_get_basic("tt0000004", nullptr), DVMOVIE_OK);
    EXPECT_EQ(server.seen().size(), 3u);
}

TEST_F(Fetch, GetDetailsAndAFailingBatch) {
    // With a ceiling of 2 the ids split into {1, 2} and {9}, so the first request succeeds and the
    // second gets the 500.
    const char *ids[] = {"tt0000001", "tt0000002", "tt0000009"};
    dvmovie_set_batch_ceiling(2);
    EXPECT_EQ(dvmovie_get_details(ids, 3, nullptr, DV_DETAIL_ALL), DVMOVIE_EHTTP);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 500");
    EXPECT_EQ(dvmovie_last_http_code(), 500);
    ASSERT_EQ(dvmovie_detail_count(), 2) << "the first batch stays";
    EXPECT_STREQ(dvmovie_detail_title(1), "Film 2");
    EXPECT_EQ(dvmovie_detail_cast_count(1), 1);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/AAA/GetMovieDetails?read=true&getKeys=false");
    EXPECT_EQ(seen[0].body, "tt0000001,tt0000002");
    EXPECT_EQ(seen[1].body, "tt0000009");
}

TEST_F(Fetch, GetTranslations) {
    const char *ids[] = {"tt0000001", nullptr, "tt0000003"};
    ASSERT_EQ(dvmovie_get_translations(ids, 3, "pt", "BR"), DVMOVIE_OK) << dvmovie_last_error();
    ASSERT_EQ(dvmovie_trans_count(), 2);
    // Record 1 is the third id: the null between them takes no place in the results.
    EXPECT_EQ(fields(dvmovie_trans_imdb_id(1), dvmovie_trans_items_count(1),
                     dvmovie_trans_item_title(1, 0), dvmovie_trans_item_lang(1, 0),
                     dvmovie_trans_item_region(1, 0)),
              "tt0000003|1|T tt0000003|pt|BR");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target,
              "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=pt&part2=BR");
    EXPECT_EQ(seen[0].body, "tt0000001,tt0000003");
    EXPECT_EQ(seen[0].content_type, "text/plain");

    // A count of 1 covers only the first id. Null language and region turn into zh and CN.
    ASSERT_EQ(dvmovie_get_translations(ids, 1, nullptr, nullptr), DVMOVIE_OK);
    EXPECT_EQ(server.seen().at(1).target,
              "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=zh&part2=CN");
}

TEST_F(Fetch, AnswersArriveCompressed) {
    // The server compresses JSON in an encoding the backend offered.
    ASSERT_EQ(dvmovie_get_detail("tt0000006", nullptr, 0), DVMOVIE_OK) << dvmovie_last_error();
    // A null pointer equals only another null here, so this checks that the header is present,
    // whichever encoding was chosen. The title below then shows that the body was decoded.
    EXPECT_STRNE(dvmovie_last_response_header("Content-Encoding"), nullptr);
    EXPECT_STREQ(dvmovie_detail_title(0), "Film 6");
}

TEST_F(Fetch, BodyOverTheCap) {
    // A single basic record is already longer than 64 characters. The overrun is reported as a
    // transport error although the service answered normally, and nothing of the body becomes a
    // record.
    install([](dvmovie_http_options &o) { o.max_body_bytes = 64; });
    const char *ids[] = {"tt0000001", "tt0000002"};
    EXPECT_EQ(dvmovie_get_basics(ids, 2), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: response too large (more than 64 bytes)");
    EXPECT_EQ(dvmovie_basic_count(), 0);
}

TEST_F(Fetch, TimeOutAndRefusal) {
    dvh::Silent silent;
    ASSERT_GT(silent.port(), 0);
    // Bounds the wait for an answer that never comes to 200 ms.
    install([](dvmovie_http_options &o) { o.total_timeout_ms = 200; });
    dvmovie_set_host(("http://127.0.0.1:" + std::to_string(silent.port())).c_str());
    EXPECT_EQ(dvmovie_get_basic("tt0000001", nullptr), DVMOVIE_ETRANSPORT);
    // rfind at position 0 tests for a prefix, since the rest of libcurl's text can vary, for
    // instance with the time elapsed. The return code is the same for a timeout and a refusal, so
    // only the text tells them apart.
    EXPECT_EQ(std::string(dvmovie_last_error()).rfind("transport: Timeout was reached", 0), 0u)
        << dvmovie_last_error();

    dvmovie_set_host(("http://127.0.0.1:" + std::to_string(dvh::refused_port())).c_str());
    const char *ids[] = {"tt0000001"};
    EXPECT_EQ(dvmovie_get_translations(ids, 1, nullptr, nullptr), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(std::string(dvmovie_last_error()).rfind("transport: Couldn't connect", 0), 0u)
        << dvmovie_last_error();
}

}  // namespace
