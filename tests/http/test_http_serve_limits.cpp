// dvmovie serve under attack: requests built to make it hold memory, threads
// or time, to frame a request otherwise than another reader would, or to
// steer the canned backend; each answered within its bounds while other
// clients are served on.
#include <gtest/gtest.h>

#ifdef DVMOVIE_CLI

#include "loopback.h"
#include "serve_fixture.h"

#include "bundled_titles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dvs::Answer;
using dvs::answers_in;
using dvs::port_of;
using dvs::Raw;
using dvs::ServeProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char *is_movie = "/api/AAA/IsMovie?imdbId=";
constexpr const char *details = "/api/AAA/GetMovieDetails?read=true&getKeys=false";

std::string get(const std::string &target, const std::string &fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

std::string post(const std::string &target, const std::string &body,
                 const std::string &fields = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

std::string ids(size_t n, const std::string &id = "tt0111161") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + id;
    return s;
}

long ms_since(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

// Sends the bytes on a connection of its own and reads until `count` answers
// have come or the server closed; how long it took.
struct Exchange {
    std::vector<Answer> answers;
    bool closed = false;
    long ms = 0;
};

Exchange exchange(int port, const std::string &bytes, size_t count = 1, bool shut = false,
                  milliseconds wait = seconds(10)) {
    Exchange e;
    const auto t0 = steady_clock::now();
    Raw c(port);
    if (!c.send(bytes)) return e;
    if (shut) c.shut_write();
    const auto until = steady_clock::now() + wait;
    std::string got;
    while (steady_clock::now() < until) {
        got = c.receive("\r\n\r\n", milliseconds(50));
        e.answers = answers_in(got);
        if (c.closed() || e.answers.size() >= count) break;
        got = c.receive_all(milliseconds(20));
        e.answers = answers_in(got);
        if (c.closed() || e.answers.size() >= count) break;
    }
    e.ms = ms_since(t0);
    e.closed = c.closed();
    return e;
}

// A canned directory: the bundled files, and detail files of `size` bytes for
// the ids given.
std::string canned_with_large_details(const dvt::TempDir &dir, const std::vector<std::string> &large,
                                      size_t size) {
    const std::string canned = dir.file("canned");
    std::filesystem::create_directories(canned);
    for (const auto &entry : std::filesystem::directory_iterator(dvs::bundled_dir()))
        std::filesystem::copy_file(entry.path(), canned + "/" + entry.path().filename().string());
    for (const auto &id : large) {
        std::string json = "{\"imDbId\":\"" + id + "\",\"pad\":\"";
        json += std::string(size - json.size() - 2, 'p') + "\"}";
        EXPECT_TRUE(dir.write("canned/detail-" + id + ".json", json));
    }
    return canned;
}

// Two bodies alike; when not, their sizes and where they part, rather than
// megabytes of both.
::testing::AssertionResult same_body(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " were expected, differing from byte "
           << at << ": \"" << got.substr(at, 60) << "\"";
}

class ServeUnderAttack : public dvs::ServeTest {};

// Range is ignored: every answer is whole, 200 (or the backend's 404), on
// GETs and POSTs alike, however many ranges are asked for.
TEST_F(ServeUnderAttack, RangeIsIgnored) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string batch = ids(7), dir = dvs::bundled_dir();
    std::string many = "Range: bytes=";
    for (int i = 0; i < 500; ++i) many += i ? ",0-" : "0-";
    many += "\r\n";
    const struct {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {get(std::string(is_movie) + "tt0111161", "Range: bytes=0-1\r\n"), 200, "true"},
        {get(std::string(is_movie) + "tt0111161", many), 200, "true"},
        {post(details, batch, many), 200, dvs::canned_answer(dir, true, details, batch)},
        {get("/api/AAA/GetMovieBasic?imdbId=tt0000404&language=en-US", "Range: bytes=2-5\r\n"),
         404, "fake: basic not found"},
    };
    for (const auto &c : cases) {
        Exchange e = exchange(port_of(url), c.request);
        ASSERT_EQ(e.answers.size(), 1u) << c.request.substr(0, 80);
        EXPECT_EQ(e.answers[0].status, c.status) << c.request.substr(0, 80);
        EXPECT_TRUE(same_body(e.answers[0].body, c.body)) << c.request.substr(0, 80);
        EXPECT_EQ(e.answers[0].fields.count("content-range"), 0u);
    }
    stop(*server);
}

// A batch asks for at most --max-ids ids (24 by default), decoded bodies
// count against --max-body, and an assembled answer is bounded: beyond any of
// these, 413 with the limit named.
TEST_F(ServeUnderAttack, BatchesAreBounded) {
    constexpr size_t large = 2 * 1024 * 1024;
    const std::string canned =
        canned_with_large_details(tmp_dir, {"tt7000001", "tt7000002", "tt7000003"}, large);
    std::string url;
    auto server = start({"--canned", canned}, url);
    ASSERT_FALSE(url.empty());
    const std::string basics = "/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false";
    const std::string translations =
        "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=de&part2=DE";
    const std::string gzip = "Content-Encoding: gzip\r\n";
    std::string million_ids;  // 1 MiB decoded, far more ids than the ceiling
    while (million_ids.size() < 1024 * 1024 - 10) million_ids += "tt0111161,";
    const std::string three = ids(3);
    const std::string big3 = "tt7000001,tt7000002,tt7000003";

    struct Case {
        std::string request;
        int status;
        std::string body;  // exact, or the text the refusal holds
    };
    const Case cases[] = {
        {post(details, ids(24)), 200, dvs::canned_answer(canned, true, details, ids(24))},
        {post(details, ids(25)), 413, "too many ids: at most 24"},
        {post(basics, ids(25)), 413, "too many ids: at most 24"},
        // The library sends all of a translation call's ids in one request.
        {post(translations, ids(30)), 200,
         dvs::canned_answer(canned, true, translations, ids(30))},
        {post(details, dvh::gzip(three), gzip), 200,
         dvs::canned_answer(canned, true, details, three)},
        {post(details, dvh::gzip(million_ids), gzip), 413, "too many ids"},
        {post(details, dvh::gzip(million_ids + million_ids), gzip), 413,
         "decoded request body too large"},
        {post(details, big3), 413, "answer too large: more than 4 MiB"},
        {get("/api/AAA/GetMovieDetail?imdbId=tt7000001&language=en-US"), 200,
         dvs::canned_answer(canned, false, "/api/AAA/GetMovieDetail?imdbId=tt7000001")},
    };
    auto check = [](const std::string &base, const Case &c) {
        const std::string what = c.request.substr(0, c.request.find('\r'));
        Exchange e = exchange(port_of(base), c.request);
        ASSERT_EQ(e.answers.size(), 1u) << what;
        EXPECT_EQ(e.answers[0].status, c.status) << what;
        if (c.status == 200)
            EXPECT_TRUE(same_body(e.answers[0].body, c.body)) << what;
        else
            EXPECT_NE(e.answers[0].body.find(c.body), std::string::npos)
                << what << ": " << e.answers[0].body;
    };
    for (const auto &c : cases) check(url, c);
    EXPECT_LT(dvh::gzip(million_ids).size(), 16u * 1024) << "the body is not an amplifier";
    stop(*server);

    std::string narrow_url;
    auto narrow = start({"--canned", canned, "--max-ids", "2"}, narrow_url);
    ASSERT_FALSE(narrow_url.empty());
    check(narrow_url, {post(details, ids(2)), 200, dvs::canned_answer(canned, true, details, ids(2))});
    check(narrow_url, {post(details, three), 413, "too many ids: at most 2"});
    stop(*narrow);
}

// 640 idle connections, 64 that drip their headers and 64 that drip a TLS
// ClientHello keep no normal request waiting: each is answered within a
// second, and a connection refused with 400 is closed at once.
TEST_F(ServeUnderAttack, SlowAndIdleConnectionsKeepNoOneWaiting) {
    ASSERT_GE(dvs::more_files(), 1024u) << "too few descriptors for the test";
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    std::string url, tls_url;
    // The default time limit (10 s) is longer than the test: these
    // connections stay the whole time.
    auto server = start({}, url);
    auto tls = start({"--cert", pki.cert(), "--key", pki.key()}, tls_url);
    ASSERT_FALSE(url.empty() || tls_url.empty());

    std::vector<std::unique_ptr<Raw>> idle, slow, hellos;
    for (int i = 0; i < 640; ++i) idle.push_back(std::make_unique<Raw>(port_of(url)));
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<Raw>(port_of(url)));
        slow.back()->send("GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\nX-Drip: ");
        hellos.push_back(std::make_unique<Raw>(port_of(tls_url)));
        // A TLS record header and the start of a ClientHello of 512 bytes.
        hellos.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    for (auto *group : {&idle, &slow, &hellos})
        for (auto &c : *group) ASSERT_TRUE(c->ok());
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        while (!done) {
            for (auto &c : slow) c->send("z");
            for (auto &c : hellos) c->send(std::string(1, '\x01'));
            for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(milliseconds(50));
        }
    });
    // Stopped however the test ends, a failed assertion included.
    struct Stop {
        std::atomic<bool> &done;
        std::thread &thread;
        ~Stop() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } stop_dripping{done, dripper};
    std::this_thread::sleep_for(milliseconds(300));  // all of them accepted and dripping

    for (int round = 0; round < 3; ++round) {
        Exchange e = exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
        ASSERT_EQ(e.answers.size(), 1u) << "round " << round;
        EXPECT_EQ(e.answers[0].body, "true");
        EXPECT_LT(e.ms, 1000) << "round " << round;

        const auto t0 = steady_clock::now();
        httplib::SSLClient cli("127.0.0.1", port_of(tls_url));
        cli.enable_server_certificate_verification(false);
        cli.set_connection_timeout(5);
        cli.set_read_timeout(5);
        auto res = cli.Get((std::string(is_movie) + "tt0111161").c_str());
        ASSERT_TRUE(res) << "round " << round;
        EXPECT_EQ(res->body, "true");
        EXPECT_LT(ms_since(t0), 1000) << "round " << round;
    }
    // A refused request's connection is closed at once, not held.
    Exchange refused = exchange(port_of(url), "GARBAGE\r\n\r\n", 2, false, seconds(5));
    ASSERT_EQ(refused.answers.size(), 1u);
    EXPECT_EQ(refused.answers[0].status, 400);
    EXPECT_TRUE(refused.closed);
    EXPECT_LT(refused.ms, 1000);
    EXPECT_EQ(refused.answers[0].fields["connection"], "close");

    done = true;
    dripper.join();
    for (auto &c : idle) EXPECT_FALSE(c->closed_now()) << "an idle connection was dropped";
    stop(*server);
    stop(*tls);
}

