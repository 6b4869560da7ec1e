// Text functions and the request wrappers.
#include "alloc_inject.h"
#include "dvmovie_util_memory.h"
#include "test_backend.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using dvt::Answer;
using dvt::TestBackend;

// Takes over a string the library allocated and frees it, so table rows can compare by content. A
// null records a failure but reads as empty, which lets the remaining rows run.
std::string take(char *p) {
    EXPECT_NE(p, nullptr);
    std::string s = p ? p : "";
    std::free(p);
    return s;
}

struct Text {
    const char *in;
    const char *out;
};

// Encoding goes byte by byte: the unreserved characters pass through and every other byte in the
// table becomes % and two upper-case hex digits. A space is %20, not +, and a lone \xff is encoded
// although it is not valid UTF-8.
TEST(UrlEncode, Table) {
    const Text cases[] = {
        {"", ""},
        {"tt0111161", "tt0111161"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"+/%?&=#", "%2B%2F%25%3F%26%3D%23"},
        {"\x01\x1f\x7f", "%01%1F%7F"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"\xff", "%FF"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(dv_url_encode(c.in)), c.out) << c.in;
    // A null input still yields an allocated empty string; take would record a failure on a null
    // result.
    EXPECT_EQ(take(dv_url_encode(nullptr)), "");
}

TEST(JoinIds, Table) {
    const char *a[] = {"tt1", "tt2", "tt3"};
    // Null entries are skipped together with their separator, so six slots holding two ids give
    // one comma.
    const char *with_nulls[] = {nullptr, "tt1", nullptr, nullptr, "tt2", nullptr};
    const char *nulls[] = {nullptr, nullptr};
    const char *empty_first[] = {"", "", "tt1", "", "tt2"};
    EXPECT_EQ(take(dv_join_ids(a, 3)), "tt1,tt2,tt3");
    EXPECT_EQ(take(dv_join_ids(a, 1)), "tt1");
    EXPECT_EQ(take(dv_join_ids(a, 0)), "");
    EXPECT_EQ(take(dv_join_ids(nullptr, 0)), "");
    EXPECT_EQ(take(dv_join_ids(with_nulls, 6)), "tt1,tt2");
    EXPECT_EQ(take(dv_join_ids(nulls, 2)), "");
    // Empty ids before the first byte written leave no trace; later ones do.
    EXPECT_EQ(take(dv_join_ids(empty_first, 5)), "tt1,,tt2");
}

TEST(Strdup, NullAndCopies) {
    // Null in gives null out here, unlike dv_url_encode, which turns null into an empty string.
    EXPECT_EQ(dv_strdup(nullptr), nullptr);
    EXPECT_EQ(dv_strndup(nullptr, 3), nullptr);
    EXPECT_EQ(take(dv_strdup("")), "");
    EXPECT_EQ(take(dv_strdup("abc")), "abc");
    // dv_strndup copies exactly n bytes, NULs included, and adds one.
    const char src[] = {'a', '\0', 'b', 'c'};
    // The source has no terminator and holds a NUL at index 1, so the copy is compared with
    // memcmp; take would stop after the "a".
    char *p = dv_strndup(src, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, src, 4), 0);
    EXPECT_EQ(p[4], '\0');
    std::free(p);
}

TEST(SetErr, FormatsAndCutsAt511) {
    dv_set_err("HTTP %d", 404);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 404");
    std::string long_text(2000, 'x');
    dv_set_err("%s", long_text.c_str());
    EXPECT_EQ(std::strlen(dvmovie_last_error()), 511u);
    dv_set_err("short");
    EXPECT_STREQ(dvmovie_last_error(), "short");
    // The error text outlives this test, so it is emptied for the out-of-memory test below, which
    // expects to find none.
    dv_set_err("%s", "");
}

TEST(TextFunctions, OutOfMemoryGivesNull) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const char *ids[] = {"tt1", "tt2"};
    for (int which = 0; which < 4; ++which) {
        char *p;
        {
            // The inner block ends this object's life before the expectations run, since those may
            // allocate memory themselves.
            dvt::alloc::Armed armed(1);
            switch (which) {
            case 0: p = dv_strdup("abc"); break;
            case 1: p = dv_strndup("abc", 3); break;
            case 2: p = dv_join_ids(ids, 2); break;
            default: p = dv_url_encode("a b"); break;
            }
        }
        EXPECT_EQ(p, nullptr) << which;
        EXPECT_EQ(dvt::alloc::live(), 0) << which;
        // Running out of memory is signalled by the null result alone; these functions set no
        // error text for it.
        EXPECT_STREQ(dvmovie_last_error(), "");
    }
}

