// Misbehaving backends and hostile answers, through every fetch operation:
// whatever arrives gives a result code, never a crash, a leak or a list that
// cannot be read.
#include "read_results.h"
#include "test_backend.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvt::Answer;
using dvt::TestBackend;

// Sends malformed, oversized or contradictory answers through the six fetch operations and checks
// the result code, the message and that the lists can still be read. A test sets one fallback
// answer, loops over the operations table and calls read_everything after a run, which also checks
// that the list counts stay within their capacities. Tests that care about memory compare the
// backend's count of free calls before and after.
const char *const ids[] = {"tt1", "tt2"};

// The name labels failures and also lets a test pick an answer of the right shape, since an
// operation expects a boolean, an object or an array.
struct Operation {
    const char *name;
    std::function<int32_t()> run;
};

// The table is built on the first call and shared from then on. The lambdas need no capture
// because ids has static storage. A new fetch function added here is covered by every test that
// loops over the table.
const std::vector<Operation> &operations() {
    static const std::vector<Operation> ops = {
        {"is_movie", [] { return dvmovie_is_movie("tt1", nullptr); }},
        {"get_basic", [] { return dvmovie_get_basic("tt1", nullptr); }},
        {"get_detail", [] { return dvmovie_get_detail("tt1", nullptr, 0); }},
        {"get_basics", [] { return dvmovie_get_basics(ids, 2); }},
        {"get_details", [] { return dvmovie_get_details(ids, 2, nullptr, 0); }},
        {"get_translations", [] { return dvmovie_get_translations(ids, 2, nullptr, nullptr); }},
    };
    return ops;
}

// Every accessor and export over whatever the lists hold, out of range too.
void read_everything() {
    (void)dvt::read_every_result();
    EXPECT_LE(g_dv.basics_count, g_dv.basics_cap);
    EXPECT_LE(g_dv.details_count, g_dv.details_cap);
    EXPECT_LE(g_dv.translations_count, g_dv.translations_cap);
}

class Hostile : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        be.install();
    }
    // The fallback stays in force for all later requests until it is replaced, unlike an answer
    // queued with then(), which serves one.
    void answer_all(const Answer &a) { be.fallback = a; }
    TestBackend be;
};

TEST_F(Hostile, NoBodyOnEveryRoute) {
    Answer none;  // result 0, status 200, no body
    answer_all(none);
    for (const auto &op : operations()) {
        EXPECT_EQ(op.run(), DVMOVIE_EEMPTY) << op.name;
        EXPECT_STREQ(dvmovie_last_error(), "empty body") << op.name;
        read_everything();
    }
}

TEST_F(Hostile, BackendWithoutFree) {
    be.has_free = false;
    // SetUp has already installed the backend with a free function, so it must be installed again
    // for the change to reach the library.
    be.install();
    // The array suits the batch operations, and its items member gives the translations something
    // to read. The three single-title calls get routes of their own below.
    answer_all(Answer::ok(R"([{"imDbId":"tt1","title":"x","items":[{"title":"t"}]}])"));
    be.on("IsMovie", Answer::ok("true"));
    be.on("GetMovieBasic?", Answer::ok(R"({"imDbId":"tt1","title":"x"})"));
    be.on("GetMovieDetail?", Answer::ok(R"({"imDbId":"tt1","title":"x"})"));
    for (const auto &op : operations()) EXPECT_EQ(op.run(), DVMOVIE_OK) << op.name;
    EXPECT_EQ(be.free_calls, 0);
}