// With --timeout 1: headers dripped byte by byte get 408 once the second is up,
// a body that takes as long again gets 408, an idle connection (new, or after
// its answer) and a TLS handshake that never ends are closed; TLS below 1.2 is
// refused.
TEST_F(ServeUnderAttack, TimeLimits) {
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    std::string url, tls_url;
    auto server = start({"--timeout", "1"}, url);
    auto tls = start({"--timeout", "1", "--cert", pki.cert(), "--key", pki.key()}, tls_url);
    ASSERT_FALSE(url.empty() || tls_url.empty());

    struct Case {
        const char *name;
        bool tls;
        std::string first;   // sent at once
        std::string drip;    // then a byte every 100 ms
        int status;          // of the answer, 0 for none
        long at_least_ms;
    };
    const Case cases[] = {
        {"idle", false, "", "", 0, 800},
        {"dripped headers", false, "GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\n",
         std::string(200, 'x'), 408, 800},
        {"dripped body", false, post(details, std::string(50, 't')).substr(0, 110),
         std::string(200, 't'), 408, 800},
        {"idle after an answer", false, get(std::string(is_movie) + "tt0111161"), "", 200, 800},
        {"dripped ClientHello", true, std::string("\x16\x03\x01\x02\x00", 5),
         std::string(200, '\x01'), 0, 800},
    };
    std::vector<std::thread> pool;
    std::vector<Exchange> got(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        pool.emplace_back([&, i] {
            const Case &c = cases[i];
            Raw conn(port_of(c.tls ? tls_url : url));
            const auto t0 = steady_clock::now();
            conn.send(c.first);
            std::string received;
            for (size_t k = 0; !conn.closed() && ms_since(t0) < 5000; ++k) {
                if (k < c.drip.size()) conn.send(c.drip.substr(k, 1));
                received = conn.receive_all(milliseconds(100));
            }
            got[i].ms = ms_since(t0);
            got[i].closed = conn.closed();
            got[i].answers = answers_in(received);
        });
    }
    for (auto &t : pool) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_TRUE(got[i].closed) << c.name;
        EXPECT_GE(got[i].ms, c.at_least_ms) << c.name;
        EXPECT_LT(got[i].ms, 3500) << c.name;
        if (c.status) {
            ASSERT_FALSE(got[i].answers.empty()) << c.name;
            EXPECT_EQ(got[i].answers.back().status, c.status) << c.name;
        } else {
            EXPECT_TRUE(got[i].answers.empty()) << c.name;
        }
    }

    // TLS 1.1 is refused; TLS 1.2 is taken.
    const std::string connect = "127.0.0.1:" + std::to_string(port_of(tls_url));
    auto s_client = [&](const std::string &options) {
        return dvt::run_process("/bin/sh", {"-c", std::string(DVMOVIE_OPENSSL) + " s_client -connect " +
                                                      connect + " " + options + " </dev/null"},
                                tmp);
    };
    dvt::ProcessResult old = s_client("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    dvt::ProcessResult current = s_client("-tls1_2");
    EXPECT_NE(old.status, 0) << old.out;
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_NE(current.out.find("Protocol  : TLSv1.2"), std::string::npos) << current.out;
    stop(*server);
    stop(*tls);
}