// The growth rule, with and without a bound: contents kept, new slots zeroed.
TEST(Grow, DoublesAndStopsAtTheBound) {
    const uint64_t none = UINT64_MAX;
    // Doubling starts from the old capacity: 16 with a need of 100 goes 32, 64, 128. With a bound
    // of 100, 64 would step to 128 and stops at 100 instead. A need of 200 is past that bound, so
    // it is ignored and 16 doubles up to 256.
    const struct {
        uint64_t cap, need, bound, grown;
    } cases[] = {
        {0, 1, none, 16},       // the first capacity
        {16, 17, none, 32},     // doubling
        {16, 100, none, 128},   // until need fits
        {16, 20, 100, 32},      // under the bound it still doubles
        {64, 65, 100, 100},     // the step past the bound stops at it
        {16, 100, 100, 100},    // need exactly the bound
        {0, 5, 10, 10},         // a first capacity above the bound
        {16, 200, 100, 256},    // need beyond the bound: doubling as without one
        {32, 20, 10, 32},       // room enough already: nothing changes
    };
    const uint64_t initial = 16;
    for (const auto &c : cases) {
        // A capacity of 0 goes with a null array, so grow has to make the first allocation too.
        char *array = c.cap ? static_cast<char *>(std::malloc(c.cap)) : nullptr;
        if (c.cap) std::memset(array, 'x', c.cap);
        uint64_t cap = c.cap;
        ASSERT_TRUE(dvm::grow(array, cap, c.need, initial, c.bound)) << c.cap << " " << c.need;
        EXPECT_EQ(cap, c.grown) << c.cap << " " << c.need << " " << c.bound;
        // Splits the array at the old capacity. When nothing grew, as with 32 and a need of 20,
        // the second part is empty.
        std::string kept(array, c.cap), added(array + c.cap, cap - c.cap);
        EXPECT_EQ(kept, std::string(c.cap, 'x')) << c.cap << " " << c.need;
        EXPECT_EQ(added, std::string(cap - c.cap, '\0')) << c.cap << " " << c.need;
        std::free(array);
    }
}

// ---- request wrappers -------------------------------------------------------

class Wrappers : public dvt::LibraryTest {
protected:
    // The body passes to the caller when a pointer is given and is freed here otherwise. The
    // status lands in the fixture's member, where tests can read it afterwards.
    int32_t get(char **body = nullptr) {
        char *b = nullptr;
        int32_t rc = dv_http_get("https://h/x", &b, &status);
        if (body)
            *body = b;
        else
            std::free(b);
        return rc;
    }
    // Starts at a value other than 0, so that a wrapper writing 0 can be told from one writing
    // nothing.
    int64_t status = -1;
    TestBackend be;
};

