// dvmovie serve run as a process on loopback, against the client with --host,
// the network backend from many threads, and raw requests; every answer beside
// what the canned backend itself gives.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

TEST(Serve, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include "loopback.h"
#include "serve_fixture.h"

#include "bundled_titles.h"
#include "dvmovie.h"
#include "dvmovie_http.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using dvs::bundled_dir;
using dvs::port_of;
using dvs::Raw;
using Result = dvt::ProcessResult;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// One request of the service's endpoints, and the answer the canned backend
// gives it when called directly with the same URL.
struct Exchange {
    bool post;
    std::string target, body;
    int64_t status = 0;
    std::string answer;
};

// A network backend table of its own, released with the object.
class HttpTable {
public:
    HttpTable() {
        dvmovie_http_options o;
        dvmovie_http_options_init(&o);
        o.total_timeout_ms = 10000;
        io_ = dravik_io_http(&o);
    }
    ~HttpTable() { dravik_io_http_free(&io_); }
    HttpTable(const HttpTable &) = delete;
    HttpTable &operator=(const HttpTable &) = delete;

    bool ok() const { return io_.get != nullptr; }

    // rc 0 with the status and body, as the library would get them.
    int32_t call(const std::string &base, const Exchange &e, int64_t &status, std::string &body) {
        char *out = nullptr, *error = nullptr;
        std::string url = base + e.target;
        int32_t rc = e.post ? io_.post(io_.ctx, url.c_str(), e.body.c_str(), "text/plain", &out,
                                       &status, &error)
                            : io_.get(io_.ctx, url.c_str(), &out, &status, &error);
        body = out ? out : "";
        io_.free(io_.ctx, out);
        io_.free(io_.ctx, error);
        return rc;
    }

private:
    dravik_io io_{};
};

class Serve : public dvs::ServeTest {
protected:
    // Requests of every endpoint for every bundled title, with the canned
    // backend's own answers to the URLs the server will hand it.
    static std::vector<Exchange> exchanges(const std::string &base) {
        const auto ids = dvt::bundled_titles(bundled_dir());
        std::string joined;
        for (const auto &id : ids) joined += (joined.empty() ? "" : ",") + id;
        std::vector<Exchange> list;
        auto get = [&](const std::string &target) { list.push_back({false, target, "", 0, ""}); };
        auto post = [&](const std::string &target) { list.push_back({true, target, joined, 0, ""}); };
        for (const auto &id : ids) {
            get("/api/AAA/IsMovie?imdbId=" + id);
            get("/api/AAA/GetMovieBasic?imdbId=" + id + "&language=en-US");
            get("/api/AAA/GetMovieDetail?imdbId=" + id + "&language=de-DE");
        }
        post("/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false");
        post("/api/AAA/GetMovieDetails?read=true&getKeys=false");
        post("/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=de&part2=DE");
        dravik_io fake = dravik_io_fake(bundled_dir().c_str());
        for (Exchange &e : list) {
            char *out = nullptr, *error = nullptr;
            std::string url = base + e.target;
            int32_t rc = e.post ? fake.post(fake.ctx, url.c_str(), e.body.c_str(), "text/plain",
                                            &out, &e.status, &error)
                                : fake.get(fake.ctx, url.c_str(), &out, &e.status, &error);
            EXPECT_EQ(rc, 0) << e.target;
            e.answer = out ? out : "";
            fake.free(fake.ctx, out);
            fake.free(fake.ctx, error);
        }
        return list;
    }
};

// Every command through --host gives byte for byte what it gives on the
// canned backend directly, for every bundled title.
TEST_F(Serve, TheClientGetsWhatTheCannedBackendGives) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_of(url)));
    const auto ids = dvt::bundled_titles(bundled_dir());
    ASSERT_GE(ids.size(), 7u);

    std::vector<std::vector<std::string>> commands = {{"is-movie", "tt9999999"}};
    for (const auto &id : ids) {
        commands.push_back({"is-movie", id});
        for (const char *command : {"basic", "detail"}) {
            commands.push_back({command, id});
            commands.push_back({command, id, "--export"});
        }
        commands.push_back({"basic", id, "--lang", "de-DE"});
        commands.push_back({"detail", id, "--sections", "cast,videos"});
    }
    for (const char *command : {"basics", "details", "translations"}) {
        std::vector<std::string> batch = {command};
        batch.insert(batch.end(), ids.begin(), ids.end());
        commands.push_back(batch);
        if (std::string(command) != "translations") {
            batch.push_back("--export");
            commands.push_back(batch);
        }
    }
    for (const auto &c : commands) {
        std::string line = dvt::command_line(c);
        Result direct = run(c);
        std::vector<std::string> remote = {"--host", url};
        remote.insert(remote.end(), c.begin(), c.end());
        Result served = run(remote);
        ASSERT_EQ(direct.status, 0) << line << ": " << direct.err;
        EXPECT_FALSE(direct.out.empty()) << line;
        EXPECT_EQ(served.status, 0) << line << ": " << served.err;
        EXPECT_EQ(served.out, direct.out) << line;
    }

    // A title without a file: the canned backend's status and its error text,
    // so the client reports HTTP 404 where the canned backend reports a
    // transport failure.
    const struct {
        const char *command, *target, *text;
    } missing[] = {
        {"basic", "/api/AAA/GetMovieBasic?imdbId=tt0000404&language=en-US",
         "fake: basic not found"},
        {"detail", "/api/AAA/GetMovieDetail?imdbId=tt0000404&language=en-US",
         "fake: detail not found"},
    };
    httplib::Client cli(url);
    for (const auto &m : missing) {
        Result r = run({"--host", url, m.command, "tt0000404"});
        EXPECT_EQ(r.status, 10 + DVMOVIE_EHTTP) << m.command;
        EXPECT_EQ(r.err, "dvmovie: HTTP 404\n") << m.command;
        EXPECT_EQ(r.out, "");
        auto res = cli.Get(m.target);
        ASSERT_TRUE(res) << m.target;
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, m.text);
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    }
    stop(*server);
}