// When every connection is taken, a new one closes the oldest idle one; when
// none is idle, the one whose headers have been coming in the longest.
TEST_F(ServeUnderAttack, AFullServerClosesIdleConnectionsFirst) {
    std::string url;
    auto server = start({"--max-connections", "16", "--timeout", "30"}, url);
    ASSERT_FALSE(url.empty());
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<Raw>(port_of(url)));
        std::this_thread::sleep_for(milliseconds(10));  // oldest first
    }
    std::this_thread::sleep_for(milliseconds(200));
    Exchange e = exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
    ASSERT_EQ(e.answers.size(), 1u);
    EXPECT_EQ(e.answers[0].body, "true");
    EXPECT_LT(e.ms, 1000);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(held.front()->closed_now()) << "the oldest idle connection is still open";
    held.clear();
    std::this_thread::sleep_for(milliseconds(200));  // the server saw them go

    // Now all of them inside a request's headers.
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<Raw>(port_of(url)));
        held.back()->send("GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\n");
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(200));
    e = exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
    ASSERT_EQ(e.answers.size(), 1u);
    EXPECT_EQ(e.answers[0].body, "true");
    EXPECT_LT(e.ms, 1000);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(held.front()->closed_now()) << "the oldest slow connection is still open";
    EXPECT_FALSE(held.back()->closed_now()) << "the newest slow connection was closed";
    stop(*server);
}

