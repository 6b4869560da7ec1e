// The stub backend and the empty table reserved for a network backend.
#include "alloc_inject.h"
#include "test_backend.h"

#include <cstring>
#include <string>

namespace {

// The stub's whole error text. Errors that come through the library are compared with "transport:
// " plus this text, so the stub's text must reach the caller uncut.
constexpr char stub_message[] = "stub IO: not implemented (plug in platform backend)";

class StubBackend : public dvt::LibraryTest {};

TEST_F(StubBackend, CallbacksFailWithTheMessage) {
    dravik_io io = dravik_io_stub();
    EXPECT_EQ(io.ctx, nullptr);
    ASSERT_NE(io.get, nullptr);
    ASSERT_NE(io.post, nullptr);
    ASSERT_NE(io.free, nullptr);

    // The outputs start as junk (pointer 1, status 77), so the checks pass only if a failing
    // callback overwrites the body with null and the status with 0.
    for (bool is_post : {false, true}) {
        char *body = reinterpret_cast<char *>(1), *err = nullptr;
        int64_t status = 77;
        int32_t rc = is_post ? io.post(io.ctx, "u", "tt1", "text/plain", &body, &status, &err)
                             : io.get(io.ctx, "u", &body, &status, &err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(status, 0);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, stub_message);
        // The message belongs to the caller and goes back through the free of the same table.
        io.free(io.ctx, err);
    }
}

TEST_F(StubBackend, NoErrorSlotAllocatesNothing) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dravik_io io = dravik_io_stub();
    char *body = nullptr;
    int64_t status = 0;
    int32_t get_rc, post_rc;
    long allocations;
    {
        // Armed with 0, the injector lets allocations succeed and just counts them. The count is
        // read inside the scope, while the guard is still in place.
        dvt::alloc::Armed armed(0);
        get_rc = io.get(io.ctx, "u", &body, &status, nullptr);
        post_rc = io.post(io.ctx, "u", nullptr, "text/plain", &body, &status, nullptr);
        allocations = dvt::alloc::count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(get_rc, -1);
    EXPECT_EQ(post_rc, -1);
    EXPECT_EQ(body, nullptr);

    // Without memory for the message the failure stands, without a text.
    char *err = reinterpret_cast<char *>(1);
    {
        // Armed with 1, the first allocation fails, and that is the one for the message. The error
        // slot starts at 1, so null must have been written to it.
        dvt::alloc::Armed armed(1);
        get_rc = io.get(io.ctx, "u", &body, &status, &err);
    }
    EXPECT_EQ(get_rc, -1);
    EXPECT_EQ(err, nullptr);
}

TEST_F(StubBackend, ThroughTheLibrary) {
    dravik_io io = dravik_io_stub();
    dvmovie_set_io(&io);
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt0111161", &movie), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(movie, 0);
    EXPECT_EQ(std::string(dvmovie_last_error()), std::string("transport: ") + stub_message);
    // A transport failure leaves the HTTP code at 0, since no answer arrived to give one.
    EXPECT_EQ(dvmovie_last_http_code(), 0);

    char *body = nullptr;
    int64_t code = 5;
    EXPECT_EQ(dv_http_post("https://h/api/AAA/GetMovieBasics", "tt1", &body, &code),
              DVMOVIE_ETRANSPORT);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::string(dvmovie_last_error()), std::string("transport: ") + stub_message);
}

TEST_F(StubBackend, NetworkEntryIsTheEmptyTable) {
    // Asked for twice, the entry must give the same empty table again.
    for (int i = 0; i < 2; ++i) {
        dravik_io io = dravik_io_curl();
        EXPECT_EQ(io.ctx, nullptr);
        EXPECT_EQ(io.get, nullptr);
        EXPECT_EQ(io.post, nullptr);
        EXPECT_EQ(io.free, nullptr);
    }
    dravik_io io = dravik_io_curl();
    dvmovie_set_io(&io);
    EXPECT_EQ(g_dv.io_installed, 1) << "any table counts as installed";
    int32_t movie = -1;
    // With a null get in the table the query ends as if nothing were installed: same code, same
    // message.
    EXPECT_EQ(dvmovie_is_movie("tt0111161", &movie), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    char *body = nullptr;
    int64_t code = 0;
    EXPECT_EQ(dv_http_post("https://h/x", "tt1", &body, &code), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
}

// Only the installed check comes before the cache: a fresh copy is answered
// under either table, anything else fails at the transport.
TEST_F(StubBackend, FetchesAndTheCache) {
    dravik_io stub = dravik_io_stub(), empty = dravik_io_curl();
    dvmovie_set_io(&stub);
    // Both refusals must come before dv_cache_put_basic below; once the record is stored, the same
    // calls are answered without the transport.
    EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(std::string(dvmovie_last_error()), std::string("transport: ") + stub_message);
    EXPECT_EQ(dvmovie_last_http_code(), 0);
    dvmovie_set_io(&empty);
    EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");

    dv_basic record{};
    // The members are plain char pointers, so literals need the cast. The -1 values mark year,
    // duration and kind as absent.
    record.imdb_id = const_cast<char *>("tt0111161");
    record.title = const_cast<char *>("Cached");
    record.year = record.duration = record.is_tv = -1;
    dv_cache_put_basic(&record);
    for (const dravik_io *io : {&stub, &empty}) {
        dvmovie_set_io(io);
        EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK) << dvmovie_last_error();
        ASSERT_EQ(dvmovie_basic_count(), 1);
        EXPECT_STREQ(dvmovie_basic_title(0), "Cached");
    }
    // A null table uninstalls the backend, and now even the cached title is refused.
    dvmovie_set_io(nullptr);
    EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ENOBACKEND)
        << "no table: refused before the cache";
}

}  // namespace
