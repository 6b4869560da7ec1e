// The many-request table of the network backend: a batch fetch's requests in
// flight together (seen from when a slow loopback server received and
// answered them), the same outcomes as the plain table's, connections kept
// across calls, HTTP/2 streams on one connection, requests taken as given,
// retries that wait side by side, and libcurl running out of memory at every
// step of a call.
#include "dvmovie_http.h"
#include "loopback.h"
#include "slow_server.h"
#include "test_backend.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dvh::SlowServer;
using dvh::split_ids;
using dvt::pointers;
using std::chrono::milliseconds;

std::string title_id(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "tt%07d", n);
    return buf;
}

std::vector<std::string> title_ids(int first, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(title_id(first + i));
    return v;
}

std::string detail_json(const std::string &id) {
    return "{\"imDbId\":\"" + id + "\",\"title\":\"Film " + id +
           "\",\"plot\":\"About " + id + "\",\"startYear\":1999,\"imDbRating\":7.5,"
           "\"genres\":[\"Drama\"],\"casts\":[{\"name\":\"Actor\",\"characterOrRole\":\"Lead\"}]}";
}

// The detail service: every known id of a batch, in its order; a few ids
// stand for answers of their own. "tt9000503" is turned away once per run
// (Retry-After: 0), then answered.
class DetailService {
public:
    SlowServer::Reply operator()(const SlowServer::Request &r) {
        std::vector<std::string> ids;
        bool single = r.method == "GET";
        if (single) {
            auto at = r.target.find("imdbId=");
            if (at != std::string::npos)
                ids.push_back(r.target.substr(at + 7, r.target.find('&', at) - at - 7));
        } else {
            ids = split_ids(r.body);
        }
        SlowServer::Reply out;
        out.headers = {{"Content-Type", "application/json"},
                       {"X-Batch", std::to_string(ids.size())},
                       {"X-First", ids.empty() ? "" : ids[0]}};
        auto has = [&](const char *id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        if (has("tt9000404")) {
            out.status = 404;
            out.body = "{\"error\":\"unknown title\"}";
        } else if (has("tt9000500")) {
            out.status = 500;
            out.body = "failed";
        } else if (has("tt9000503") && turned_away_++ == 0) {
            out.status = 503;
            out.headers.push_back({"Retry-After", "0"});
            out.body = "busy";
        } else if (has("tt9000999")) {
            out.body = "[{\"imDbId\":\"tt9000999\",\"plot\":\"" + std::string(100000, 'p') + "\"}]";
        } else {
            for (const auto &id : ids) {
                if (id.rfind("tt9", 0) == 0) continue;
                if (!out.body.empty()) out.body += ",";
                out.body += detail_json(id);
            }
            out.body = single ? out.body : "[" + out.body + "]";
            if (single && out.body.empty()) out.status = 404;
        }
        return out;
    }
    void rewind() { turned_away_ = 0; }

private:
    std::atomic<int> turned_away_{0};
};

dvmovie_http_options options(const std::function<void(dvmovie_http_options &)> &tweak = {}) {
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    if (tweak) tweak(o);
    return o;
}

class Many : public dvt::LibraryTest {
protected:
    dravik_io plain{};
    dravik_io_many many{};

    void TearDown() override {
        dvmovie_set_io(nullptr);  // out of the library, whichever is in
        dravik_io_http_free(&plain);
        dravik_io_http_many_free(&many);
        dvt::LibraryTest::TearDown();
    }

    void install_many(const dvmovie_http_options &o) {
        dvmovie_set_io(nullptr);
        dravik_io_http_many_free(&many);
        many = dravik_io_http_many(&o);
        ASSERT_NE(many.send, nullptr) << "many-request table could not be set up";
        dvmovie_set_io_many(&many);
    }

    void install_plain(const dvmovie_http_options &o) {
        dvmovie_set_io(nullptr);
        dravik_io_http_free(&plain);
        plain = dravik_io_http(&o);
        ASSERT_NE(plain.get, nullptr) << "plain table could not be set up";
        dvmovie_set_io(&plain);
    }