// Headers past their bounds get 431 (a request line 414) and the connection
// closed; what the server read of them does not stay in its memory.
TEST_F(ServeUnderAttack, HeadersAreBoundedAndTheirMemoryReturned) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    for (int i = 0; i < 20; ++i) exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
    const long before = server->rss_kib();
    ASSERT_GT(before, 0);

    const std::string start_of_request = "GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\n";
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "A: b\r\n";
    const struct {
        const char *name;
        std::string first, repeated;
        int status;
    } cases[] = {
        {"one field of 32 MiB", start_of_request + "X: ", std::string(64 * 1024, 'a'), 431},
        {"100,000 field lines", start_of_request, lines, 431},
        {"a request line of 32 MiB", "GET /", std::string(64 * 1024, 'a'), 414},
        {"100 fields and one more", start_of_request, "", 431},
    };
    std::vector<std::thread> pool;
    std::vector<std::string> answers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        pool.emplace_back([&, i] {
            Raw c(port_of(url));
            c.send(cases[i].first);
            if (cases[i].repeated.empty()) {
                std::string fields;
                for (int k = 0; k < 100; ++k) fields += "F" + std::to_string(k) + ": v\r\n";
                c.send(fields + "\r\n");
            }
            // Sends on until the server answers or closes, as an attacker would.
            const size_t rounds = cases[i].repeated.empty() ? 0 : (32u << 20) / cases[i].repeated.size();
            for (size_t k = 0; k < rounds && !c.closed_now(); ++k)
                if (!c.send(cases[i].repeated)) break;
            answers[i] = c.receive("\r\n\r\n", seconds(5));
        });
    }
    for (auto &t : pool) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto list = answers_in(answers[i]);
        ASSERT_FALSE(list.empty()) << cases[i].name << ": " << answers[i].substr(0, 100);
        EXPECT_EQ(list[0].status, cases[i].status) << cases[i].name;
    }
    // 100 fields are allowed.
    std::string hundred;
    for (int k = 0; k < 99; ++k) hundred += "F" + std::to_string(k) + ": v\r\n";
    Exchange ok = exchange(port_of(url), get(std::string(is_movie) + "tt0111161", hundred));
    ASSERT_EQ(ok.answers.size(), 1u);
    EXPECT_EQ(ok.answers[0].status, 200);

    const long after = server->rss_kib();
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    stop(*server);
}

