// The state object, lazy defaults, setters and status operations.
#include "test_backend.h"

#include <cstring>
#include <string>

namespace {

using Config = dvt::LibraryTest;

// The ceiling getter answers 24 while the stored field is still 0, so a stored 0 means that no
// ceiling has been set. The error text starts as an empty string and not as null, so a caller may
// print it before any request.
TEST_F(Config, StateAtLoad) {
    EXPECT_EQ(dvmovie_batch_ceiling(), 24u);
    EXPECT_EQ(g_dv.batch_ceiling, 0u) << "asking for the ceiling writes nothing";
    ASSERT_NE(dvmovie_last_error(), nullptr);
    EXPECT_STREQ(dvmovie_last_error(), "");
    EXPECT_EQ(dvmovie_last_http_code(), 0);
    EXPECT_EQ(g_dv.host[0], '\0');
    EXPECT_EQ(g_dv.ttl_basic, 0);
}

// Passing a null table still applies the defaults for host, ceiling and both TTLs, although no
// backend gets installed.
TEST_F(Config, LazyDefaultsOnSetIo) {
    dvmovie_set_io(nullptr);
    EXPECT_STREQ(g_dv.host, DVMOVIE_DEFAULT_HOST);
    EXPECT_EQ(g_dv.batch_ceiling, 24u);
    EXPECT_EQ(g_dv.ttl_basic, 86400);
    EXPECT_EQ(g_dv.ttl_detail, 21600);
}

// The defaults treat the two TTLs as one pair. {0, 600} keeps its zero and {-1, 0} keeps both
// values, because one nonzero member is enough to mark the pair as set.
TEST_F(Config, TtlPairOnlyResetWhenBothZero) {
    const struct {
        int32_t b, d, want_b, want_d;
    } cases[] = {{0, 0, 86400, 21600}, {0, 600, 0, 600}, {-1, 0, -1, 0}, {5, 7, 5, 7}};
    for (const auto &c : cases) {
        g_dv.ttl_basic = c.b;
        g_dv.ttl_detail = c.d;
        // The host value is irrelevant here; the call is made because setting a host also runs the
        // lazy defaults.
        dvmovie_set_host("h");
        EXPECT_EQ(g_dv.ttl_basic, c.want_b) << c.b << "," << c.d;
        EXPECT_EQ(g_dv.ttl_detail, c.want_d) << c.b << "," << c.d;
    }
}

// Setting 0 stores 24 at once, unlike the untouched state, where the field stays 0.
TEST_F(Config, BatchCeiling) {
    dvmovie_set_batch_ceiling(0);
    EXPECT_EQ(g_dv.batch_ceiling, 24u);
    dvmovie_set_batch_ceiling(1);
    EXPECT_EQ(dvmovie_batch_ceiling(), 1u);
    EXPECT_EQ(g_dv.host[0], '\0') << "the ceiling setter applies no defaults";
}

TEST_F(Config, SetHostTable) {
    const std::string long_host(300, 'a');
    const std::string long_http = "http://" + long_host;
    const struct {
        const char *in;
        std::string want;
    } cases[] = {
        {nullptr, DVMOVIE_DEFAULT_HOST},
        {"", DVMOVIE_DEFAULT_HOST},
        {"example.org", "https://example.org"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"https://a.b/c/", "https://a.b/c/"},
        {"HTTPS://a.b", "https://HTTPS://a.b"},
        {"ftp://a.b", "https://ftp://a.b"},
        {"http:/a", "https://http:/a"},
        {long_host.c_str(), ("https://" + long_host).substr(0, 255)},
        {long_http.c_str(), long_http.substr(0, 255)},
    };
    for (const auto &c : cases) {
        // A different host goes in first, so the rows that expect the default prove that the call
        // replaced the old value.
        dvmovie_set_host("something-else");
        dvmovie_set_host(c.in);
        EXPECT_EQ(std::string(g_dv.host), c.want) << (c.in ? c.in : "(null)");
    }
}

TEST_F(Config, SetIoCopiesTheTable) {
    dravik_io io{};
    io.ctx = &io;
    dvmovie_set_io(&io);
    EXPECT_EQ(g_dv.io_installed, 1) << "a table of null callbacks still counts as installed";
    EXPECT_EQ(g_dv.io.ctx, &io);
    io.ctx = nullptr;
    EXPECT_EQ(g_dv.io.ctx, static_cast<void *>(&io)) << "the caller's table is not kept";
    dvmovie_set_io(nullptr);
    EXPECT_EQ(g_dv.io_installed, 0);
    EXPECT_EQ(g_dv.io.ctx, nullptr);
}

class Headers : public dvt::LibraryTest {
protected:
    // Writes straight into the state, cut to the 64-byte name and 256-byte value buffers with a
    // terminator. It leaves header_count alone, so a test must set the count itself before a slot
    // can be found.
    void slot(int i, const char *name, const char *value) {
        std::snprintf(g_dv.headers[i].name, 64, "%s", name);
        std::snprintf(g_dv.headers[i].value, 256, "%s", value);
    }
};

// "X-On" is a prefix of a stored name and finds nothing, so names are compared whole.
TEST_F(Headers, LookupIgnoresCaseAndTakesTheLowerSlot) {
    slot(0, "X-One", "1");
    slot(1, "content-type", "lower");
    slot(2, "Content-Type", "upper");
    g_dv.header_count = 3;
    EXPECT_STREQ(dvmovie_last_response_header("CONTENT-TYPE"), "lower");
    EXPECT_STREQ(dvmovie_last_response_header("x-one"), "1");
    EXPECT_EQ(dvmovie_last_response_header("X-On"), nullptr);
    EXPECT_EQ(dvmovie_last_response_header(nullptr), nullptr);
    g_dv.header_count = 1;
    EXPECT_EQ(dvmovie_last_response_header("content-type"), nullptr) << "only counted slots";
    g_dv.header_count = 0;
    EXPECT_EQ(dvmovie_last_response_header("X-One"), nullptr);
}

// A count of 1000 is limited to the 32 slots: slot 31 is still found, and a missing name ends in
// null. A negative count acts as an empty table.
TEST_F(Headers, BadCountsStayInsideTheTable) {
    for (int i = 0; i < 32; ++i) slot(i, "A", "a");
    slot(31, "Last", "z");
    g_dv.header_count = 1000;
    EXPECT_STREQ(dvmovie_last_response_header("last"), "z");
    EXPECT_EQ(dvmovie_last_response_header("beyond"), nullptr);
    g_dv.header_count = -5;
    EXPECT_EQ(dvmovie_last_response_header("A"), nullptr);
}

TEST_F(Headers, SlotsWithoutNulAreReadWithinTheirBuffers) {
    std::memset(g_dv.headers[0].name, 'N', 64);
    std::memset(g_dv.headers[0].value, 'v', 256);
    slot(1, "Next", "ok");
    std::memset(g_dv.headers[2].value, 'w', 256);
    // Five bytes include the terminator, so in this slot the name ends properly and the value
    // alone lacks an end.
    std::memcpy(g_dv.headers[2].name, "Full", 5);
    g_dv.header_count = 3;
    EXPECT_STREQ(dvmovie_last_response_header("next"), "ok");
    EXPECT_EQ(dvmovie_last_response_header(std::string(64, 'n').c_str()), nullptr)
        << "a name filling its buffer matches a 64-byte name, but its value has no end";
    EXPECT_EQ(dvmovie_last_response_header("full"), nullptr);
}

}  // namespace