// 16 threads, each with a network backend table of its own, a bounded number
// of requests each, while a slow client holds a request half sent: every
// answer is the canned backend's, and the slow client is answered at the end.
TEST_F(Serve, ManyClientsAtOnce) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::vector<Exchange> list = exchanges(url);

    std::atomic<bool> others_done{false};
    std::string slow_answer;
    bool slow_open = false, others_first = false;
    std::thread slow([&] {
        Raw c(port_of(url));
        slow_open = c.send("GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        // A byte now and then keeps it within the server's read time-out, until
        // the others are done or, should they wait for it, a bound.
        const auto until = steady_clock::now() + seconds(10);
        while (slow_open && !others_done && steady_clock::now() < until) {
            slow_open = c.send("z");
            std::this_thread::sleep_for(milliseconds(100));
        }
        others_first = others_done;
        if (slow_open && c.send("\r\n\r\n")) slow_answer = c.receive("\r\n\r\ntrue");
    });

    constexpr int threads = 16, requests = 25;
    std::atomic<int> right{0};
    std::vector<std::string> wrong(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            HttpTable table;
            if (!table.ok()) return void(wrong[t] = "no table");
            for (int k = 0; k < requests; ++k) {
                const Exchange &e = list[static_cast<size_t>(t * 7 + k) % list.size()];
                int64_t status = 0;
                std::string body;
                int32_t rc = table.call(url, e, status, body);
                if (rc == 0 && status == e.status && body == e.answer)
                    ++right;
                else if (wrong[t].empty())
                    wrong[t] = e.target + ": rc " + std::to_string(rc) + ", status " +
                               std::to_string(status) + ", " + std::to_string(body.size()) +
                               " bytes";
            }
        });
    }
    for (auto &t : pool) t.join();
    others_done = true;
    slow.join();

    EXPECT_EQ(right, threads * requests);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
    EXPECT_TRUE(others_first) << "the others waited for the slow client";
    EXPECT_TRUE(slow_open) << "the slow client was dropped while the others were served";
    EXPECT_EQ(slow_answer.rfind("HTTP/1.1 200", 0), 0u) << slow_answer;
    EXPECT_NE(slow_answer.find("\r\n\r\ntrue"), std::string::npos) << slow_answer;
    stop(*server);
}