// The endpoint is the path's; the title is the imdbId parameter's, and only
// it: other parameters are ignored, whatever they hold; a parameter given
// twice is refused.
TEST_F(ServeUnderAttack, DispatchReadsThePathAndTheImdbIdAlone) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string dir = dvs::bundled_dir();
    const std::string basic =
        dvs::canned_answer(dir, false, "/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US");
    const std::string detail =
        dvs::canned_answer(dir, false, "/api/AAA/GetMovieDetail?imdbId=tt0111161&language=en-US");
    const std::string basics_path = "/api/AAA/GetMovieBasics";
    const std::string basics = dvs::canned_answer(dir, true, basics_path, ids(2));
    ASSERT_NE(basic, detail);
    const struct {
        std::string request;
        int status;
        std::string body;  // exact for 200 and 404, a part of it otherwise
    } cases[] = {
        {get("/api/AAA/GetMovieBasic?x=GetMovieDetail&imdbId=tt0111161"), 200, basic},
        {get("/api/AAA/GetMovieDetail?imdbId=tt0111161&x=IsMovie"), 200, detail},
        {get("/api/AAA/GetMovieDetail?x=tt0068646&imdbId=tt0111161&language=de-DE"), 200, detail},
        {get("/api/AAA/IsMovie?x=tt0111161&imdbId=tt9999999"), 200, "false"},
        {get("/api/AAA/IsMovie?imdbId=abc&x=tt0111161"), 200, "false"},
        {get("/api/AAA/GetMovieBasic?imdbId=abc&language=tt0111161"), 404, "fake: basic not found"},
        {get("/api/AAA/IsMovie?imdb%49d=tt0111161"), 200, "true"},
        {get("/api/AAA/IsMovie?imdbId=tt0111161&unknown=1&&"), 200, "true"},
        {post(basics_path + "?x=GetMovieDetails&imdbId=tt0068646", ids(2)), 200, basics},
        {get("/api/AAA/IsMovie?language=tt0111161"), 400, "missing imdbId"},
        {get("/api/AAA/IsMovie?imdbId=tt0111161&imdbId=tt9999999"), 400, "duplicate parameter"},
        {get("/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en-US&language=de-DE"), 400,
         "duplicate parameter"},
        {get("/api/AAA/IsMovie?imdbId=%zz"), 400, "percent-encoding"},
        {get("/api/AAA/GetMovieBasic?imdbId=tt0111161&language=en%2F..%2FUS"), 400, "language"},
        {get("/api/AAA/IsMovie/x?imdbId=tt0111161"), 404, "no such endpoint: /api/AAA/IsMovie/x"},
    };
    for (const auto &c : cases) {
        const std::string what = c.request.substr(0, c.request.find('\r'));
        Exchange e = exchange(port_of(url), c.request);
        ASSERT_EQ(e.answers.size(), 1u) << what;
        EXPECT_EQ(e.answers[0].status, c.status) << what;
        if (c.status == 200 || c.status == 404)
            EXPECT_TRUE(same_body(e.answers[0].body, c.body)) << what;
        else
            EXPECT_NE(e.answers[0].body.find(c.body), std::string::npos)
                << what << ": " << e.answers[0].body;
    }
    stop(*server);
}