// Within what a backend may write, but badly: counts beyond the table or
// negative, names and values that fill their buffers without a NUL.
TEST_F(Hostile, HeaderTableWrittenBadly) {
    // The count and the contents vary separately: a count may be wrong while the entries are
    // readable, and the entries may lack an end while the count is wrong too.
    const struct {
        int32_t count;
        bool fill;  // every name and value filled to the end of its buffer
    } cases[] = {{1000, true}, {1000, false}, {-5, true}, {-5, false}, {33, false}};
    for (const auto &c : cases) {
        for (const auto &op : operations()) {
            // A std::string makes the comparisons below compare text; with the plain pointers they
            // would compare addresses.
            const std::string name = op.name;
            Answer a = name == "is_movie" ? Answer::ok("true")
                       : name == "get_basic" || name == "get_detail"
                           ? Answer::ok(R"({"imDbId":"tt1","title":"x"})")
                           : Answer::ok(R"([{"imDbId":"tt1","title":"x","items":[{"title":"t"}]}])");
            // c is captured by value because the answer is stored in the backend object, which
            // outlives the cases array.
            a.during = [c] {
                for (auto &h : g_dv.headers) {
                    std::memset(h.name, 'N', sizeof h.name);
                    std::memset(h.value, 'V', sizeof h.value);
                    if (!c.fill) {
                        // The sizes include the NUL: 12 characters and 1 for the name, 10 and 1
                        // for the value. The filler behind them stays in the buffer and must not
                        // show up in the text.
                        std::memcpy(h.name, "Content-Type", 13);
                        std::memcpy(h.value, "text/plain", 11);
                    }
                }
                g_dv.header_count = c.count;
            };
            answer_all(a);
            // A single-title operation would otherwise be answered from the cache, no request
            // would run, and the bad header table would not be written.
            dvmovie_cache_clear();
            EXPECT_EQ(op.run(), DVMOVIE_OK) << op.name << " count " << c.count;
            const char *v = dvmovie_last_response_header("content-type");
            // A count that is too large is still usable, since the entries inside the table are
            // terminated and found. A negative count means no headers, even though the entries are
            // readable.
            if (!c.fill && c.count > 0) {
                EXPECT_STREQ(v, "text/plain") << op.name;
            } else {
                EXPECT_EQ(v, nullptr) << op.name << " count " << c.count;
            }
            // A filled name matches no name of another length, and its value,
            // which has no end, is never handed out.
            EXPECT_EQ(dvmovie_last_response_header(std::string(64, 'n').c_str()), nullptr) << op.name;
            EXPECT_EQ(dvmovie_last_response_header(std::string(200, 'N').c_str()), nullptr) << op.name;
            read_everything();
        }
    }
}

// Statuses far outside the usual range, and a transport error text far longer
// than the message buffer, through every operation; the backend's body is
// released whatever the code.
TEST_F(Hostile, StatusesAndErrorTextsThroughEveryOperation) {
    const struct {
        int64_t status;
        const char *message;
    } statuses[] = {{int64_t{1} << 40, "HTTP 1099511627776"},
                    {-200, "HTTP -200"},
                    {INT64_MIN, "HTTP -9223372036854775808"},
                    // Its low 32 bits read 200: only the whole value may be tested.
                    {int64_t{1} << 40 | 200, "HTTP 1099511627976"}};
    for (const auto &st : statuses)
        for (const auto &op : operations()) {
            // With status 200 this body would give a title, so the error can come only from the
            // status.
            answer_all(Answer::ok(R"({"imDbId":"tt1","title":"x"})", st.status));
            EXPECT_EQ(op.run(), DVMOVIE_EHTTP) << op.name << " status " << st.status;
            EXPECT_STREQ(dvmovie_last_error(), st.message) << op.name;
            EXPECT_EQ(dvmovie_last_http_code(), st.status) << op.name;
            read_everything();
        }

    const std::string long_text(100 * 1024, 'e');
    // The message buffer leaves room for 511 characters. The prefix "transport: " takes 11 of
    // them, so 500 of the 102400 letters remain.
    const std::string cut = "transport: " + long_text.substr(0, 511 - 11);
    for (const auto &op : operations()) {
        Answer a = Answer::transport(long_text);
        // The failure brings a body too, yet the backend's free is expected to run once, for the
        // error text alone.
        a.body = "a body that comes with the failure";
        answer_all(a);
        int before = be.free_calls;
        EXPECT_EQ(op.run(), DVMOVIE_ETRANSPORT) << op.name;
        EXPECT_EQ(dvmovie_last_error(), cut) << op.name;
        EXPECT_EQ(be.free_calls, before + 1) << op.name << ": the error text goes back through free";
        read_everything();
        // The same text with a success is released unshown.
        Answer ok = Answer::ok(std::string(op.name) == "is_movie" ? "true" : "null");
        ok.error = long_text;
        answer_all(ok);
        int32_t rc = op.run();
        // is_movie gets "true" and succeeds. The others get "null", in which a single-title fetch
        // finds no record, so the empty code is right there.
        EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_EEMPTY) << op.name << " rc " << rc;
        EXPECT_STREQ(dvmovie_last_error(), "") << op.name;
    }
}

TEST_F(Hostile, HundredMegabyteBody) {
    std::string plot(100u << 20, 'p');
    be.then(Answer::ok(R"({"imDbId":"tt1","plot":")" + plot + "\"}"));
    // clear() alone keeps the capacity. Asking for the shrink as well lets the test drop its own
    // 100 MB copy before the library makes others.
    plot.clear();
    plot.shrink_to_fit();
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    // The full length, 104857600 characters, shows that nothing was cut on the way through parser
    // and list. The export must be longer still, because it adds member names and quotes.
    EXPECT_EQ(std::strlen(dvmovie_basic_plot(0)), 100u << 20);
    char *json = dvmovie_basic_to_json(0);
    ASSERT_NE(json, nullptr);
    EXPECT_GT(std::strlen(json), 100u << 20);
    std::free(json);
}

