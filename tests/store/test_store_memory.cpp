// Allocation failure at every point through the layer: making it, and whole
// fetches through it (a miss that stores, a fresh answer, a revalidation, a
// stale answer for a failure, an offline miss, a batch POST), over both
// tables. Each fetch gives its answer, out of memory (8), or a transport
// failure saying the store ran out of memory; nothing leaks.
//
// SQLite's own allocations are left out: before anything opens a database,
// this program gives SQLite an allocator on the C library's malloc that
// pauses the injector, so every failure the injector makes is the layer's or
// the library's. SQLite answers its own failures with SQLITE_NOMEM, which the
// layer takes as a passing fault (the answer goes unstored or unread).
#include "store_test.h"

#include <sqlite3.h>

#include <malloc.h>

#include <cstring>

namespace {

using dvt::Answer;

void *sqlite_malloc(int n) {
    dvt::alloc::Pause pause;
    return std::malloc(static_cast<size_t>(n));
}
void sqlite_free(void *p) { std::free(p); }
void *sqlite_realloc(void *p, int n) {
    dvt::alloc::Pause pause;
    return std::realloc(p, static_cast<size_t>(n));
}
int sqlite_size(void *p) { return static_cast<int>(malloc_usable_size(p)); }
int sqlite_roundup(int n) { return (n + 7) & ~7; }
int sqlite_init(void *) { return SQLITE_OK; }
void sqlite_shutdown(void *) {}

const sqlite3_mem_methods paused_methods = {sqlite_malloc, sqlite_free,    sqlite_realloc, sqlite_size,
                                            sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};

// Before main, so before any database is opened.
const bool sqlite_paused = sqlite3_config(SQLITE_CONFIG_MALLOC, &paused_methods) == SQLITE_OK;

TEST(StoreMemory, SqliteAllocationsAreLeftOut) { EXPECT_TRUE(sqlite_paused); }

TEST(StoreMemory, EveryFailureMakingTheLayer) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    dvt::ScriptedBackend be;
    const dravik_io_many inner_many = be.many_table();
    const dravik_io inner_plain = be.table();
    for (const bool plain : {false, true}) {
        const long points = dvt::alloc::each_failure([&](long k) {
            dvmovie_store_options o = dvst::options(db, nullptr);
            char *why = nullptr;
            dravik_io_many many{};
            dravik_io io{};
            {
                dvt::alloc::Armed armed(k);
                if (plain)
                    io = dvmovie_store_plain(&inner_plain, &o, &why);
                else
                    many = dvmovie_store_many(&inner_many, &o, &why);
            }
            const bool made = plain ? io.get != nullptr : many.send != nullptr;
            if (!dvt::alloc::tripped()) {
                EXPECT_TRUE(made) << k;
            }
            if (made) {
                EXPECT_EQ(why, nullptr);
            } else {
                EXPECT_TRUE(!why || std::string(why) == "store: out of memory") << why;
            }
            std::free(why);
            dvmovie_store_many_free(&many);
            dvmovie_store_plain_free(&io);
            EXPECT_EQ(dvt::alloc::live(), 0) << k;
        });
        EXPECT_GE(points, 1);
    }
}

// What a fetch came to, kept without allocating while the injector is armed.
struct Outcome {
    int32_t rc = -1;
    char message[128] = "";
    char title[32] = "";
    int32_t count = 0;
    bool stale = false;

    void take(int32_t code) {
        rc = code;
        std::snprintf(message, sizeof message, "%s", dvmovie_last_error());
        count = dvmovie_basic_count();
        std::snprintf(title, sizeof title, "%s", count > 0 ? dvmovie_basic_title(0) : "");
        stale = dvmovie_last_response_header("X-Dvmovie-Stale") != nullptr;
    }
};