// What two readers could frame differently is refused, and the connection
// closed; the forms HTTP/1.1 allows are answered.
TEST_F(ServeUnderAttack, StrictFraming) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string line = "POST /api/AAA/GetMovieDetails HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = line + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string target = std::string(is_movie) + "tt0111161";
    const std::string g = "GET " + target + " HTTP/1.1\r\n";
    const struct {
        const char *name;
        std::string request;
        int status;
    } refused[] = {
        {"Transfer-Encoding and Content-Length", line + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"two Content-Length, differing", line + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"two Content-Length, the same", line + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"Content-Length list", line + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"Content-Length abc", line + "Content-Length: abc\r\n\r\n", 400},
        {"Content-Length 0x9", line + "Content-Length: 0x9\r\n\r\n123456789", 400},
        {"Content-Length 9abc", line + "Content-Length: 9abc\r\n\r\n123456789", 400},
        {"Content-Length +9", line + "Content-Length: +9\r\n\r\n123456789", 400},
        {"Content-Length -1", line + "Content-Length: -1\r\n\r\n", 400},
        {"space before the colon", g + "Host: x\r\nFoo : bar\r\n\r\n", 400},
        {"no Host", g + "\r\n", 400},
        {"two Hosts", g + "Host: x\r\nHost: y\r\n\r\n", 400},
        {"a line without a colon", g + "Host: x\r\nFoobar\r\n\r\n", 400},
        {"obs-fold", g + "Host: x\r\nFoo: a\r\n b\r\n\r\n", 400},
        {"whitespace before the first field", g + " Host: x\r\n\r\n", 400},
        {"NUL in a name", g + "Host: x\r\n" + std::string("Fo\0o: a\r\n\r\n", 10), 400},
        {"NUL in a value", g + "Host: x\r\n" + std::string("Foo: a\0b\r\n\r\n", 11), 400},
        {"bare LF", "GET " + target + " HTTP/1.1\nHost: x\n\n", 400},
        {"bare CR", g + "Host: x\rFoo: b\r\n\r\n", 400},
        {"chunk size 0x3", chunked + "0x3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size +3", chunked + "+3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size with a space", chunked + "3 \r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size zz", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding gzip, chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        {"Transfer-Encoding in HTTP/1.0", "POST /api/AAA/GetMovieDetails HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"HTTP/2.0", "GET " + target + " HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"HTTP/1.1x", "GET " + target + " HTTP/1.1x\r\nHost: x\r\n\r\n", 400},
        {"absolute form", "GET http://x" + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a space in the target", "GET /api/AAA/IsMovie?imdbId=tt0111161 x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"two spaces", "GET  " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a fragment", "GET " + target + "#x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"Expect other than 100-continue", g + "Host: x\r\nExpect: 200-ok\r\n\r\n", 417},
        {"Content-Encoding br", line + "Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc", 415},
        {"gzip that is not", line + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"a body over the limit", line + "Content-Length: 1048577\r\n\r\n", 413},
        {"no request line", "GARBAGE\r\n\r\n", 400},
    };
    for (const auto &c : refused) {
        Exchange e = exchange(port_of(url), c.request + get(target), 2, false, seconds(5));
        ASSERT_EQ(e.answers.size(), 1u) << c.name << ": the request after it was read";
        EXPECT_EQ(e.answers[0].status, c.status) << c.name << ": " << e.answers[0].body;
        EXPECT_EQ(e.answers[0].fields["connection"], "close") << c.name;
        EXPECT_TRUE(e.closed) << c.name;
        EXPECT_LT(e.ms, 1000) << c.name;
    }

    // Allowed: chunk extensions and trailers, empty lines before a request,
    // HTTP/1.0 without Host, case-blind names, 100-continue, a gzip body.
    const std::string three = ids(3);
    const std::string answer = dvs::canned_answer(dvs::bundled_dir(), true, details, three);
    const struct {
        const char *name;
        std::string request;
        std::string body;
    } taken[] = {
        {"chunked with an extension and a trailer",
         chunked + "9;a=b\r\ntt0111161\r\n" + "14\r\n,tt0111161,tt0111161\r\n0\r\nX-T: 1\r\n\r\n", answer},
        {"empty lines first", "\r\n\r\n" + post(details, three), answer},
        {"HTTP/1.0", "GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "true"},
        {"names in any case", "GET " + target + " HTTP/1.1\r\nhOsT: x\r\n\r\n", "true"},
        {"100-continue", post(details, three, "Expect: 100-continue\r\n"), answer},
        {"gzip", post(details, dvh::gzip(three), "Content-Encoding: gzip\r\n"), answer},
    };
    for (const auto &c : taken) {
        Exchange e = exchange(port_of(url), c.request + get(target), 2);
        ASSERT_EQ(e.answers.size(), 2u) << c.name;
        EXPECT_EQ(e.answers[0].status, 200) << c.name << ": " << e.answers[0].body;
        EXPECT_TRUE(same_body(e.answers[0].body, c.body)) << c.name;
        EXPECT_EQ(e.answers[1].body, "true") << c.name;
        EXPECT_FALSE(e.closed) << c.name;
    }
    stop(*server);
}

// Requests sent in one write are all answered, in order, on the connection;
// one refused ends it with its answer, the ones before it answered.
TEST_F(ServeUnderAttack, PipelinedRequestsAreAnsweredInOrder) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string three = ids(3);
    const std::string answer = dvs::canned_answer(dvs::bundled_dir(), true, details, three);
    auto movie = [](const char *id) { return get(std::string(is_movie) + id); };

    std::string fifty;
    std::vector<std::string> fifty_want;
    for (int i = 0; i < 50; ++i) {
        fifty += movie(i % 2 ? "tt9999999" : "tt0111161");
        fifty_want.push_back(i % 2 ? "false" : "true");
    }
    const struct {
        const char *name;
        std::string requests;
        std::vector<std::string> bodies;
        bool closed;
    } cases[] = {
        {"three GETs", movie("tt0111161") + movie("tt9999999") + movie("tt0068646"),
         {"true", "false", "true"}, false},
        {"a GET after a POST", post(details, three) + movie("tt9999999"), {answer, "false"}, false},
        {"a GET after a chunked POST",
         "POST " + std::string(details) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             "1d\r\n" + three + "\r\n0\r\n\r\n" + movie("tt0111161"),
         {answer, "true"}, false},
        {"fifty GETs", fifty, fifty_want, false},
        {"a refused one in the middle", movie("tt0111161") + "BAD\r\n\r\n" + movie("tt0111161"),
         {"true", "bad request line"}, true},
        {"Connection: close on the second",
         movie("tt0111161") + get(std::string(is_movie) + "tt9999999", "Connection: close\r\n") +
             movie("tt0111161"),
         {"true", "false"}, true},
    };
    for (const auto &c : cases) {
        Exchange e = exchange(port_of(url), c.requests, c.bodies.size() + 1, false,
                              milliseconds(c.closed ? 5000 : 1000));
        ASSERT_EQ(e.answers.size(), c.bodies.size()) << c.name;
        for (size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_TRUE(same_body(e.answers[i].body, c.bodies[i])) << c.name << ", answer " << i;
        EXPECT_EQ(e.closed, c.closed) << c.name;
    }
    stop(*server);
}

// A client that sends its requests and shuts its sending side gets every
// answer, then the end of the connection; the log says each was delivered.
TEST_F(ServeUnderAttack, AClientThatHalfClosesGetsItsAnswers) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string three = ids(3);
    const std::string answer = dvs::canned_answer(dvs::bundled_dir(), true, details, three);
    const std::string movie = get(std::string(is_movie) + "tt0111161");
    const struct {
        const char *name;
        std::string requests;
        std::vector<int> statuses;
    } cases[] = {
        {"one GET", movie, {200}},
        {"two GETs", movie + movie, {200, 200}},
        {"a POST", post(details, three), {200}},
        {"half a request", "GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHo", {400}},
    };
    for (const auto &c : cases) {
        Exchange e = exchange(port_of(url), c.requests, c.statuses.size() + 1, true, seconds(5));
        ASSERT_EQ(e.answers.size(), c.statuses.size()) << c.name;
        for (size_t i = 0; i < c.statuses.size(); ++i)
            EXPECT_EQ(e.answers[i].status, c.statuses[i]) << c.name;
        EXPECT_TRUE(e.closed) << c.name;
        EXPECT_LT(e.ms, 1000) << c.name;
    }
    stop(*server);
    const std::string log = server->err();
    const std::string whole = "GET /api/AAA/IsMovie?imdbId=tt0111161 200 4 bytes ";
    size_t n = 0;
    for (size_t at = log.find(whole); at != std::string::npos; at = log.find(whole, at + 1)) ++n;
    EXPECT_EQ(n, 3u) << log;
    EXPECT_NE(log.find("POST /api/AAA/GetMovieDetails?read=true&getKeys=false 200 " +
                       std::to_string(answer.size()) + " bytes "),
              std::string::npos)
        << log;
}

// The log shows nothing of a request that a terminal would take as a control,
// a reordering or a line break: C0 and C1 controls, DEL, bidirectional
// controls, U+2028 and invalid UTF-8 become '?'; the rest of UTF-8 is kept.
TEST_F(ServeUnderAttack, TheLogHidesWhatCouldMisleadIt) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    // NEL (C1), U+202E, U+2028, a lone byte, an overlong slash, a surrogate,
    // ESC and DEL; then a letter and an e with an acute accent.
    const std::string hostile = std::string("/\xc2\x85\xe2\x80\xae\xe2\x80\xa8\xff\xc0\xaf") +
                                "\xed\xa0\x80" + "\x1b\x7f" + "x\xc3\xa9";
    const struct {
        std::string request, logged;  // the start of its line
    } cases[] = {
        {"GET " + hostile + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET /" + std::string(11, '?') + "x\xc3\xa9 400 "},
        {"\xe2\x80\xae" "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "?GET / 400 "},
        {"GET /\xe2\x80\xa9\xc2\x9b" + std::string("[31m HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /??[31m 400 "},
    };
    for (const auto &c : cases) {
        Exchange e = exchange(port_of(url), c.request);
        ASSERT_EQ(e.answers.size(), 1u) << c.logged;
        EXPECT_EQ(e.answers[0].status, 400) << c.logged;
    }
    stop(*server);
    const std::vector<std::string> lines = dvt::lines_of(server->err());
    for (const auto &c : cases)
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(c.logged, 0) == 0; }),
                  1)
            << c.logged << " in\n" << server->err();
    for (const auto &l : lines) {
        for (unsigned char ch : l) EXPECT_GE(ch, 0x20) << l;
        for (const char *bad : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                "\xff", "\xc0", "\xed\xa0"})
            EXPECT_EQ(l.find(bad), std::string::npos) << l;
    }
}