// What is not one of the service's requests: unknown paths, the other method,
// bodies over the limit (given, and the default of 1 MiB), malformed requests;
// each logged on one line.
TEST_F(Serve, RefusalsAndTheLog) {
    std::string url;
    auto server = start({"--max-body", "1K"}, url);
    ASSERT_FALSE(url.empty());
    httplib::Client cli(url);
    cli.set_keep_alive(true);
    const std::string basics = "/api/AAA/GetMovieBasics";
    const std::string over(1025, 't'), at_limit(1024, 't');

    const struct {
        const char *method;
        std::string target, body;
        int status;
        const char *allow;
    } cases[] = {
        {"GET", "/api/AAA/Nothing", "", 404, ""},
        {"GET", "/", "", 404, ""},
        {"POST", "/api/AAA/IsMovie", "", 405, "GET"},
        {"GET", basics, "", 405, "POST"},
        {"PUT", "/api/AAA/GetMovieDetail", "x", 405, "GET"},
        {"POST", basics, at_limit, 200, ""},
        {"POST", basics, over, 413, ""},
        {"POST", "/elsewhere", over, 413, ""},
    };
    for (const auto &c : cases) {
        std::string method = c.method;
        httplib::Result res = method == "GET"    ? cli.Get(c.target.c_str())
                              : method == "PUT" ? cli.Put(c.target.c_str(), c.body, "text/plain")
                                                : cli.Post(c.target.c_str(), c.body, "text/plain");
        ASSERT_TRUE(res) << c.method << " " << c.target;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.method << " " << c.target;
    }
    // A chunked body has no length to refuse it by: it is counted as it comes.
    auto chunked = cli.Post(
        basics.c_str(),
        [&](size_t, httplib::DataSink &sink) {
            sink.write(over.data(), over.size());
            sink.done();
            return true;
        },
        "text/plain");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    // And the connection still serves the next request.
    auto after = cli.Get("/api/AAA/IsMovie?imdbId=tt0111161");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "true");

    Raw garbage(port_of(url));
    ASSERT_TRUE(garbage.send("GARBAGE\r\n\r\n"));
    EXPECT_EQ(garbage.receive("\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    stop(*server, SIGINT);

    // One line per request: method, target, status, bytes, milliseconds.
    const std::regex shape(R"((\S+) (\S+) (\d{3}) (\d+) bytes \d+\.\d ms)");
    std::vector<std::string> seen;
    for (const auto &line : dvt::lines_of(server->err())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        seen.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    std::vector<std::string> want;
    for (const auto &c : cases)
        want.push_back(std::string(c.method) + " " + c.target + " " + std::to_string(c.status));
    want.push_back("POST " + basics + " 413");
    want.push_back("GET /api/AAA/IsMovie?imdbId=tt0111161 200");
    want.push_back("GARBAGE - 400");
    EXPECT_EQ(seen, want);

    // The default limit is 1 MiB.
    auto plain = start({}, url);
    ASSERT_FALSE(url.empty());
    httplib::Client cli2(url);
    auto one_mib = cli2.Post(basics.c_str(), std::string(1 << 20, 'm'), "text/plain");
    auto more = cli2.Post(basics.c_str(), std::string((1 << 20) + 1, 'm'), "text/plain");
    ASSERT_TRUE(one_mib && more);
    EXPECT_EQ(one_mib->status, 200);
    EXPECT_EQ(more->status, 413);
    stop(*plain);
}

// HTTPS with a certificate made here: the https-only default of the library,
// exercised with --ca-file; an unusable certificate or a port in use.
TEST_F(Serve, HttpsAndWhatStopsItStarting) {
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    std::string url;
    auto server = start({"--cert", pki.cert(), "--key", pki.key()}, url);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

    Result direct = run({"detail", "tt0111161"});
    Result served = run({"--host", url, "--ca-file", pki.ca_file(), "detail", "tt0111161"});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, direct.out);
    Result untrusted = run({"--host", url, "is-movie", "tt0111161"});
    EXPECT_EQ(untrusted.status, 10 + DVMOVIE_ETRANSPORT);

    Result in_use = run({"serve", "--listen", "127.0.0.1:" + std::to_string(port_of(url))});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err.rfind("dvmovie: serve: cannot listen on 127.0.0.1", 0), 0u) << in_use.err;
    stop(*server);

    Result bad = run({"serve", "--listen", "127.0.0.1:0", "--cert", pki.key(), "--key",
                      tmp_dir.file("none.key")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("dvmovie: serve: cannot use the certificate", 0), 0u) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// SIGTERM while 16 clients keep asking, one waits between requests and one is
// half way through sending: the server ends within a second, cleanly, having
// logged every request it answered.
TEST_F(Serve, SigtermWhileRequestsAreInFlight) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::vector<Exchange> list = exchanges(url);

    constexpr int threads = 16, at_most = 400;
    std::atomic<bool> quit{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            HttpTable table;
            for (int k = 0; table.ok() && !quit && k < at_most; ++k) {
                int64_t status = 0;
                std::string body;
                if (table.call(url, list[static_cast<size_t>(t + k) % list.size()], status, body) ==
                    0)
                    ++answered;
                else
                    std::this_thread::sleep_for(milliseconds(5));
            }
        });
    }
    // Besides them, a connection kept alive after its answer and a request
    // half sent: each would hold a worker for seconds unless the stop ends it.
    Raw idle(port_of(url)), half(port_of(url));
    ASSERT_TRUE(idle.send("GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.receive("\r\n\r\ntrue").find("\r\n\r\ntrue"), std::string::npos);
    ASSERT_TRUE(half.send("GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\n"));
    for (int i = 0; i < 2000 && answered < 4 * threads; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GE(answered, 4 * threads);

    const auto signalled = steady_clock::now();
    ASSERT_TRUE(server->signal(SIGTERM));
    int status = server->wait(seconds(10));
    const auto took = steady_clock::now() - signalled;
    quit = true;
    for (auto &t : pool) t.join();

    EXPECT_EQ(status, 0) << server->err();
    EXPECT_LT(took, seconds(1))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_GE(dvt::lines_of(server->err()).size(), static_cast<size_t>(answered.load()));
}

}  // namespace

#endif
