// The client's layers end to end, as processes: the answer store and the
// request policy over the network backend against dvmovie serve and its
// injected faults, and requests in flight side by side against a slow server.
// Requests are counted in serve's log, never timed, except for lower bounds.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

TEST(CliLayers, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include "background_process.h"
#include "serve_fixture.h"
#include "slow_server.h"

#include "bundled_titles.h"
#include "dvmovie.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dvs::bundled_dir;
using dvs::port_of;
using dvs::ServeProcess;
using Result = dvt::ProcessResult;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The lines of a log that hold `needle`.
size_t lines_with(const std::string &log, const std::string &needle) {
    size_t n = 0;
    for (const auto &line : dvt::lines_of(log)) n += line.find(needle) != std::string::npos;
    return n;
}

std::string lines_joined(const std::vector<std::string> &ids) {
    std::string text;
    for (const auto &id : ids) text += id + "\n";
    return text;
}

// A service that knows every title: a basic record for each id of a batch,
// in the batch's order.
dvh::SlowServer::Reply every_title(const dvh::SlowServer::Request &req) {
    dvh::SlowServer::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    std::string body = "[";
    size_t start = 0;
    while (start <= req.body.size()) {
        size_t comma = req.body.find(',', start);
        if (comma == std::string::npos) comma = req.body.size();
        if (body.size() > 1) body += ",";
        body += "{\"imDbId\":\"" + req.body.substr(start, comma - start) + "\",\"title\":\"T\"}";
        start = comma + 1;
    }
    reply.body = body + "]";
    return reply;
}

#ifndef DVMOVIE_TEST_ASAN
// The client run with standard input from the file `input` and standard
// output to the file `output`: its exit status (-1 when it did not exit) and
// its peak resident memory in KiB, read from /proc as it exits (0 when it
// could not be: the test cannot trace its child here). Not from wait4(): a
// process started by posix_spawn() counts the peak of the one that started
// it as its own.
std::pair<int, long> run_measured(const std::vector<std::string> &args, const std::string &input,
                                  const std::string &output) {
    dvt::Argv argv(DVMOVIE_CLI, args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv.program(), &fa, nullptr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {-1, 0};
    // Traced only to stop it as it exits: its peak is of its whole life.
    const bool traced = ::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) == 0;
    long kib = 0;
    int ws = 0;
    for (;;) {
        if (::waitpid(pid, &ws, 0) != pid) return {-1, 0};
        if (!WIFSTOPPED(ws)) break;
        int deliver = 0;
        if (ws >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            // About to exit, its memory still whole.
            std::istringstream status(dvt::slurp("/proc/" + std::to_string(pid) + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmHWM:", 0) == 0) kib = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (WSTOPSIG(ws) != SIGTRAP) {
            deliver = WSTOPSIG(ws);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
    }
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, traced ? kib : 0};
}
#endif

const std::regex one_stale("dvmovie: stale answer, stored [0-9]+ s ago, [0-9]+ s past its lifetime\n");

class CliLayers : public dvs::ServeTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(dvs::ServeTest::SetUp());
        if (IsSkipped()) return;
        const std::string probe = tmp_dir.file("probe.db");
        if (run({"--store", probe, "--offline", "basic", "tt1"}).err.find("built without") !=
            std::string::npos)
            GTEST_SKIP() << "this dvmovie was built without the answer store";
    }

    std::string store() const { return tmp_dir.file("answers.db"); }

    // serve's log once every answer it gave before now is in it: a marker
    // request is answered and logged after them, and is left out.
    std::string settled_log(ServeProcess &server, const std::string &url) {
        const std::string marker = "tt7700" + std::to_string(++markers_);
        dvs::Raw raw(port_of(url));
        EXPECT_TRUE(raw.send("GET /api/AAA/IsMovie?imdbId=" + marker +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        raw.receive_all(seconds(10));
        const auto until = steady_clock::now() + seconds(10);
        while (server.err().find(marker) == std::string::npos && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
        // Lines of one sweep of the log are written together: a moment for
        // the rest of it.
        std::this_thread::sleep_for(milliseconds(100));
        std::string log;
        for (const auto &line : dvt::lines_of(server.err()))
            if (line.find("imdbId=tt7700") == std::string::npos) log += line + "\n";
        return log;
    }

    // dvmovie serve on the port of `url`, with more options.
    std::unique_ptr<ServeProcess> restart(const std::string &url, std::vector<std::string> args) {
        args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:" + std::to_string(port_of(url))});
        auto server = std::make_unique<ServeProcess>(args, tmp);
        EXPECT_EQ(server->first_line(seconds(20)), url) << server->err();
        return server;
    }

    // n ids cycling through the bundled titles.
    static std::vector<std::string> cycled(size_t n, size_t from = 0) {
        const auto titles = dvt::bundled_titles(bundled_dir());
        std::vector<std::string> ids;
        for (size_t i = from; i < from + n; ++i) ids.push_back(titles[i % titles.size()]);
        return ids;
    }

    int markers_ = 0;
};

// What an application gets from the store: a title fetched once is answered
// after a restart without a request; with the service down, a stale answer
// stands in and is said to be stale, a fresh one is answered as before, and
// what was never stored fails.
TEST_F(CliLayers, StoreSurvivesRestartsAndOutages) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    const std::string basic = run({"basic", "tt0111161"}).out;
    const std::string detail = run({"detail", "tt0068646"}).out;
    ASSERT_FALSE(basic.empty());

    Result r = run({"--store", store(), "--host", url, "basic", "tt0111161"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, basic);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_with(settled_log(*server, url), "GetMovieBasic?imdbId=tt0111161"), 1u);

    r = run({"--store", store(), "--host", url, "basic", "tt0111161"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, basic);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dvt::lines_of(settled_log(*server, url)).size(), 1u) << "answered from the store";

    // Stored with a lifetime of 0 s: stale from the start.
    r = run({"--store", store(), "--store-ttl", "0", "--host", url, "detail", "tt0068646"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, detail);
    EXPECT_EQ(dvt::lines_of(settled_log(*server, url)).size(), 2u);
    stop(*server);

    auto down = restart(url, {"--down"});
    r = run({"--store", store(), "--host", url, "detail", "tt0068646"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, detail);
    EXPECT_TRUE(std::regex_match(r.err, one_stale)) << r.err;
    EXPECT_EQ(lines_with(down->err(), "injected: --down"), 1u) << down->err();

    r = run({"--store", store(), "--host", url, "basic", "tt0111161"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, basic);
    EXPECT_EQ(r.err, "") << "fresh: no request, no word";

    r = run({"--store", store(), "--host", url, "basic", "tt0468569"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dvmovie: transport: ", 0), 0u) << r.err;
    EXPECT_EQ(lines_with(down->err(), "injected: --down"), 2u) << down->err();
}

// --offline sends nothing, whatever is asked; a title that is not stored
// fails with the store's message.
TEST_F(CliLayers, OfflineSendsNoRequest) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    Result stored = run({"--store", store(), "--host", url, "details", "tt0111161", "tt0903747"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    ASSERT_EQ(dvt::lines_of(settled_log(*server, url)).size(), 1u);

    Result r = run({"--store", store(), "--offline", "--host", url, "details", "tt0111161",
                    "tt0903747"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, stored.out);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(cycled(100))));
    const std::vector<std::vector<std::string>> misses = {
        {"is-movie", "tt0111161"},
        {"basic", "tt0111161"},
        {"details", "tt0903747", "tt0111161"},
        {"translations", "@" + tmp_dir.file("ids.txt")},
    };
    for (const auto &command : misses) {
        std::vector<std::string> args = {"--store", store(), "--offline", "--host", url};
        args.insert(args.end(), command.begin(), command.end());
        r = run(args);
        EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT) << dvt::command_line(command);
        EXPECT_EQ(r.err, "dvmovie: transport: store: offline, the answer is not stored\n")
            << dvt::command_line(command);
    }
    EXPECT_EQ(dvt::lines_of(settled_log(*server, url)).size(), 1u) << "no request offline";
}

// --retry carries a batch command through a service that turns every second
// request away; without it the command fails with the first 503.
TEST_F(CliLayers, RetriesCompleteABatchThroughFailures) {
    std::string url;
    auto server = start({"--fail-rate", "0.5"}, url);
    ASSERT_FALSE(url.empty());
    const std::vector<std::string> ids = cycled(3 * 24);
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    const std::vector<std::string> command = {"details", "@" + tmp_dir.file("ids.txt"), "--export"};
    std::vector<std::string> args = {"--host", url, "--retry", "3"};
    args.insert(args.end(), command.begin(), command.end());
    const auto start_at = steady_clock::now();
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run(command).out) << "every record, in order";
    // The second and fourth requests were turned away, each retry after the
    // Retry-After of 1 s.
    EXPECT_GE(steady_clock::now() - start_at, milliseconds(2000));
    const std::string log = settled_log(*server, url);
    EXPECT_EQ(lines_with(log, " 503 "), 2u) << log;
    EXPECT_EQ(lines_with(log, " 503 "), lines_with(log, "injected: 503 by --fail-rate")) << log;
    EXPECT_EQ(lines_with(log, " 200 "), 3u) << log;

    args.erase(args.begin() + 2, args.begin() + 4);
    r = run(args);
    EXPECT_EQ(r.status, 10 + DVMOVIE_EHTTP);
    EXPECT_EQ(r.err, "dvmovie: HTTP 503\n");
}

// --deadline over the many-request table: the second of two requests sent
// together would wait 10 s for its token and fails at once; the first goes.
TEST_F(CliLayers, DeadlineFailsWhatWouldStartLate) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(cycled(2 * 24))));
    Result r = run({"--host", url, "--parallel", "2", "--rate", "0.1/1", "--deadline", "2",
                    "details", "@" + tmp_dir.file("ids.txt"), "--export"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err, "dvmovie: transport: the request would start after the call's deadline of "
                     "2000 ms\n");
    EXPECT_EQ(dvt::lines_of(r.out).size(), 24u) << "the first batch's records";
    EXPECT_EQ(dvt::lines_of(settled_log(*server, url)).size(), 1u);
}

// Against a service that is down, the breaker opens after two failures and
// the requests after it fail at once, without a connection: here the first
// slice of ids is answered stale from the store meanwhile, the second, never
// stored, fails with the breaker's message.
TEST_F(CliLayers, BreakerOpensAgainstADownService) {
    std::string url;
    auto server = start({}, url);
    ASSERT_FALSE(url.empty());
    // --parallel 2: slices of 48 ids, two batches each.
    const std::vector<std::string> first = cycled(48);
    ASSERT_TRUE(tmp_dir.write("first.txt", lines_joined(first)));
    Result stored = run({"--store", store(), "--store-ttl", "0", "--host", url, "--parallel", "2",
                         "details", "@" + tmp_dir.file("first.txt")});
    ASSERT_EQ(stored.status, 0) << stored.err;
    stop(*server);

    auto down = restart(url, {"--down"});
    std::vector<std::string> both = first;
    const std::vector<std::string> second = cycled(24, 1);  // a body never stored
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(tmp_dir.write("both.txt", lines_joined(both)));
    Result r = run({"--store", store(), "--host", url, "--parallel", "2", "--breaker", "2",
                    "details", "@" + tmp_dir.file("both.txt")});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.out, stored.out);
    const std::regex said(
        "dvmovie: 2 stale answers, the stalest stored [0-9]+ s ago, [0-9]+ s past its lifetime\n"
        "dvmovie: transport: circuit breaker open after 2 consecutive failures, the last a "
        "transport failure: failing fast for another [0-9]+\\.[0-9]{3} s\n");
    EXPECT_TRUE(std::regex_match(r.err, said)) << r.err;
    EXPECT_EQ(lines_with(down->err(), "injected: --down"), 2u) << down->err();
}

// A client killed while it stores leaves a store the next run opens.
TEST_F(CliLayers, KilledWhileStoringLeavesAUsableStore) {
    std::string url;
    auto server = start({"--latency", "20"}, url);
    ASSERT_FALSE(url.empty());
    // Batches of their own (no two bodies alike), each with one title.
    std::vector<std::string> ids;
    for (int i = 0; i < 24 * 300; ++i)
        ids.push_back(i % 24 ? "tt" + std::to_string(3000000 + i) : cycled(1, i / 24)[0]);
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    for (size_t round = 1; round <= 3; ++round) {
        dvt::BackgroundProcess client(
            "/bin/sh",
            {"-c", "exec \"$0\" \"$@\" > /dev/null", DVMOVIE_CLI, "--store", store(), "--host",
             url, "details", "@" + tmp_dir.file("ids.txt")},
            tmp);
        ASSERT_TRUE(client.started());
        // Killed once it has been storing for a while.
        const auto until = steady_clock::now() + seconds(20);
        while (steady_clock::now() < until &&
               lines_with(server->err(), "GetMovieDetails") < 20 * round)
            std::this_thread::sleep_for(milliseconds(2));
        ASSERT_TRUE(client.signal(SIGKILL));
        EXPECT_EQ(client.wait(seconds(10)), -1) << "ended by the signal";
    }
    // The first batch, stored or not: the store opens either way.
    const std::vector<std::string> first(ids.begin(), ids.begin() + 24);
    ASSERT_TRUE(tmp_dir.write("first.txt", lines_joined(first)));
    Result r = run({"--store", store(), "--offline", "details", "@" + tmp_dir.file("first.txt")});
    EXPECT_TRUE(r.status == 0 || r.status == 10 + DVMOVIE_ETRANSPORT) << r.status << ": " << r.err;
    EXPECT_EQ(r.err.find("store: '"), std::string::npos) << r.err;
    r = run({"--store", store(), "--host", url, "details", "tt0111161", "tt0068646"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dvt::lines_of(r.out).size(), 2u);
}

// --parallel N: at most N requests of a batch command in flight at once, and
// with more than one, truly side by side; the records in the ids' order
// whatever order the answers came in.
TEST_F(CliLayers, ParallelRequestsSideBySide) {
    // Held long enough that requests sent one after another are never held
    // at the same moment, and those sent together surely are.
    dvh::SlowServer slow(every_title, milliseconds(400));
    ASSERT_TRUE(slow.start());
    std::vector<std::string> ids;
    for (int i = 0; i < 8 * 24; ++i) ids.push_back("tt" + std::to_string(2000000 + i));
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    const std::vector<std::string> want = ids;

    const struct {
        const char *parallel;
        size_t most;
    } cases[] = {{"1", 1}, {"4", 4}, {"16", 8}};
    for (const auto &c : cases) {
        slow.forget();
        Result r = run({"--host", slow.base(), "--parallel", c.parallel, "basics",
                        "@" + tmp_dir.file("ids.txt"), "--export"});
        ASSERT_EQ(r.status, 0) << c.parallel << ": " << r.err;
        std::vector<std::string> got;
        for (const auto &line : dvt::lines_of(r.out)) {
            const size_t at = line.find("\"imDbId\":\"");
            got.push_back(at == std::string::npos ? line : line.substr(at + 10, 9));
        }
        EXPECT_EQ(got, want) << "--parallel " << c.parallel;
        const auto seen = slow.requests();
        ASSERT_EQ(seen.size(), 8u) << c.parallel;
        size_t most = 0;
        for (const auto &a : seen) {
            size_t n = 0;
            for (const auto &o : seen) n += o.arrived <= a.arrived && a.arrived < o.answered;
            most = std::max(most, n);
        }
        EXPECT_EQ(most, c.most) << "--parallel " << c.parallel;
    }
}

// Against serve holding every answer 50 ms: 240 titles (ten batches) come
// out as from the canned data whether the batches go out together or one by
// one, and serve answers each of them, held, whichever way they come; one by
// one they take at least ten holds (a lower bound only: that they overlap
// otherwise is shown above, from when each request arrived).
TEST_F(CliLayers, BatchesThroughServeWithLatency) {
    std::string url;
    auto server = start({"--latency", "50"}, url);
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(cycled(240))));
    const std::vector<std::string> command = {"details", "@" + tmp_dir.file("ids.txt"), "--export"};
    const std::string want = run(command).out;
    ASSERT_EQ(dvt::lines_of(want).size(), 240u);
    size_t held = 0;
    for (const char *parallel : {"16", "1"}) {
        std::vector<std::string> args = {"--host", url, "--parallel", parallel};
        args.insert(args.end(), command.begin(), command.end());
        const auto sent = steady_clock::now();
        Result r = run(args);
        const auto took = steady_clock::now() - sent;
        ASSERT_EQ(r.status, 0) << parallel << ": " << r.err;
        EXPECT_EQ(r.out, want) << "--parallel " << parallel;
        const std::string log = settled_log(*server, url);
        held += 10;
        EXPECT_EQ(lines_with(log, " 200 "), held) << log;
        EXPECT_EQ(lines_with(log, "GetMovieDetails?read=true&getKeys=false 200 "), held) << log;
        EXPECT_EQ(lines_with(log, ", injected: held 50 ms by --latency"), held) << log;
        if (std::string(parallel) == "1") {
            EXPECT_GE(took, milliseconds(10 * 50));
        }
    }
}

// A batch command holds one call's worth of ids and records, however long its
// lists: reading 100,000 distinct titles from standard input takes no more
// memory than 10,000 (the ids read ahead, or the records left in the
// library's cache, would take megabytes more); every record is printed.
TEST_F(CliLayers, MemoryStaysFlatHoweverLongTheList) {
#ifdef DVMOVIE_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's allocator holds on to freed memory";
#else
    dvh::SlowServer service(every_title);
    ASSERT_TRUE(service.start());
    long peak[2] = {0, 0};
    const size_t counts[2] = {10000, 100000};
    for (int k = 0; k < 2; ++k) {
        std::string ids;
        for (size_t i = 0; i < counts[k]; ++i) ids += "tt" + std::to_string(3000000 + i) + "\n";
        ASSERT_TRUE(tmp_dir.write("ids.txt", ids));
        const auto [status, kib] =
            run_measured({"--host", service.base(), "basics", "-", "--export"},
                         tmp_dir.file("ids.txt"), tmp_dir.file("out.txt"));
        ASSERT_EQ(status, 0) << counts[k] << " ids";
        if (kib == 0) GTEST_SKIP() << "the client's memory cannot be read here";
        EXPECT_EQ(dvt::lines_of(dvt::slurp(tmp_dir.file("out.txt"))).size(), counts[k]);
        peak[k] = kib;
    }
    EXPECT_EQ(service.requests().size(), (counts[0] + 23) / 24 + (counts[1] + 23) / 24);
    EXPECT_LE(peak[1], peak[0] + 1024) << peak[0] << " KiB for " << counts[0] << " ids, "
                                       << peak[1] << " KiB for " << counts[1];
#endif
}

}  // namespace

#endif