    // dvmovie_get_details of the ids; DVMOVIE_OK checked by the caller.
    static int32_t details(const std::vector<std::string> &ids) {
        auto p = pointers(ids);
        return dvmovie_get_details(p.data(), static_cast<uint64_t>(p.size()), nullptr,
                                   DV_DETAIL_ALL);
    }
};

// The POSTs of one call, in the order the server received them.
std::vector<SlowServer::Request> by_arrival(std::vector<SlowServer::Request> seen) {
    std::sort(seen.begin(), seen.end(),
              [](const auto &a, const auto &b) { return a.arrived < b.arrived; });
    return seen;
}

// The most requests the server held at one moment: at each arrival, those
// that had arrived and were not answered yet.
size_t most_in_flight(const std::vector<SlowServer::Request> &seen) {
    size_t most = 0;
    for (const auto &r : seen) {
        size_t n = 0;
        for (const auto &o : seen) n += o.arrived <= r.arrived && r.arrived < o.answered;
        most = std::max(most, n);
    }
    return most;
}

// ---- requests in flight together -----------------------------------------------

TEST_F(Many, BatchesOfOneFetchAreInFlightTogether) {
    DetailService service;
    // The server holds every answer long enough that requests sent one after
    // another could never be held at the same time.
    SlowServer server(std::ref(service), milliseconds(200));
    ASSERT_TRUE(server.start());
    dvmovie_set_host(server.base().c_str());
    install_many(options());
    const auto ids = title_ids(1, 240);
    const struct {
        uint64_t parallel;
        size_t in_flight;  // ten batches, so at most ten
    } cases[] = {{0, 10}, {4, 4}, {1, 1}};
    for (const auto &c : cases) {
        server.forget();
        dvmovie_cache_clear();
        dvmovie_set_parallel(c.parallel);
        ASSERT_EQ(details(ids), DVMOVIE_OK) << dvmovie_last_error();
        ASSERT_EQ(dvmovie_detail_count(), 240);
        // Read in request order, whatever order the answers came in.
        for (int i = 0; i < 240; i += 23) EXPECT_EQ(dvmovie_detail_imdb_id(i), ids[i]) << i;
        auto seen = by_arrival(server.requests());
        ASSERT_EQ(seen.size(), 10u);
        EXPECT_EQ(most_in_flight(seen), c.in_flight) << "parallel " << c.parallel;
        if (c.in_flight == 10) {
            auto first_answer = std::min_element(seen.begin(), seen.end(), [](auto &a, auto &b) {
                                    return a.answered < b.answered;
                                })->answered;
            EXPECT_LT(seen.back().arrived, first_answer) << "every batch before the first answer";
        }
        if (c.in_flight == 1) {
            for (size_t i = 1; i < seen.size(); ++i)
                EXPECT_GE(seen[i].arrived, seen[i - 1].answered) << "batch " << i;
        }
    }
}

// Over TLS without HTTP/2 a request waits only for the first handshake to
// learn that it cannot share the connection, then makes one of its own.
TEST_F(Many, HttpsWithoutHttp2StillOverlaps) {
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    dvh::Server tls(pki.cert(), pki.key());
    std::mutex mu;
    std::vector<SlowServer::clock::time_point> answered;
    tls.post("/api/AAA/GetMovieDetails", [&](const httplib::Request &req, httplib::Response &res) {
        // Longer than the slow servers' wait: six handshakes come first.
        std::this_thread::sleep_for(milliseconds(500));
        std::string json;
        for (const auto &id : split_ids(req.body))
            json += (json.empty() ? "" : ",") + detail_json(id);
        {
            std::lock_guard<std::mutex> lock(mu);
            answered.push_back(SlowServer::clock::now());
        }
        res.set_content("[" + json + "]", "application/json");
    });
    ASSERT_TRUE(tls.start());
    const std::string ca = pki.ca_file();
    install_many(options([&](dvmovie_http_options &o) { o.ca_file = ca.c_str(); }));
    dvmovie_set_host(tls.base().c_str());
    // Six batches: the server answers at most eight at a time on a small machine.
    ASSERT_EQ(details(title_ids(1, 6 * 24)), DVMOVIE_OK) << dvmovie_last_error();
    EXPECT_EQ(dvmovie_detail_count(), 144);
    auto seen = tls.seen();
    ASSERT_EQ(seen.size(), 6u);
    std::set<int> ports;
    for (const auto &s : seen) {
        EXPECT_LT(s.when, *std::min_element(answered.begin(), answered.end()));
        ports.insert(s.remote_port);
    }
    EXPECT_EQ(ports.size(), 6u);
    // Closed from this side, so that the server need not wait them out.
    dvmovie_set_io(nullptr);
    dravik_io_http_many_free(&many);
}

// ---- the same outcomes as the plain table -------------------------------------------

struct FetchOutcome {
    int32_t rc = -1;
    std::string error;
    int64_t status = -1;
    std::string headers;
    std::string records;
};

// Time spent is part of some of libcurl's texts ("after 301 ms").
std::string without_times(const std::string &text) {
    static const std::regex after(R"(after [0-9]+ (ms|milliseconds))");
    return std::regex_replace(text, after, "after N $1");
}

TEST_F(Many, SameOutcomesAsThePlainTable) {
    DetailService service;
    SlowServer server(std::ref(service));
    ASSERT_TRUE(server.start());
    dvh::Silent silent;
    ASSERT_GT(silent.port(), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(dvh::refused_port());
    const std::string never = "http://127.0.0.1:" + std::to_string(silent.port());
    const auto o = options([](dvmovie_http_options &x) {
        x.retry_max = 2;
        x.retry_base_ms = 10;
        x.max_body_bytes = 64 * 1024;
        x.total_timeout_ms = 300;
    });
    const struct {
        const char *name;
        std::vector<std::string> ids;  // one id: a single-title GET when single
        bool single;
        std::string host;  // "": the server
        int32_t rc;
    } cases[] = {
        {"three batches", title_ids(1, 5), false, "", DVMOVIE_OK},
        {"404", {"tt9000404"}, false, "", DVMOVIE_EHTTP},
        {"500 in the second batch",
         {"tt0000001", "tt0000002", "tt9000500", "tt0000003", "tt0000004"}, false, "",
         DVMOVIE_EHTTP},
        {"503 retried, then answered", {"tt0000006", "tt9000503", "tt0000007"}, false, "",
         DVMOVIE_OK},
        {"body over the cap", {"tt0000001", "tt0000002", "tt9000999"}, false, "",
         DVMOVIE_ETRANSPORT},
        {"refused port", title_ids(1, 3), false, refused, DVMOVIE_ETRANSPORT},
        {"no answer in time", title_ids(1, 3), false, never, DVMOVIE_ETRANSPORT},
        {"single title", {"tt0000008"}, true, "", DVMOVIE_OK},
        {"single title 404", {"tt9000404"}, true, "", DVMOVIE_EHTTP},
    };
    for (const auto &c : cases) {
        FetchOutcome got[2];
        for (int many_table = 0; many_table < 2; ++many_table) {
            service.rewind();
            dvmovie_cache_clear();
            dvmovie_set_batch_ceiling(2);
            if (many_table)
                install_many(o);
            else
                install_plain(o);
            dvmovie_set_host((c.host.empty() ? server.base() : c.host).c_str());
            FetchOutcome &out = got[many_table];
            out.rc = c.single ? dvmovie_get_detail(c.ids[0].c_str(), nullptr, DV_DETAIL_ALL)
                              : details(c.ids);
            out.error = without_times(dvmovie_last_error());
            out.status = dvmovie_last_http_code();
            for (int i = 0; i < g_dv.header_count; ++i)
                out.headers +=
                    std::string(g_dv.headers[i].name) + ": " + g_dv.headers[i].value + "\n";
            for (int32_t i = 0; i < dvmovie_detail_count(); ++i) {
                char *json = dvmovie_detail_to_json(i);
                out.records += json ? json : "<none>";
                out.records += "\n";
                std::free(json);
            }
        }
        EXPECT_EQ(got[0].rc, c.rc) << c.name << ": " << got[0].error;
        EXPECT_EQ(got[1].rc, got[0].rc) << c.name;
        EXPECT_EQ(got[1].error, got[0].error) << c.name;
        EXPECT_EQ(got[1].status, got[0].status) << c.name;
        EXPECT_EQ(got[1].headers, got[0].headers) << c.name;
        EXPECT_EQ(got[1].records, got[0].records) << c.name;
    }
    // The retried batch was asked twice by each table.
    size_t asked = 0;
    for (const auto &r : server.requests()) asked += r.body.find("tt9000503") != std::string::npos;
    EXPECT_EQ(asked, 4u);
}

// ---- connections --------------------------------------------------------------------

TEST_F(Many, ConnectionsAreKeptAcrossCalls) {
    DetailService service;
    // Long enough that every batch of a call needs a connection of its own.
    SlowServer server(std::ref(service), milliseconds(20));
    ASSERT_TRUE(server.start());
    dvmovie_set_host(server.base().c_str());
    install_many(options());
    const auto ids = title_ids(1, 240);
    for (int call = 0; call < 3; ++call) {
        dvmovie_cache_clear();
        ASSERT_EQ(details(ids), DVMOVIE_OK) << dvmovie_last_error();
        EXPECT_EQ(server.connections(), 10) << "after fetch " << call + 1;
    }
    std::set<int> used;
    for (const auto &r : server.requests()) used.insert(r.connection);
    EXPECT_EQ(used.size(), 10u);

    // One at a time, a fresh table needs one connection for all.
    install_many(options());
    dvmovie_set_parallel(1);
    dvmovie_cache_clear();
    ASSERT_EQ(details(ids), DVMOVIE_OK) << dvmovie_last_error();
    EXPECT_EQ(server.connections(), 11);
}

// nghttpd of Debian's nghttp2-server package: a real HTTP/2 server over TLS,
// which writes every frame it receives to its log.
class Nghttpd {
public:
    Nghttpd(const std::string &program, int port, const dvh::Pki &pki, const std::string &docs)
        : log_(pki.dir() + "/nghttpd.log") {
        std::vector<std::string> args = {program, "-v", "-a", "127.0.0.1", "-d", docs,
                                         std::to_string(port), pki.key(), pki.cert()};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Nghttpd() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Nghttpd(const Nghttpd &) = delete;
    Nghttpd &operator=(const Nghttpd &) = delete;

    // Accepting connections within a few seconds.
    bool ready(int port) const {
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

std::string find_program(const char *name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

TEST_F(Many, Http2BatchesShareOneConnection) {
    const std::string program = find_program("nghttpd");
    if (program.empty()) GTEST_SKIP() << "nghttpd not installed (Debian's nghttp2-server)";
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    // Every batch gets the same small answer: the file at the request's path.
    const std::string docs = pki.dir() + "/docs";
    ASSERT_EQ(std::system(("mkdir -p '" + docs + "/api/AAA'").c_str()), 0);
    std::ofstream(docs + "/api/AAA/GetMovieDetails") << "[" << detail_json("tt0000001") << "]";
    const int port = dvh::refused_port();
    ASSERT_GT(port, 0);
    Nghttpd server(program, port, pki, docs);
    ASSERT_TRUE(server.ready(port)) << server.log();
    const std::string ca = pki.ca_file();
    install_many(options([&](dvmovie_http_options &o) { o.ca_file = ca.c_str(); }));
    dvmovie_set_host(("https://127.0.0.1:" + std::to_string(port)).c_str());
    const auto ids = title_ids(1, 240);
    for (int call = 0; call < 2; ++call) {
        dvmovie_cache_clear();
        ASSERT_EQ(details(ids), DVMOVIE_OK) << dvmovie_last_error();
        EXPECT_EQ(dvmovie_detail_count(), 10);
    }
    // Each connection is a session of its own in the log, each request a
    // HEADERS frame on a stream of its own.
    const std::string log = server.log();
    static const std::regex headers(
        R"(\[id=([0-9]+)\][^\n]*recv HEADERS frame[^\n]*stream_id=([0-9]+))");
    std::set<std::string> sessions, streams;
    const std::sregex_iterator end;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), headers); it != end; ++it) {
        sessions.insert((*it)[1]);
        streams.insert((*it)[2]);
    }
    EXPECT_EQ(sessions.size(), 1u) << log.substr(0, 4000);
    EXPECT_EQ(streams.size(), 20u) << "twenty requests, each on a stream of its own";
}

// ---- requests as given ---------------------------------------------------------------

// The request's method, target, body and the headers it was sent with that
// start with "X-", with 40 headers of its own on /many-headers.
SlowServer::Reply echo(const SlowServer::Request &r) {
    SlowServer::Reply out;
    out.body = r.method + " " + r.target + " [" + r.body + "] " + r.header("Content-Type");
    for (const auto &h : r.headers)
        if (h.first.rfind("X-", 0) == 0) out.body += " " + h.first + "=" + h.second;
    if (r.path() == "/many-headers")
        for (int i = 0; i < 40; ++i) out.headers.push_back({"X-H" + std::to_string(i), "v"});
    out.headers.push_back({"X-Answer", r.path()});
    return out;
}

struct Sent {
    int32_t rc;
    int64_t status;
    std::string body;  // "<none>" for none
    uint64_t header_count;
    std::string error;  // "<none>" for none
};

Sent taken(const dravik_io_many &io, dv_answer &a) {
    Sent s{a.rc, a.status, a.body ? std::string(a.body, a.body_len) : "<none>", a.header_count,
           a.error ? a.error : "<none>"};
    EXPECT_TRUE(!a.body || std::strlen(a.body) == a.body_len);
    io.free(io.ctx, a.body);
    io.free(io.ctx, a.error);
    return s;
}

TEST_F(Many, RequestsAreSentAsGivenAndFailOnTheirOwn) {
    SlowServer server(echo);
    ASSERT_TRUE(server.start());
    install_many(options());
    const std::string base = server.base();
    const char *good_lines[] = {"X-One: 1", "X-Two: two words"};
    const char *bad_lines[] = {"X-Fine: 1", "X-Bad: 1\r\nX-Smuggled: 2"};
    const char *lf_lines[] = {"X-Bad: 1\nX-Smuggled: 2"};
    const std::string u_lines = base + "/lines", u_post = base + "/post",
                      u_headers = base + "/many-headers";
    const struct {
        dv_request request;
        Sent expected;
    } cases[] = {
        {{"GET", u_lines.c_str(), nullptr, 0, nullptr, good_lines, 2},
         {0, 200, "GET /lines []  X-One=1 X-Two=two words", 2, "<none>"}},
        {{"GET", u_lines.c_str(), nullptr, 0, nullptr, bad_lines, 2},
         {-1, 0, "<none>", 0, "header line holds a line break"}},
        {{"POST", u_lines.c_str(), "abc", 3, nullptr, lf_lines, 1},
         {-1, 0, "<none>", 0, "header line holds a line break"}},
        // The body is body_len bytes; the content type defaults as the plain
        // table's does.
        {{"POST", u_post.c_str(), "abcdef", 3, nullptr, nullptr, 0},
         {0, 200, "POST /post [abc] text/plain", 2, "<none>"}},
        {{"POST", u_post.c_str(), "tt1,tt2", 7, "text/plain", good_lines, 1},
         {0, 200, "POST /post [tt1,tt2] text/plain X-One=1", 2, "<none>"}},
        {{"PUT", u_post.c_str(), "x", 1, nullptr, nullptr, 0},
         {-1, 0, "<none>", 0, "unsupported method"}},
        {{"GET", nullptr, nullptr, 0, nullptr, nullptr, 0}, {-1, 0, "<none>", 0, "no URL"}},
        {{"GET", u_headers.c_str(), nullptr, 0, nullptr, nullptr, 0},
         {0, 200, "GET /many-headers [] ", 32, "<none>"}},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<dv_request> requests;
    for (const auto &c : cases) requests.push_back(c.request);
    std::vector<dv_answer> answers(n);
    // All in one call: the refused ones do not hold up the others.
    EXPECT_EQ(many.send(many.ctx, requests.data(), answers.data(), n), 0);
    for (size_t i = 0; i < n; ++i) {
        Sent got = taken(many, answers[i]);
        const Sent &want = cases[i].expected;
        EXPECT_EQ(got.rc, want.rc) << i;
        EXPECT_EQ(got.status, want.status) << i;
        EXPECT_EQ(got.body, want.body) << i;
        EXPECT_EQ(got.header_count, want.header_count) << i;
        EXPECT_EQ(got.error, want.error) << i;
    }
    EXPECT_EQ(server.requests().size(), 4u) << "refused requests never reach the server";
    // Each answer's own headers, in the order received.
    const dv_request again[] = {requests[0], requests[7]};
    dv_answer two[2];
    ASSERT_EQ(many.send(many.ctx, again, two, 2), 0);
    EXPECT_STREQ(two[0].headers[two[0].header_count - 1].name, "X-Answer");
    EXPECT_STREQ(two[0].headers[two[0].header_count - 1].value, "/lines");
    EXPECT_STREQ(two[1].headers[0].name, "Content-Length");
    EXPECT_STREQ(two[1].headers[31].name, "X-H30");
    for (auto &a : two) taken(many, a);
    EXPECT_EQ(many.send(many.ctx, nullptr, nullptr, 0), 0) << "an empty call";
}

// ---- retries side by side --------------------------------------------------------------

TEST_F(Many, RetriesWaitSideBySide) {
    std::mutex mu;
    std::map<std::string, int> asked;
    SlowServer server([&](const SlowServer::Request &r) {
        SlowServer::Reply out;
        int n;
        {
            std::lock_guard<std::mutex> lock(mu);
            n = ++asked[r.target];
        }
        out.headers.push_back({"X-Attempt", std::to_string(n)});
        if (n == 1) {
            out.status = 503;
            out.headers.push_back({"Retry-After", "1"});
        }
        out.body = "answer " + std::to_string(n);
        return out;
    });
    ASSERT_TRUE(server.start());
    install_many(options([](dvmovie_http_options &o) {
        o.retry_max = 1;
        o.retry_base_ms = 10;
    }));
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) urls.push_back(server.base() + "/r" + std::to_string(i));
    dv_request requests[4] = {};
    for (int i = 0; i < 4; ++i)
        requests[i] = {"GET", urls[i].c_str(), nullptr, 0, nullptr, nullptr, 0};
    dv_answer answers[4];
    ASSERT_EQ(many.send(many.ctx, requests, answers, 4), 0);
    for (auto &a : answers) {
        EXPECT_EQ(a.header_count, 2u);
        EXPECT_STREQ(a.headers[1].value, "2") << "the final answer's headers only";
        Sent s = taken(many, a);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.status, 200);
        EXPECT_EQ(s.body, "answer 2");
    }
    std::map<std::string, std::vector<SlowServer::clock::time_point>> when;
    for (const auto &r : server.requests()) when[r.target].push_back(r.arrived);
    ASSERT_EQ(when.size(), 4u);
    std::vector<SlowServer::clock::time_point> retried;
    for (auto &w : when) {
        ASSERT_EQ(w.second.size(), 2u) << w.first;
        EXPECT_GE(w.second[1] - w.second[0], milliseconds(1000)) << "never earlier than asked";
        retried.push_back(w.second[1]);
    }
    // One after another, the retries would come a second apart.
    auto [first, last] = std::minmax_element(retried.begin(), retried.end());
    EXPECT_LT(*last - *first, milliseconds(900));
}

// ---- the table's life --------------------------------------------------------------------

TEST(ManyTable, MadeAndReleased) {
    dravik_io_many io = dravik_io_http_many(nullptr);
    ASSERT_NE(io.send, nullptr);
    EXPECT_EQ(io.struct_size, sizeof(dravik_io_many));
    EXPECT_NE(io.ctx, nullptr);
    EXPECT_NE(io.free, nullptr);
    dravik_io_http_many_free(&io);
    EXPECT_EQ(io.ctx, nullptr);
    EXPECT_EQ(io.send, nullptr);
    dravik_io_http_many_free(&io);  // a second call
    dravik_io_http_many_free(nullptr);

    auto o = options();
    o.struct_size = 0;  // never initialised
    io = dravik_io_http_many(&o);
    EXPECT_EQ(io.send, nullptr);
    EXPECT_EQ(io.ctx, nullptr);
    o = options([](dvmovie_http_options &x) { x.user_agent = "agent\r\nX-Injected: 1"; });
    io = dravik_io_http_many(&o);
    EXPECT_EQ(io.send, nullptr);

    int marker = 0;
    dravik_io_many other{};
    other.ctx = &marker;
    other.send = [](void *, const dv_request *, dv_answer *, uint64_t) -> int32_t { return 0; };
    dravik_io_http_many_free(&other);  // not one of ours: left alone
    EXPECT_EQ(other.ctx, &marker);
}

// ---- libcurl out of memory ------------------------------------------------------------------

// libcurl's allocations go through functions the test installs with
// curl_global_init_mem (looked up at run time: the test is not linked with
// libcurl), which fail the k-th one while armed. It takes effect only while
// no table holds libcurl's global state.
std::atomic<long> curl_allocs{0};
std::atomic<long> curl_fail_at{-1};  // -1: not counting; 0: counting only

bool curl_alloc_fails() {
    if (curl_fail_at.load() < 0) return false;
    return ++curl_allocs == curl_fail_at.load();
}
void *curl_test_malloc(size_t n) { return curl_alloc_fails() ? nullptr : std::malloc(n); }
void curl_test_free(void *p) { std::free(p); }
void *curl_test_realloc(void *p, size_t n) {
    return curl_alloc_fails() ? nullptr : std::realloc(p, n);
}
char *curl_test_strdup(const char *s) { return curl_alloc_fails() ? nullptr : strdup(s); }
void *curl_test_calloc(size_t n, size_t size) {
    return curl_alloc_fails() ? nullptr : std::calloc(n, size);
}

TEST_F(Many, LibcurlOutOfMemoryAtEveryStepOfACall) {
    auto init_mem = reinterpret_cast<decltype(&curl_global_init_mem)>(
        dlsym(RTLD_DEFAULT, "curl_global_init_mem"));
    auto cleanup = reinterpret_cast<decltype(&curl_global_cleanup)>(
        dlsym(RTLD_DEFAULT, "curl_global_cleanup"));
    if (!init_mem || !cleanup) GTEST_SKIP() << "libcurl's functions not found at run time";
    SlowServer server(echo);
    ASSERT_TRUE(server.start());
    const std::string u0 = server.base() + "/a", u1 = server.base() + "/b",
                      u2 = server.base() + "/c";
    const dv_request requests[3] = {{"GET", u0.c_str(), nullptr, 0, nullptr, nullptr, 0},
                                    {"POST", u1.c_str(), "tt1", 3, "text/plain", nullptr, 0},
                                    {"GET", u2.c_str(), nullptr, 0, nullptr, nullptr, 0}};
    const std::string bodies[3] = {"GET /a [] ", "POST /b [tt1] text/plain", "GET /c [] "};
    const auto o = options([](dvmovie_http_options &x) { x.total_timeout_ms = 5000; });
    long total = 0;
    int lone_failures = 0;  // calls where one request failed and the others were answered
    for (long k = 0; k == 0 || k <= total; ++k) {
        ASSERT_EQ(init_mem(CURL_GLOBAL_DEFAULT, curl_test_malloc, curl_test_free, curl_test_realloc,
                           curl_test_strdup, curl_test_calloc),
                  CURLE_OK);
        dravik_io_many io = dravik_io_http_many(&o);
        ASSERT_NE(io.send, nullptr);
        dv_answer answers[3];
        curl_allocs = 0;
        curl_fail_at = k;
        const int32_t sent = io.send(io.ctx, requests, answers, 3);
        curl_fail_at = -1;
        if (k == 0) total = curl_allocs.load();
        EXPECT_TRUE(sent == 0 || sent == -1) << k;
        int failed = 0;
        for (int i = 0; i < 3; ++i) {
            dv_answer &a = answers[i];
            ASSERT_NE(a.rc, DV_ANSWER_UNSET) << "k " << k << ", request " << i;
            if (a.rc == 0) {
                EXPECT_EQ(a.status, 200) << k;
                EXPECT_NE(a.header_count, 0u) << k;
                EXPECT_EQ(a.error, nullptr) << k;
                EXPECT_EQ(taken(io, a).body, bodies[i]) << k;
            } else {
                ++failed;
                EXPECT_EQ(a.rc, -1) << k;
                EXPECT_NE(a.error, nullptr) << k;
                EXPECT_EQ(a.body, nullptr) << k;
                EXPECT_EQ(a.status, 0) << k;
                EXPECT_EQ(a.header_count, 0u) << k;
                taken(io, a);
            }
        }
        if (k == 0) {
            EXPECT_EQ(failed, 0);
        }
        lone_failures += failed == 1;
        // The table goes on working once memory is back.
        ASSERT_EQ(io.send(io.ctx, requests, answers, 3), 0) << k;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(taken(io, answers[i]).body, bodies[i]) << k;
        dravik_io_http_many_free(&io);
        cleanup();
    }
    EXPECT_GT(total, 10) << "libcurl's allocations were not counted";
    EXPECT_GT(lone_failures, 0);
}

}  // namespace