// The space is reserved once, so large counts do not cause repeated regrowth. n must not be
// negative, because it is converted to size_t; zero gives an empty text.
std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each answer goes to every operation; the code must be one a fetch may give.
TEST_F(Hostile, AnswersThroughEveryOperation) {
    // The repeated piece ends with a comma, so a last element without one follows: 99999 and 1
    // make an array of 100000.
    std::string big_array = "[" + repeat(R"({"imDbId":"tt1","items":[{}],"casts":[{}]},)", 99999) +
                            R"({"imDbId":"tt1"}])";
    // Both lists reach 100000 entries in the same way, this time inside a single record.
    std::string big_casts = R"({"imDbId":"tt1","casts":[)" + repeat("{\"name\":\"n\"},", 99999) +
                            R"({}],"relatedIMDbIds":[)" + repeat("\"tt2\",", 99999) + "\"tt3\"]}";
    // The answers cover nesting with and without its closing brackets, numbers beyond the range of
    // their type, bytes that are not UTF-8, escaped NULs, members of the wrong type at each level,
    // very long lists and text after the document.
    const std::string answers[] = {
        std::string(100000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
        repeat("{\"a\":", 50000) + "1" + std::string(50000, '}'),
        R"({"imDbId":"tt1","year":1e999,"id":-1e999})",
        R"({"imDbId":"tt1","year":123456789012345678901234567890,"imDbRating":1e308,"id":-9223372036854775809})",
        R"([{"imDbId":"tt1","ratings":{"a":1e308,"b":-1e308,"c":18446744073709551615}}])",
        "{\"imDbId\":\"tt\xff\xfe\",\"title\":\"\xc3\"}",
        R"({"imDbId":"tt1\u0000hidden","title":"a\u0000b","items":[{"title":"\u0000"}]})",
        R"({"imDbId":{},"IMDbId":[],"imdbId":7,"title":1,"tagLine":[],"plot":{},"posterUrl":true,
            "pictureUrl":null,"id":"7","year":[],"duration":{},"isTVShow":"true","directors":5,
            "genres":{},"ratings":[],"casts":{},"relatedIMDbIds":"tt2","pictures":7,
            "watchProviders":null,"videos":"v","items":{},"imDbRating":"9"})",
        R"([{"imDbId":"tt1","title":"first","title":"second","casts":[{"name":"a","name":"b"}]}])",
        big_array,
        big_casts,
        "[1,\"x\",null,true,[],{}]",
        // Wrong types for the members inside list elements too.
        R"([{"imDbId":"tt1","title":"x","ratings":{"a":"s","b":null,"c":[],"d":{}},
             "directors":[1,null,{},[]],"genres":[true,{}],
             "casts":[{"name":1,"idOrName":{},"poster":[],"characterOrRole":null,"birthday":true}],
             "relatedIMDbIds":[1,{},null],"pictures":[{"language":1,"url":{},"width":"w","height":[]}],
             "watchProviders":[{"countryCode":1,"providerId":[],"providerName":{},"logoUrl":null,
                                "myProperty":5,"watchType":true,"displayPriority":"1"}],
             "videos":[{"id":1,"key":{},"size":"x"}],
             "items":[{"title":1,"Title":null,"plot":[],"Plot":{}}],"Items":"x"}])",
        // Deep nesting inside a member the readers walk.
        R"({"imDbId":"tt1","title":"x","casts":)" + std::string(50000, '[') +
            std::string(50000, ']') + R"(,"items":[)" + std::string(50000, '[') +
            std::string(50000, ']') + "]}",
        "[" + repeat("-1e400,", 10) + repeat("18446744073709551616,", 99989) + "1]",
        "{\"imDbId\":\"tt1\"}garbage",
        "true",
        "",
    };
    for (const auto &body : answers) {
        answer_all(Answer::ok(body));
        for (const auto &op : operations()) {
            int32_t rc = op.run();
            // Transport, HTTP and argument codes are not accepted, because each answer arrives
            // with a good status. The body is cut to 80 characters so that a failure does not
            // print the huge ones.
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_EBADANSWER || rc == DVMOVIE_EEMPTY)
                << op.name << " rc=" << rc << " on "
                                                        << body.substr(0, 80);
            // Neither count can make up for the other, so a sum of zero means that both lists were
            // emptied by the failing call.
            if (rc != DVMOVIE_OK) {
                EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count(), 0) << op.name;
            }
            read_everything();
        }
    }
}

TEST_F(Hostile, DuplicatesAndNulsReadTheFirstAndCut) {
    // The parser keeps both title members and the lookup returns the first. The identifier holds
    // an escaped NUL, so it reads as "tt1" and the "x" behind it is lost.
    answer_all(Answer::ok(R"({"imDbId":"tt1\u0000x","title":"first","title":"second"})"));
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_imdb_id(0), "tt1");
    EXPECT_STREQ(dvmovie_basic_title(0), "first");
}

}  // namespace
