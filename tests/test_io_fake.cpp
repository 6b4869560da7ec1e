// The canned-response backend: routing, file rules and ownership, through its
// callbacks and through the request wrappers, on temporary directories; and
// the bundled sample data, read by every fetch operation.
#include "accessor_reads.h"
#include "alloc_inject.h"
#include "json_doc.h"
#include "temp_dir.h"
#include "test_backend.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

namespace {

namespace fs = std::filesystem;
using dvt::TempDir;

struct Reply {
    int32_t rc = 0;
    int64_t status = 0;
    std::optional<std::string> body, error;
};

Reply take(const dravik_io &io, int32_t rc, int64_t status, char *body, char *err) {
    Reply r;
    r.rc = rc;
    r.status = status;
    if (body) r.body = body;
    if (err) r.error = err;
    io.free(io.ctx, body);
    io.free(io.ctx, err);
    return r;
}

Reply get(const dravik_io &io, const std::string &url) {
    char *body = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
    int64_t status = -7;
    int32_t rc = io.get(io.ctx, url.c_str(), &body, &status, &err);
    return take(io, rc, status, body, err);
}

Reply post(const dravik_io &io, const std::string &url, const char *request) {
    char *body = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
    int64_t status = -7;
    int32_t rc = io.post(io.ctx, url.c_str(), request, "text/plain", &body, &status, &err);
    return take(io, rc, status, body, err);
}

const std::string base = "https://svc.example/api/AAA/";
std::string detail_url(const std::string &id) {
    return base + "GetMovieDetail?imdbId=" + id + "&language=en-US";
}
std::string basic_url(const std::string &id) {
    return base + "GetMovieBasic?imdbId=" + id + "&language=en-US";
}
const std::string details_url = base + "GetMovieDetails?read=true&getKeys=false";
const std::string basics_url = base + "GetMovieBasics?read=true&ignoreNew=true&getKeys=false";
const std::string trans_url =
    base + "GetMovieTranslations?read=true&getKeys=false&part1=zh&part2=CN";

class CannedBackend : public dvt::LibraryTest {
protected:
    TempDir dir;
    dravik_io io = dravik_io_fake(dir.path().c_str());
};

TEST_F(CannedBackend, TableAndDirectory) {
    ASSERT_NE(io.get, nullptr);
    ASSERT_NE(io.post, nullptr);
    ASSERT_NE(io.free, nullptr);
    EXPECT_STREQ(static_cast<const char *>(io.ctx), dir.path().c_str());

    dravik_io none = dravik_io_fake(nullptr);
    EXPECT_EQ(none.ctx, io.ctx) << "one directory buffer for the process";
    EXPECT_STREQ(static_cast<const char *>(none.ctx), "canned");

    std::string long_dir(600, 'd');
    long_dir.replace(0, 5, "/tmp/");
    dravik_io cut = dravik_io_fake(long_dir.c_str());
    EXPECT_EQ(std::string(static_cast<const char *>(cut.ctx)), long_dir.substr(0, 511));

    // A later table redirects the earlier ones.
    TempDir other;
    other.write("basic-tt1.json", "{\"from\":\"other\"}");
    dir.write("basic-tt1.json", "{\"from\":\"first\"}");
    dravik_io first = dravik_io_fake(dir.path().c_str());
    EXPECT_EQ(get(first, basic_url("tt1")).body, "{\"from\":\"first\"}");
    dravik_io_fake(other.path().c_str());
    EXPECT_EQ(get(first, basic_url("tt1")).body, "{\"from\":\"other\"}");

    // A table's own directory text given back, whole or in part.
    dravik_io again = dravik_io_fake(static_cast<const char *>(first.ctx));
    EXPECT_STREQ(static_cast<const char *>(again.ctx), other.path().c_str());
    dravik_io_fake(long_dir.c_str());
    dravik_io tail = dravik_io_fake(static_cast<const char *>(first.ctx) + 5);
    EXPECT_EQ(std::string(static_cast<const char *>(tail.ctx)), long_dir.substr(5, 506));
}

TEST_F(CannedBackend, IsMovieRule) {
    const struct {
        const char *url;
        const char *answer;
    } cases[] = {
        {"https://h/api/AAA/IsMovie?imdbId=tt0111161", "true"},
        {"https://h/api/AAA/IsMovie?imdbId=abc", "false"},         // no "tt" and digit
        {"https://h/api/AAA/IsMovie?imdbId=ttx1", "false"},
        {"https://h/api/AAA/IsMovie?imdbId=", "false"},
        {"https://h/api/AAA/IsMovie?imdbId=tt9999999", "false"},
        {"https://h/api/AAA/IsMovie?imdbId=tt99999990", "true"},  // not exactly tt9999999
        {"https://h/api/AAA/IsMovie?imdbId=tt9123456", "true"},   // tt9, 9 characters
        {"https://h/api/AAA/IsMovie?imdbId=tt912345678", "false"},  // tt9, 11 characters
        {"https://h/api/AAA/IsMovie?imdbId=tt90000000000", "false"},
        {"https://h/api/AAA/IsMovie?imdbId=tt12345678", "true"},
        {"https://h/api/AAA/IsMovie?imdbId=ttt9999999", "false"},  // "ttt9..." holds tt9999999
        {"https://h/api/AAA/IsMovie?imdbId=tt9999999x", "true"},   // letters join the id
        {"http://tt1.example/api/AAA/IsMovie?imdbId=tt9999999", "true"},  // the host is searched too
    };
    for (const auto &c : cases) {
        Reply r = get(io, c.url);
        EXPECT_EQ(r.rc, 0) << c.url;
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_EQ(r.body, c.answer) << c.url;
        EXPECT_EQ(r.error, std::nullopt) << c.url;
    }

    // Through the library: the id is percent-encoded into the default host's URL.
    dvmovie_set_io(&io);
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt9999999", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 0);
    EXPECT_EQ(dvmovie_is_movie("tt0068646", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(dvmovie_last_http_code(), 200);
}

TEST_F(CannedBackend, GetCandidatesInOrder) {
    // Detail: detail-, then the truncated sample, then the plain sample.
    dir.write("sample-GetMovieDetail-tt0111161.json", "plain");
    EXPECT_EQ(get(io, detail_url("tt0111161")).body, "plain");
    dir.write("sample-GetMovieDetail-tt0111161-TRUNCATED.json", "truncated");
    EXPECT_EQ(get(io, detail_url("tt0111161")).body, "truncated");
    dir.write("detail-tt0111161.json", "detail");
    Reply r = get(io, detail_url("tt0111161"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "detail");
    EXPECT_EQ(r.error, std::nullopt);

    dir.write("sample-GetMovieBasic-tt2.json", "sample");
    EXPECT_EQ(get(io, basic_url("tt2")).body, "sample");
    dir.write("basic-tt2.json", "basic");
    EXPECT_EQ(get(io, basic_url("tt2")).body, "basic");

    // A batch endpoint sent as GET goes to the single-title route its name holds.
    EXPECT_EQ(get(io, base + "GetMovieDetails?imdbId=tt0111161").body, "detail");
    EXPECT_EQ(get(io, base + "GetMovieBasics?imdbId=tt2").body, "basic");
    // The id is the first "tt" with a digit behind it, cut at 31 characters.
    EXPECT_EQ(get(io, base + "GetMovieBasic?x=ttt2&imdbId=tt0111161").body, "basic");
    std::string id31 = "tt" + std::string(29, '7');
    dir.write("basic-" + id31 + ".json", "long");
    EXPECT_EQ(get(io, basic_url(id31 + "777abc")).body, "long");
    // An empty file is an empty answer.
    dir.write("basic-tt3.json", "");
    r = get(io, basic_url("tt3"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.body, "");
}

TEST_F(CannedBackend, GetFailures) {
    const struct {
        std::string url;
        int64_t status;
        const char *error;
    } cases[] = {
        {detail_url("tt404"), 404, "fake: detail not found"},
        {basic_url("tt404"), 404, "fake: basic not found"},
        {base + "GetMovieTranslations?imdbId=tt1", 0, "fake: unknown GET"},
        {"", 0, "fake: unknown GET"},
    };
    for (const auto &c : cases) {
        Reply r = get(io, c.url);
        EXPECT_EQ(r.rc, -1) << c.url;
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.body, std::nullopt) << c.url;
        EXPECT_EQ(r.error, c.error) << c.url;
    }
    // No error slot: the same failure and nothing to hand over.
    char *body = nullptr;
    int64_t status = 0;
    EXPECT_EQ(io.get(io.ctx, detail_url("tt404").c_str(), &body, &status, nullptr), -1);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(io.get(io.ctx, "nowhere", &body, &status, nullptr), -1);
    EXPECT_EQ(status, 0);
}

// A directory opens like a file but cannot be read whole. Some file systems
// give it a nominal size of up to LONG_MAX when seeking to its end; nothing of
// that size may be asked of the allocator (valgrind and the sanitizers report
// it), so this runs in every build.
TEST_F(CannedBackend, UnreadableFileIs500) {
    // The status is the last attempt's: with the plain sample missing, 404.
    fs::create_directories(dir.file("basic-tt5.json"));
    EXPECT_EQ(get(io, basic_url("tt5")).status, 404);
    fs::create_directories(dir.file("sample-GetMovieBasic-tt5.json"));
    Reply r = get(io, basic_url("tt5"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, std::nullopt);
    EXPECT_EQ(r.error, "fake: basic not found");

    dvmovie_set_io(&io);
    char *body = nullptr;
    int64_t code = 0;
    EXPECT_EQ(dv_http_get(basic_url("tt5").c_str(), &body, &code), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(dvmovie_last_http_code(), 500);
    EXPECT_STREQ(dvmovie_last_error(), "transport: fake: basic not found");
}

TEST_F(CannedBackend, ThroughTheWrappers) {
    dir.write("detail-tt1.json", "{\"imDbId\":\"tt1\"}");
    dvmovie_set_io(&io);
    char *body = nullptr;
    int64_t code = 0;
    EXPECT_EQ(dv_http_get(detail_url("tt1").c_str(), &body, &code), DVMOVIE_OK);
    EXPECT_STREQ(body, "{\"imDbId\":\"tt1\"}");
    EXPECT_EQ(code, 200);
    std::free(body);  // every body is releasable by the general heap release too

    EXPECT_EQ(dv_http_get(detail_url("tt2").c_str(), &body, &code), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: fake: detail not found");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
    EXPECT_EQ(g_dv.header_count, 0);

    EXPECT_EQ(dv_http_post(base.c_str(), "tt1", &body, &code), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: fake: unknown POST");
    EXPECT_EQ(dvmovie_last_http_code(), 0);

    EXPECT_EQ(dv_http_post(details_url.c_str(), "tt1,tt2", &body, &code), DVMOVIE_OK);
    EXPECT_STREQ(body, "[{\"imDbId\":\"tt1\"}]");
    std::free(body);
}

TEST_F(CannedBackend, PostRoutes) {
    // Basics: one batch file answers every id list.
    dir.write("sample-GetMovieBasics-batch2.json", "[2]");
    EXPECT_EQ(post(io, basics_url, "tt1").body, "[2]");
    dir.write("basics-batch.json", "[1]");
    for (const char *ids : {"tt1", "tt7,tt8", "", static_cast<const char *>(nullptr)}) {
        Reply r = post(io, basics_url, ids);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[1]");
    }

    // Translations: the file, else "[]", never an error.
    Reply r = post(io, trans_url, "tt1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.error, std::nullopt);
    dir.write("translations-batch.json", "[{\"imDbId\":\"tt1\"}]");
    EXPECT_EQ(post(io, trans_url, nullptr).body, "[{\"imDbId\":\"tt1\"}]");

    TempDir empty;
    dravik_io_fake(empty.path().c_str());
    const struct {
        std::string url;
        int64_t status;
        const char *error;
    } failures[] = {
        {basics_url, 404, "fake: basics batch not found"},
        {base + "GetMovieBasic?imdbId=tt1", 0, "fake: unknown POST"},
        {base + "IsMovie?imdbId=tt1", 0, "fake: unknown POST"},
    };
    for (const auto &f : failures) {
        Reply fr = post(io, f.url, "tt1");
        EXPECT_EQ(fr.rc, -1) << f.url;
        EXPECT_EQ(fr.status, f.status) << f.url;
        EXPECT_EQ(fr.body, std::nullopt) << f.url;
        EXPECT_EQ(fr.error, f.error) << f.url;
    }
}

TEST_F(CannedBackend, DetailBatchAssembly) {
    dir.write("detail-tt1.json", "{\"a\":1}");
    dir.write("sample-GetMovieDetail-tt3-TRUNCATED.json", "{\"c\":3}");
    dir.write("sample-GetMovieDetail-tt2.json", "{\"plain\":2}");  // GET only
    dir.write("detail-tt4.json", std::string("x\0hidden", 8));  // taken up to its first NUL
    const struct {
        const char *ids;
        const char *body;
    } cases[] = {
        {"tt1, tt2,,tt3", "[{\"a\":1},{\"c\":3}]"},
        {"tt3,tt1", "[{\"c\":3},{\"a\":1}]"},
        {",,tt1,,", "[{\"a\":1}]"},
        {"  tt1", "[{\"a\":1}]"},
        {"tt1 ,tt1", "[{\"a\":1},{\"a\":1}]"},   // the id ends at the blank
        {"\ttt1", "[]"},                        // only blanks are skipped
        {"x-tt1", "[]"},                        // a token is not searched for "tt"
        {"tt2", "[]"},
        {"tt4,tt1", "[x,{\"a\":1}]"},
        {"", "[]"},
        {nullptr, "[]"},
    };
    for (const auto &c : cases) {
        Reply r = post(io, details_url, c.ids);
        EXPECT_EQ(r.rc, 0) << (c.ids ? c.ids : "(none)");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body) << (c.ids ? c.ids : "(none)");
        EXPECT_EQ(r.error, std::nullopt);
    }
}

TEST_F(CannedBackend, DetailBatchGrowsPastTheFirstBuffer) {
    // Texts far larger than the 4096-byte first buffer, and many small ones.
    std::string big(10000, 'b'), huge(50000, 'h'), expected = "[";
    dir.write("detail-tt1.json", big);
    dir.write("detail-tt2.json", huge);
    std::string ids = "tt1,tt2";
    expected += big + "," + huge;
    for (int i = 0; i < 300; ++i) {
        std::string id = "tt" + std::to_string(100 + i), text = "{\"n\":" + std::to_string(i) + "}";
        dir.write("detail-" + id + ".json", text);
        ids += "," + id;
        expected += "," + text;
    }
    expected += "]";
    Reply r = post(io, details_url, ids.c_str());
    EXPECT_EQ(r.rc, 0);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.body->size(), expected.size());
    EXPECT_TRUE(*r.body == expected);
}

// No URL or request body names a file outside the directory: ids are letters
// and digits only. Each id below would reach a file saying OUTSIDE if it took
// "/", "." or decoded percent escapes along (the directories such a path would
// pass through exist).
TEST_F(CannedBackend, PathsStayInsideTheDirectory) {
    dir.write("outside/secret.json", "OUTSIDE");
    dir.write("canned/outside/secret.json", "OUTSIDE");
    dir.write("canned/basic-tt1.json", "INSIDE");
    dir.write("canned/detail-tt1.json", "INSIDE");
    for (const char *d : {"basic-tt1", "detail-tt1", "basic-", "detail-", "basic-..", "detail-.."})
        fs::create_directories(dir.file("canned/") + d);
    dravik_io_fake(dir.file("canned").c_str());

    const char *ids[] = {
        "tt1/../../outside/secret", "tt1%2F..%2F..%2Foutside%2Fsecret",
        "/../../outside/secret",    "%2F..%2F..%2Foutside%2Fsecret",
        "../../outside/secret",     "..%2F..%2Foutside%2Fsecret",
    };
    for (const char *id : ids) {
        for (const std::string &url : {basic_url(id), detail_url(id)}) {
            Reply r = get(io, url);
            if (r.body)
                EXPECT_EQ(r.body, "INSIDE") << url;
            else
                EXPECT_EQ(r.status, 404) << url;
        }
        Reply r = post(io, details_url, id);
        ASSERT_TRUE(r.body) << id;
        EXPECT_TRUE(*r.body == "[]" || *r.body == "[INSIDE]") << id << ": " << *r.body;
    }
}

// A request that blocks (the open of a FIFO waits for a writer) is cut short
// by this timer, whose handler leaves out SA_RESTART, and noted: a regression
// fails instead of hanging. It rings again each second after the first, as one
// request may open several FIFOs.
volatile sig_atomic_t request_blocked = 0;

class AlarmGuard {
public:
    AlarmGuard() {
        struct sigaction sa {};
        sa.sa_handler = [](int) { request_blocked = 1; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        const itimerval ring{{1, 0}, {5, 0}};
        setitimer(ITIMER_REAL, &ring, nullptr);
    }
    ~AlarmGuard() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    AlarmGuard(const AlarmGuard &) = delete;
    AlarmGuard &operator=(const AlarmGuard &) = delete;

private:
    struct sigaction old_ {};
};

// What the directory holds is served only when it is a regular file whose
// real path lies inside the directory's real path. A name that leads out is
// missing (404), whatever it leads to; a FIFO or a directory inside is
// unreadable (500), at once. The directory itself may be given through a
// symlink.
TEST_F(CannedBackend, OnlyRegularFilesInsideAreServed) {
    dir.write("outside/secret.json", "OUTSIDE");
    dir.write("canned-2/secret.json", "OUTSIDE");
    dir.write("canned/sub/inside.json", "INSIDE");
    fs::create_directory_symlink("../outside", dir.file("canned/out"));
    fs::create_directory_symlink("sub", dir.file("canned/in"));
    fs::create_directory_symlink("canned", dir.file("link"));

    enum Kind { linked, fifo, directory };
    const struct {
        const char *id;
        Kind kind;
        std::string target;  // of a link
        int64_t status;
    } cases[] = {
        {"tt1", linked, dir.file("outside/secret.json"), 404},
        {"tt2", linked, "../outside/secret.json", 404},
        {"tt3", linked, "out/secret.json", 404},          // a symlinked directory leads out
        {"tt4", linked, "../canned-2/secret.json", 404},  // the directory's name, but no "/"
        {"tt5", linked, "/dev/zero", 404},                // a device, outside as well
        {"tt6", linked, "..", 404},                       // a directory outside
        {"tt7", fifo, "", 500},
        {"tt8", directory, "", 500},
        {"tt9", linked, "sub/inside.json", 200},
        {"tt10", linked, "in/inside.json", 200},  // a symlinked directory that stays inside
        {"tt11", linked, dir.file("link/sub/inside.json"), 200},
    };
    // Each under the name the batch reads and under the last name of each GET
    // route, whose status the GET reports.
    for (const auto &c : cases) {
        for (const char *tmpl : {"canned/detail-%s.json", "canned/sample-GetMovieDetail-%s.json",
                                 "canned/sample-GetMovieBasic-%s.json"}) {
            char name[64];
            std::snprintf(name, sizeof name, tmpl, c.id);
            const std::string path = dir.file(name);
            if (c.kind == linked) fs::create_symlink(c.target, path);
            if (c.kind == directory) fs::create_directory(path);
            if (c.kind == fifo) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << name;
            }
        }
    }

    for (const std::string &folder : {dir.file("canned"), dir.file("link")}) {
        dravik_io_fake(folder.c_str());
        for (const auto &c : cases) {
            SCOPED_TRACE(folder + " " + c.id);
            auto guarded = [](auto request) {
                AlarmGuard guard;
                return request();
            };
            const Reply r[] = {guarded([&] { return get(io, detail_url(c.id)); }),
                               guarded([&] { return get(io, basic_url(c.id)); }),
                               guarded([&] { return post(io, details_url, c.id); })};
            const bool served = c.status == 200;
            for (const Reply &g : {r[0], r[1]}) {
                EXPECT_EQ(g.rc, served ? 0 : -1);
                EXPECT_EQ(g.status, c.status);
                EXPECT_EQ(g.body, served ? std::optional<std::string>("INSIDE") : std::nullopt);
            }
            EXPECT_EQ(r[2].status, 200);
            EXPECT_EQ(r[2].body, served ? "[INSIDE]" : "[]") << "the batch skips what is refused";
        }
    }
    EXPECT_EQ(request_blocked, 0) << "a request waited on a FIFO";

    // The batch files are read the same way.
    fs::create_symlink("../outside/secret.json", dir.file("canned/basics-batch.json"));
    fs::create_symlink("../outside/secret.json", dir.file("canned/translations-batch.json"));
    Reply basics = post(io, basics_url, "tt1");
    EXPECT_EQ(basics.rc, -1);
    EXPECT_EQ(basics.status, 404);
    EXPECT_EQ(basics.error, "fake: basics batch not found");
    Reply trans = post(io, trans_url, "tt1");
    EXPECT_EQ(trans.rc, 0);
    EXPECT_EQ(trans.body, "[]");
}

// Every allocation that fails ends the request cleanly: either the complete
// answer or -1 with no body, and nothing leaked.
TEST_F(CannedBackend, AllocationFailures) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string big(5000, 'a');
    dir.write("detail-tt1.json", big);
    dir.write("detail-tt2.json", "{}");
    dir.write("sample-GetMovieBasic-tt3.json", "{}");
    dir.write("basics-batch.json", "[]");

    struct Request {
        const char *what;
        bool is_post;
        std::string url;
        const char *ids;
        std::optional<std::string> answer;  // none: the request fails anyway
        std::set<std::string> partial = {};  // answers that a failing allocation may leave
    };
    const std::string full = "[" + big + ",{}]";
    const Request requests[] = {
        {"IsMovie", false, base + "IsMovie?imdbId=tt1", nullptr, "true"},
        {"detail", false, detail_url("tt1"), nullptr, big},
        {"basic sample", false, basic_url("tt3"), nullptr, "{}"},
        {"missing", false, detail_url("tt9"), nullptr, std::nullopt},
        {"unknown", false, base + "Other", nullptr, std::nullopt},
        {"basics", true, basics_url, "tt1", "[]"},
        // A file that cannot be read for want of memory is skipped like a missing one.
        {"detail batch", true, details_url, "tt1,tt2,tt9", full, {"[" + big + "]", "[{}]", "[]"}},
        {"translations", true, trans_url, "tt1", "[]"},
    };
    for (const auto &rq : requests) {
        std::set<int64_t> failure_statuses;
        dvt::alloc::each_failure([&](long k) {
            char *body = nullptr, *err = nullptr;
            int64_t status = 0;
            int32_t rc;
            {
                dvt::alloc::Armed armed(k);
                rc = rq.is_post ? io.post(io.ctx, rq.url.c_str(), rq.ids, "text/plain", &body,
                                          &status, &err)
                                : io.get(io.ctx, rq.url.c_str(), &body, &status, &err);
            }
            std::optional<std::string> got, error;
            if (body) got = body;
            if (err) error = err;
            std::free(body);
            std::free(err);
            EXPECT_EQ(dvt::alloc::live(), 0) << rq.what << " k=" << k;
            dvt::alloc::forget();
            if (rc == 0) {
                EXPECT_EQ(status, 200) << rq.what << " k=" << k;
                ASSERT_TRUE(got) << rq.what << " k=" << k;
                bool expected = got == rq.answer || (k != 0 && rq.partial.count(*got));
                EXPECT_TRUE(expected) << rq.what << " k=" << k << ": " << got->size() << " bytes";
                return;
            }
            EXPECT_EQ(rc, -1) << rq.what << " k=" << k;
            EXPECT_EQ(got, std::nullopt) << rq.what << " k=" << k;
            if (k == 0) {
                EXPECT_EQ(rq.answer, std::nullopt) << rq.what;
            }
            failure_statuses.insert(status);
            if (rq.is_post && rq.url == details_url) {
                // The assembly fails without a status or an error text.
                EXPECT_EQ(status, 0) << k;
                EXPECT_EQ(error, std::nullopt) << k;
            }
        });
        if (std::string_view(rq.what) == "basic sample") {
            EXPECT_TRUE(failure_statuses.count(500)) << "a read buffer that cannot be had is 500";
        }
    }
}

// --- the bundled sample data, read by every fetch operation -----------------

std::vector<std::string> bundled_ids() {
    std::vector<std::string> ids;
    for (const auto &e : fs::directory_iterator(DVMOVIE_CANNED_DIR)) {
        std::string name = e.path().filename().string();
        if (name.rfind("basic-", 0) == 0) ids.push_back(name.substr(6, name.size() - 6 - 5));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool parses(char *json) { return dvt::JsonDoc(dvt::take_text(json)).is_object(); }

class BundledData : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        io = dravik_io_fake(DVMOVIE_CANNED_DIR);
        dvmovie_set_io(&io);
    }
    dravik_io io{};
};

TEST_F(BundledData, EveryTitleThroughEveryFetch) {
    const std::vector<std::string> ids = bundled_ids();
    ASSERT_GE(ids.size(), 5u);
    std::vector<const char *> id_ptrs;
    for (const auto &id : ids) {
        SCOPED_TRACE(id);
        id_ptrs.push_back(id.c_str());
        ASSERT_TRUE(fs::exists(std::string(DVMOVIE_CANNED_DIR) + "/detail-" + id + ".json"));
        int32_t movie = -1;
        EXPECT_EQ(dvmovie_is_movie(id.c_str(), &movie), DVMOVIE_OK);
        EXPECT_EQ(movie, 1);

        ASSERT_EQ(dvmovie_get_basic(id.c_str(), nullptr), DVMOVIE_OK) << dvmovie_last_error();
        ASSERT_EQ(dvmovie_basic_count(), 1);
        EXPECT_STREQ(dvmovie_basic_imdb_id(0), id.c_str());
        ASSERT_NE(dvmovie_basic_title(0), nullptr);
        ASSERT_NE(dvmovie_basic_plot(0), nullptr);
        int32_t year = dvmovie_basic_year(0);
        EXPECT_GT(year, 1900);
        EXPECT_GT(dvmovie_basic_ratings_count(0), 0);
        EXPECT_TRUE(parses(dvmovie_basic_to_json(0)));
        std::string title = dvmovie_basic_title(0);

        ASSERT_EQ(dvmovie_get_detail(id.c_str(), "de-DE", 0), DVMOVIE_OK) << dvmovie_last_error();
        ASSERT_EQ(dvmovie_detail_count(), 1);
        EXPECT_STREQ(dvmovie_detail_imdb_id(0), id.c_str());
        EXPECT_EQ(dvmovie_detail_title(0), title);
        EXPECT_EQ(dvmovie_detail_start_year(0), year);
        EXPECT_FALSE(std::isnan(dvmovie_detail_imdb_rating(0)));
        EXPECT_TRUE(parses(dvmovie_detail_to_json(0)));
    }

    ASSERT_EQ(dvmovie_get_basics(id_ptrs.data(), id_ptrs.size()), DVMOVIE_OK)
        << dvmovie_last_error();
    EXPECT_EQ(dvmovie_basic_count(), static_cast<int32_t>(ids.size()))
        << "the batch file holds every title";
    ASSERT_EQ(dvmovie_get_details(id_ptrs.data(), id_ptrs.size(), nullptr, 0), DVMOVIE_OK)
        << dvmovie_last_error();
    ASSERT_EQ(dvmovie_detail_count(), static_cast<int32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_STREQ(dvmovie_detail_imdb_id(static_cast<int32_t>(i)), ids[i].c_str());
    ASSERT_EQ(dvmovie_get_translations(id_ptrs.data(), id_ptrs.size(), nullptr, nullptr),
              DVMOVIE_OK)
        << dvmovie_last_error();
    EXPECT_GT(dvmovie_trans_count(), 0);
    for (int32_t i = 0; i < dvmovie_trans_count(); ++i) EXPECT_NE(dvmovie_trans_imdb_id(i), nullptr);
}

// Every section of a detail answer, and the member forms the readers accept.
TEST_F(BundledData, RecordsAsWritten) {
    ASSERT_EQ(dvmovie_get_detail("tt0111161", nullptr, 0), DVMOVIE_OK) << dvmovie_last_error();
    dvt::expect_reads(0, {
        {dvmovie_detail_genres, "Drama"},
        {dvmovie_detail_directors, "Frank Darabont"},
        {dvmovie_detail_title_type, "movie"},
        {dvmovie_detail_imdb_rating, 9.3},
        {dvmovie_detail_runtime, 142},
        {dvmovie_detail_is_tv, 0},
        {dvmovie_detail_cast_count, 3},
        {dvmovie_detail_cast_name, 1, "Morgan Freeman"},
        {dvmovie_detail_cast_role, 1, "Ellis Boyd 'Red' Redding"},
        {dvmovie_detail_cast_birthday, 1, "1937-06-01"},
        {dvmovie_detail_picture_count, 2},
        {dvmovie_detail_picture_item_w, 0, 1920},
        {dvmovie_detail_picture_item_h, 1, 720},
        {dvmovie_detail_provider_count, 2},
        {dvmovie_detail_provider_name, 0, "Northwind Video"},
        // The second provider has no "logoUrl"; its "myProperty" stands in.
        {dvmovie_detail_provider_logo, 1, "https://img.dvmovie.example.com/logo/kestrel.png"},
        {dvmovie_detail_video_count, 2},
        {dvmovie_detail_video_site, 0, "YouTube"},
        {dvmovie_detail_related_count, 3},
        {dvmovie_detail_related_id, 0, "tt0068646"},
    });
    EXPECT_NE(dvmovie_detail_extension1(0), nullptr);

    ASSERT_EQ(dvmovie_get_detail("tt0903747", nullptr, DV_DETAIL_CAST), DVMOVIE_OK);
    dvt::expect_reads(0, {
        {dvmovie_detail_is_tv, 1},
        {dvmovie_detail_end_year, 2013},
        {dvmovie_detail_title_type, "tvSeries"},
    });
    ASSERT_EQ(dvmovie_get_detail("tt0133093", nullptr, 0), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_detail_poster_url(0), "") << "n/a reads as an empty text";
    EXPECT_STREQ(dvmovie_detail_directors(0), "Lana Wachowski, Lilly Wachowski");
    EXPECT_STREQ(dvmovie_detail_genres(0), "Action, Sci-Fi");
    ASSERT_EQ(dvmovie_get_detail("tt1375666", nullptr, 0), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_detail_cast_count(0) + dvmovie_detail_picture_count(0) +
                  dvmovie_detail_provider_count(0) + dvmovie_detail_video_count(0) +
                  dvmovie_detail_related_count(0),
              0);

    ASSERT_EQ(dvmovie_get_basic("tt0068646", nullptr), DVMOVIE_OK);
    dvt::expect_reads(0, {
        {dvmovie_basic_genres_count, 2},  // "Crime, Drama" split at the comma
        {dvmovie_basic_genre, 1, "Drama"},
        {dvmovie_basic_directors_count, 1},
        {dvmovie_basic_picture_url, ""},
    });
    ASSERT_EQ(dvmovie_get_basic("tt0468569", nullptr), DVMOVIE_OK);
    dvt::expect_reads(0, {
        {dvmovie_basic_ratings_count, 3},
        {dvmovie_basic_rating_source, 2, "rottenTomatoes"},
        {dvmovie_basic_rating_value, 2, 94.0},
    });
    ASSERT_EQ(dvmovie_get_basic("tt0903747", nullptr), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_basic_is_tv(0), 1);
    EXPECT_EQ(dvmovie_basic_directors_count(0), 0);

    ASSERT_EQ(dvmovie_get_translations(nullptr, 0, nullptr, nullptr), DVMOVIE_EARG);
    const char *ids[] = {"tt0111161"};
    ASSERT_EQ(dvmovie_get_translations(ids, 1, nullptr, nullptr), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_trans_count(), 4);
    dvt::expect_reads(0, {
        {dvmovie_trans_items_count, 3},
        {dvmovie_trans_item_lang, 0, "zh"},
        {dvmovie_trans_item_region, 0, "CN"},
        {dvmovie_trans_item_title, 0, "肖申克的救赎"},
        {dvmovie_trans_item_tagline, 2, nullptr},
    });
    // The third set spells its members with capitals.
    dvt::expect_reads(2, {
        {dvmovie_trans_imdb_id, "tt0468569"},
        {dvmovie_trans_items_count, 1},
        {dvmovie_trans_item_title, 0, "蝙蝠侠：黑暗骑士"},
        {dvmovie_trans_item_region, 0, "CN"},
    });
    EXPECT_EQ(dvmovie_trans_items_count(3), 0);
}

// The truncated sample stands in when the full detail file is missing.
TEST_F(BundledData, TruncatedSample) {
    TempDir copy;
    for (const auto &e : fs::directory_iterator(DVMOVIE_CANNED_DIR))
        if (e.path().filename() != "detail-tt0468569.json")
            fs::copy_file(e.path(), copy.file(e.path().filename().string()));
    dravik_io_fake(copy.path().c_str());
    ASSERT_EQ(dvmovie_get_detail("tt0468569", nullptr, 0), DVMOVIE_OK) << dvmovie_last_error();
    EXPECT_STREQ(dvmovie_detail_title(0), "The Dark Knight");
    EXPECT_EQ(dvmovie_detail_cast_count(0), 2);
    EXPECT_EQ(dvmovie_detail_related_count(0), 1);
    EXPECT_EQ(dvmovie_detail_video_count(0), 0);
    const char *ids[] = {"tt0468569", "tt0111161"};
    ASSERT_EQ(dvmovie_get_details(ids, 2, nullptr, 0), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_detail_count(), 2);
    EXPECT_EQ(dvmovie_detail_cast_count(0), 2);
    EXPECT_EQ(dvmovie_detail_cast_count(1), 3);
}

// A missing title reaches the application as a transport failure with the
// backend's status.
TEST_F(BundledData, MissingTitle) {
    EXPECT_EQ(dvmovie_get_basic("tt0000404", nullptr), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: fake: basic not found");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
    EXPECT_EQ(dvmovie_basic_count(), 0);
    EXPECT_EQ(dvmovie_get_detail("tt0000404", nullptr, 0), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: fake: detail not found");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
}

}  // namespace