TEST(StoreMemory, EveryFailureThroughFetches) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    constexpr int64_t day = 86400;
    const std::string one = dvst::basic_body("tt0111161", "One"), two = dvst::basic_body("tt0111161", "Two");
    const std::string batch = "[" + dvst::basic_body("tt0000001", "B1") + "," +
                              dvst::basic_body("tt0000002", "B2") + "," +
                              dvst::basic_body("tt0000003", "B3") + "]";
    const char *const ids[] = {"tt0000001", "tt0000002", "tt0000003"};
    dvt::TempDir dir("dvstore");
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "many");
        int file = 0;
        const long points = dvt::alloc::each_failure([&](long k) {
            dvt::reset_library();
            const std::string db = dir.file((plain ? "plain-" : "many-") + std::to_string(file++) + ".db");
            dvst::FakeClock clock;
            int phase = 0;
            dvt::ScriptedBackend be;
            // By phase: a miss, a fresh answer, a revalidation (over a plain
            // table the answer again in full), a failure, the batch.
            be.script = [&](const std::string &, const std::string &body) {
                if (!body.empty()) return Answer::ok(batch);
                if (phase == 2) return plain ? Answer::ok(two) : Answer::ok("", 304);
                if (phase == 3) return Answer::transport("down");
                return dvst::with_headers(Answer::ok(one), {{"ETag", "\"e1\""}});
            };
            const dravik_io_many inner_many = be.many_table();
            const dravik_io inner_plain = be.table();
            dvmovie_store_options on = dvst::options(db, &clock), off = on;
            off.offline = 1;
            char *why = nullptr;
            dravik_io_many many_on{}, many_off{};
            dravik_io plain_on{}, plain_off{};
            if (plain) {
                plain_on = dvmovie_store_plain(&inner_plain, &on, &why);
                plain_off = dvmovie_store_plain(&inner_plain, &off, &why);
                ASSERT_TRUE(plain_on.get && plain_off.get) << why;
            } else {
                many_on = dvmovie_store_many(&inner_many, &on, &why);
                many_off = dvmovie_store_many(&inner_many, &off, &why);
                ASSERT_TRUE(many_on.send && many_off.send) << why;
            }
            auto install = [&](bool offline) {
                if (plain)
                    dvmovie_set_io(offline ? &plain_off : &plain_on);
                else
                    dvmovie_set_io_many(offline ? &many_off : &many_on);
            };
            install(false);
            dvmovie_set_host("http://svc");
            const int64_t times[] = {0, 10, day, 3 * day, 3 * day, 3 * day};
            Outcome out[6];
            {
                dvt::alloc::Armed armed(k);
                for (phase = 0; phase < 6; ++phase) {
                    clock.now = 1700000000 + times[phase];
                    install(phase == 4);
                    dvmovie_cache_clear();
                    out[phase].take(phase == 5 ? dvmovie_get_basics(ids, 3)
                                    : phase == 4 ? dvmovie_get_basic("tt0068646", nullptr)
                                                 : dvmovie_get_basic("tt0111161", nullptr));
                }
            }
            const bool tripped = dvt::alloc::tripped();
            const char *const expected_title[] = {"One", "One", plain ? "Two" : "One",
                                                  plain ? "Two" : "One", "", "B1"};
            for (int p = 0; p < 6; ++p) {
                SCOPED_TRACE("phase " + std::to_string(p) + ", failure " + std::to_string(k));
                const Outcome &o = out[p];
                if (!tripped) {
                    EXPECT_EQ(o.rc, p == 4 ? DVMOVIE_ETRANSPORT : DVMOVIE_OK) << o.message;
                    EXPECT_STREQ(o.title, expected_title[p]) << o.message << o.stale;
                    EXPECT_EQ(o.stale, p == 3);
                    if (p == 5) {
                        EXPECT_EQ(o.count, 3);
                    }
                    continue;
                }
                const std::string m = o.message;
                const bool fine = o.rc == DVMOVIE_OK || o.rc == DVMOVIE_ENOMEM ||
                                  (o.rc == DVMOVIE_ETRANSPORT &&
                                   (m == "transport: store: out of memory" || m == "transport: down" ||
                                    m == "transport: store: offline, the answer is not stored")) ||
                                  (o.rc == DVMOVIE_EHTTP && m == "HTTP 304");
                EXPECT_TRUE(fine) << o.rc << " " << m;
            }
            dvt::reset_library();
            dvmovie_store_many_free(&many_on);
            dvmovie_store_many_free(&many_off);
            dvmovie_store_plain_free(&plain_on);
            dvmovie_store_plain_free(&plain_off);
            EXPECT_EQ(dvt::alloc::live(), 0) << k;
        });
        EXPECT_GT(points, 20);
        std::printf("%s layer: %ld failure points covered\n", plain ? "plain" : "many", points);
    }
}

}  // namespace