TEST_F(Wrappers, NoBackendOrNoCallbackIs7) {
    // A nonzero count shows that the reset happens even when no backend is there to send the
    // request.
    g_dv.header_count = 5;
    EXPECT_EQ(get(), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_EQ(g_dv.header_count, 0);
    EXPECT_EQ(status, 0);

    be.has_get = false;
    be.on("x", Answer::ok("ok"));
    be.install();
    EXPECT_EQ(g_dv.io_installed, 1);
    g_dv.last_http_code = 77;
    EXPECT_EQ(get(), DVMOVIE_ENOBACKEND);
    EXPECT_EQ(g_dv.last_http_code, 77) << "a request that never ran leaves the status alone";
    // The post callback is still there and works.
    char *body = nullptr;
    EXPECT_EQ(dv_http_post("https://h/x", "tt1", &body, &status), DVMOVIE_OK);
    EXPECT_STREQ(body, "ok");
    std::free(body);
    // One recorded request means the refused get never reached the backend. The assertion also
    // guards the indexing below.
    ASSERT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(be.requests[0].method, "POST");
    EXPECT_EQ(be.requests[0].content_type, "text/plain");
    EXPECT_EQ(be.requests[0].body, "tt1");
}

TEST_F(Wrappers, StatusTable) {
    // 200 and 299 are the ends of the success range, 199 and 300 their neighbours. The row of 1 <<
    // 40 would read as 0 if the status were cut to 32 bits.
    const struct {
        int64_t status;
        int32_t code;
        const char *message;
    } cases[] = {
        {200, DVMOVIE_OK, ""},
        {299, DVMOVIE_OK, ""},
        {199, DVMOVIE_EHTTP, "HTTP 199"},
        {300, DVMOVIE_EHTTP, "HTTP 300"},
        {404, DVMOVIE_EHTTP, "HTTP 404"},
        {0, DVMOVIE_EHTTP, "HTTP 0"},
        {-1, DVMOVIE_EHTTP, "HTTP -1"},
        {int64_t{1} << 40, DVMOVIE_EHTTP, "HTTP 1099511627776"},
        {INT64_MIN, DVMOVIE_EHTTP, "HTTP -9223372036854775808"},
    };
    be.install();
    for (const auto &c : cases) {
        be.then(Answer::ok("body", c.status));
        // Empties the text left by the previous row, so a message seen after the call belongs to
        // this one.
        dv_set_err("%s", "");
        char *body = nullptr;
        EXPECT_EQ(get(&body), c.code) << c.status;
        EXPECT_STREQ(dvmovie_last_error(), c.message);
        EXPECT_EQ(dvmovie_last_http_code(), c.status);
        EXPECT_STREQ(body, "body") << "the body stays with the caller whatever the code";
        std::free(body);
    }
}

TEST_F(Wrappers, TransportFailure) {
    be.install();
    be.then(Answer::transport(std::nullopt));
    EXPECT_EQ(get(), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: unknown");

    Answer a = Answer::transport(std::string("connect failed: %s %n"));
    // A status and a partial body do not turn a transport failure into an HTTP one: the code stays
    // DVMOVIE_ETRANSPORT, while both still reach the caller.
    a.status = 503;
    a.body = "partial";
    be.then(a);
    char *body = nullptr;
    EXPECT_EQ(get(&body), DVMOVIE_ETRANSPORT);
    // The backend's text is an argument, never the format.
    EXPECT_STREQ(dvmovie_last_error(), "transport: connect failed: %s %n");
    EXPECT_EQ(dvmovie_last_http_code(), 503);
    EXPECT_STREQ(body, "partial");
    std::free(body);
    // The first failure carried no text, so only the second adds to the count. The body is freed
    // by the caller and is not counted.
    EXPECT_EQ(be.free_calls, 1) << "the error text went back through free";

    // The limit covers the prefix too: "transport: " takes 11 of the 511 bytes, leaving 500 for
    // the backend's text.
    be.then(Answer::transport(std::string(100000, 'e')));
    EXPECT_EQ(get(), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(std::strlen(dvmovie_last_error()), 511u);
}

TEST_F(Wrappers, ErrorTextWithSuccessIsReleasedUnshown) {
    be.install();
    Answer a = Answer::ok("fine");
    a.error = "ignored";
    be.then(a);
    EXPECT_EQ(get(), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_last_error(), "");
    EXPECT_EQ(be.free_calls, 1);
}

TEST_F(Wrappers, WithoutFreeTheErrorTextIsNotReleased) {
    // A backend without free keeps its texts: this one is not even on the
    // heap, so releasing it would crash.
    dravik_io io{};
    // A lambda without captures converts to the plain function pointer the table holds. The other
    // callbacks, free among them, stay null from the io{} above.
    io.get = [](void *, const char *, char **, int64_t *, char **err) -> int32_t {
        static char text[] = "static text";
        *err = text;
        return -1;
    };
    dvmovie_set_io(&io);
    EXPECT_EQ(get(), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: static text");
}

TEST_F(Wrappers, HeaderCountResetBeforeEveryRequest) {
    Answer a = Answer::ok("x");
    a.headers = {{"Content-Type", "text/plain"}};
    // "/with" also occurs in the URL ending in "/without", so keep the longer pattern registered
    // first.
    be.on("/without", Answer::ok("y"));
    be.on("/with", a);
    be.install();
    char *b = nullptr;
    // The request with a header must come first: in the other order the final count of 0 would
    // prove no reset.
    ASSERT_EQ(dv_http_get("https://h/with", &b, &status), DVMOVIE_OK);
    std::free(b);
    EXPECT_EQ(g_dv.header_count, 1);
    ASSERT_EQ(dv_http_get("https://h/without", &b, &status), DVMOVIE_OK);
    std::free(b);
    EXPECT_EQ(g_dv.header_count, 0);
}

}  // namespace
