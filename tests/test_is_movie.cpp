// The title-kind query.
#include "alloc_inject.h"
#include "test_backend.h"

#include <string>

namespace {

using dvt::Answer;
using dvt::TestBackend;

// Holds a scripted backend that the library doesn't see until a test calls install(). An answer
// set with on() is matched by the request's name and serves repeated calls; then() supplies the
// answer for the next request.
class IsMovie : public dvt::LibraryTest {
protected:
    TestBackend be;
};

TEST_F(IsMovie, UrlAndAnswer) {
    be.on("IsMovie", Answer::ok("true"));
    be.install();
    dvmovie_set_host("http://h:1");
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt 1/2", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 1);
    ASSERT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(be.requests[0].method, "GET");
    // The id is percent-encoded: the space becomes %20 and the slash %2F, so "tt 1/2" can't break
    // up the query.
    EXPECT_EQ(be.requests[0].url, "http://h:1/api/AAA/IsMovie?imdbId=tt%201%2F2");
    EXPECT_EQ(dvmovie_last_http_code(), 200);
    EXPECT_EQ(be.free_calls, 1) << "the body goes back through the backend's free";
}

TEST_F(IsMovie, BodyTable) {
    // The rule behind the rows: leading spaces, tabs, CR and LF are skipped, then the body must
    // begin with lower-case true or false, and what follows is ignored. Vertical tab and form feed
    // are not skipped, though isspace would accept them.
    const struct {
        const char *body;
        int32_t code, answer;
    } cases[] = {
        {"true", DVMOVIE_OK, 1},
        {"true\n", DVMOVIE_OK, 1},
        {" \t\r\ntrue", DVMOVIE_OK, 1},
        {"trueish", DVMOVIE_OK, 1},
        {"false", DVMOVIE_OK, 0},
        {"\n falsehood", DVMOVIE_OK, 0},
        {"\"true\"", DVMOVIE_EBADANSWER, 0},
        {"TRUE", DVMOVIE_EBADANSWER, 0},
        {"1", DVMOVIE_EBADANSWER, 0},
        {"", DVMOVIE_EBADANSWER, 0},
        {"\vtrue", DVMOVIE_EBADANSWER, 0},
        {"\ftrue", DVMOVIE_EBADANSWER, 0},
        {"tru", DVMOVIE_EBADANSWER, 0},
        {"fals", DVMOVIE_EBADANSWER, 0},
    };
    be.install();
    for (const auto &c : cases) {
        be.then(Answer::ok(c.body));
        // Starting from -1 shows that a refused body still sets the answer to 0.
        int32_t movie = -1;
        EXPECT_EQ(dvmovie_is_movie("tt1", &movie), c.code) << c.body;
        EXPECT_EQ(movie, c.answer) << c.body;
        EXPECT_STREQ(dvmovie_last_error(),
                     c.code == DVMOVIE_EBADANSWER ? "unexpected IsMovie body" : "")
            << c.body;
    }
}

TEST_F(IsMovie, Failures) {
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_EQ(movie, 0);
    // The id is checked before the backend: nothing is installed yet, but the code is EARG and not
    // ENOBACKEND.
    EXPECT_EQ(dvmovie_is_movie(nullptr, &movie), DVMOVIE_EARG);
    EXPECT_STREQ(dvmovie_last_error(), "imdb_id required");
    EXPECT_EQ(dvmovie_is_movie("", nullptr), DVMOVIE_EARG);

    be.install();
    // The body would be a valid answer, so this shows that the status is judged first.
    be.then(Answer::ok("true", 404));
    movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_EHTTP);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 404");
    EXPECT_EQ(movie, 0);
    EXPECT_EQ(be.free_calls, 0) << "a failed request's body is released with free()";

    // No body at all gives EEMPTY, while the empty string in the table above gives EBADANSWER.
    Answer no_body;
    be.then(no_body);
    EXPECT_EQ(dvmovie_is_movie("tt1", nullptr), DVMOVIE_EEMPTY);
    EXPECT_STREQ(dvmovie_last_error(), "empty body");

    be.then(Answer::transport(std::string("down")));
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: down");

    // Every query starts with a clean status.
    be.then(Answer::ok("false"));
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_last_error(), "");
}

TEST_F(IsMovie, NoBodyFreeFallsBackToFree) {
    be.has_free = false;
    be.install();
    be.then(Answer::ok("true"));
    int32_t movie = 0;
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 1);
}

TEST_F(IsMovie, LazyDefaultsAndStatusReset) {
    g_dv.io_installed = 1;  // a table of null callbacks
    g_dv.last_http_code = 500;
    EXPECT_EQ(dvmovie_is_movie("tt1", nullptr), DVMOVIE_ENOBACKEND);
    // The query fills in the default host before it fails for want of a callback, and the old code
    // 500 is cleared.
    EXPECT_STREQ(g_dv.host, DVMOVIE_DEFAULT_HOST);
    EXPECT_EQ(dvmovie_last_http_code(), 0);
}

TEST_F(IsMovie, OutOfMemoryIs8AndLeaksNothing) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    be.on("IsMovie", Answer::ok("true"));
    be.install();
    // Runs the query once for each allocation to fail, with k as its number; 0 means that none
    // fails. The result is the number of allocations found.
    long points = dvt::alloc::each_failure([&](long k) {
        int32_t movie = -1;
        int32_t rc;
        {
            // The guard covers the query alone, so the expectations below run with allocation back
            // to normal.
            dvt::alloc::Armed armed(k);
            rc = dvmovie_is_movie("tt 1", &movie);
        }
        if (k == 0 || !dvt::alloc::tripped()) {
            EXPECT_EQ(rc, DVMOVIE_OK);
            EXPECT_EQ(movie, 1);
        } else {
            EXPECT_EQ(rc, DVMOVIE_ENOMEM) << k;
            EXPECT_EQ(movie, 0);
            // Running out of memory is told by the code alone, with no error text.
            EXPECT_STREQ(dvmovie_last_error(), "") << k;
        }
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_EQ(points, 2) << "the encoded id and the URL";
}

}  // namespace