// An answer is logged once delivered; one that was not (never read, read in
// part, the client gone) says how much of it was, and why not.
TEST_F(ServeUnderAttack, TheLogSaysWhatWasDelivered) {
    constexpr size_t large = 3 * 1024 * 1024;
    const std::string canned = canned_with_large_details(tmp_dir, {"tt7000001"}, large);
    std::string url;
    auto server = start({"--canned", canned, "--timeout", "1"}, url);
    ASSERT_FALSE(url.empty());
    const std::string big = "/api/AAA/GetMovieDetail?imdbId=tt7000001&language=en-US";

    Exchange whole = exchange(port_of(url), get(big));
    ASSERT_EQ(whole.answers.size(), 1u);
    EXPECT_EQ(whole.answers[0].body.size(), large);
    // Never read, and read in part, through a small receive buffer: the
    // server's sending stalls, and its time limit ends the connection.
    std::thread never([&] {
        Raw c(port_of(url), 4096);
        c.send(get(big));
        std::this_thread::sleep_for(milliseconds(3500));
    });
    std::thread part([&] {
        Raw c(port_of(url), 4096);
        c.send(get(big));
        // 1 MiB of it, no more, then nothing.
        char buf[4096];
        for (size_t got = 0; got < 1024 * 1024;) {
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(milliseconds(3500));
    });
    // Gone before the answer could be read.
    {
        Raw c(port_of(url), 4096);
        c.send(get(big));
    }
    never.join();
    part.join();
    stop(*server);

    const std::string prefix = "GET " + big + " 200 ";
    const std::string all = " " + std::to_string(large) + " bytes ";
    int delivered = 0, undelivered = 0;
    long most = 0;
    for (const auto &l : dvt::lines_of(server->err())) {
        if (l.rfind(prefix, 0) != 0) continue;
        if (l.find(all) == prefix.size() - 1 && l.find("not delivered") == std::string::npos) {
            ++delivered;
            continue;
        }
        ASSERT_NE(l.find(" of" + all), std::string::npos) << l;
        ASSERT_NE(l.find(", not delivered: "), std::string::npos) << l;
        const long got = std::atol(l.c_str() + prefix.size());
        EXPECT_LT(got, static_cast<long>(large)) << l;
        most = std::max(most, got);
        ++undelivered;
    }
    EXPECT_EQ(delivered, 1) << server->err();
    EXPECT_EQ(undelivered, 3) << server->err();
    EXPECT_GE(most, 1024 * 1024 - 64 * 1024) << "the part read is not counted: " << server->err();
}

// Under an address-space limit serve either starts and serves, or ends with a
// message and a status of its own: never an abort; and memory that runs out
// under load costs the connections it happened on, with a message.
TEST_F(ServeUnderAttack, StartsOrFailsCleanlyUnderAnAddressSpaceLimit) {
#ifdef DVMOVIE_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
    int served = 0, refused = 0;
    for (rlim_t mib : {8, 16, 20, 24, 28, 32, 36, 40, 44, 48, 64, 128, 500}) {
        ServeProcess p({"serve", "--listen", "127.0.0.1:0"}, tmp, mib << 20);
        const std::string url = p.first_line(seconds(10));
        if (!url.empty()) {
            ++served;
            Exchange e = exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
            ASSERT_EQ(e.answers.size(), 1u) << mib << " MiB";
            EXPECT_EQ(e.answers[0].body, "true") << mib << " MiB";
            ASSERT_TRUE(p.signal(SIGTERM));
            EXPECT_EQ(p.wait(seconds(10)), 0) << mib << " MiB: " << p.err();
            continue;
        }
        const int status = p.wait(seconds(10));
        EXPECT_GT(status, 0) << mib << " MiB: signal " << p.term_signal() << ": " << p.err();
        EXPECT_NE(p.err(), "") << mib << " MiB";
        if (p.err().rfind("dvmovie: ", 0) == 0) ++refused;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0) << "no limit let serve start and fail on its own";

    // Under load: bodies that together do not fit cost their connections,
    // and serving goes on.
    ServeProcess p({"serve", "--listen", "127.0.0.1:0", "--max-body", "8M"}, tmp, rlim_t{64} << 20);
    const std::string url = p.first_line(seconds(10));
    ASSERT_NE(url, "") << p.err();
    const std::string body(8 * 1024 * 1024 - 1, 't');
    std::vector<std::thread> pool;
    for (int i = 0; i < 16; ++i)
        pool.emplace_back([&] { exchange(port_of(url), post("/api/AAA/GetMovieTranslations", body)); });
    for (auto &t : pool) t.join();
    Exchange after = exchange(port_of(url), get(std::string(is_movie) + "tt0111161"));
    ASSERT_EQ(after.answers.size(), 1u) << p.err();
    EXPECT_EQ(after.answers[0].body, "true");
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait(seconds(10)), 0) << p.err();
    EXPECT_NE(p.err().find("dvmovie: serve: out of memory: "), std::string::npos) << p.err();
#endif
}

// The new options' values are checked like the others'.
TEST_F(ServeUnderAttack, BadLimitsAreUsageErrors) {
    expect_usage_errors({
        {"serve", "--max-ids", "0"},
        {"serve", "--max-ids", "x"},
        {"serve", "--max-ids", "24x"},
        {"serve", "--max-ids", "10000000"},
        {"serve", "--max-connections", "0"},
        {"serve", "--max-connections", ""},
        {"serve", "--timeout", "0"},
        {"serve", "--timeout", "soon"},
        {"basic", "tt1", "--max-ids", "3"},
    });
}

}  // namespace

#endif
