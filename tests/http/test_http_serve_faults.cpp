// dvmovie serve's injected faults, from raw connections and the client:
// --latency holds answers without holding up other connections, --fail-rate
// turns away an even share of the requests, --down closes every connection
// unanswered; each says so in the request log.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

TEST(ServeFaults, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include "serve_fixture.h"

#include "dvmovie.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using dvs::port_of;
using dvs::Raw;
using Result = dvt::ProcessResult;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string is_movie = "GET /api/AAA/IsMovie?imdbId=tt0111161 HTTP/1.1\r\nHost: x\r\n\r\n";

// The lines of a log that hold `needle`.
size_t lines_with(const std::string &log, const std::string &needle) {
    size_t n = 0;
    for (const auto &line : dvt::lines_of(log)) n += line.find(needle) != std::string::npos;
    return n;
}

class ServeFaults : public dvs::ServeTest {};

// A held answer comes no sooner than --latency after its request; meanwhile
// the loop serves other connections (a request refused at once is answered
// while the first still waits), and each held answer says so in the log.
TEST_F(ServeFaults, LatencyHoldsAnswersWithoutHoldingUpOthers) {
    std::string url;
    auto server = start({"--latency", "2000"}, url);
    ASSERT_FALSE(url.empty());
    Raw held(port_of(url));
    ASSERT_TRUE(held.ok());
    const auto sent = steady_clock::now();
    ASSERT_TRUE(held.send(is_movie));

    Raw other(port_of(url));
    ASSERT_TRUE(other.send("BROKEN\r\n\r\n"));
    auto refused = dvs::answers_in(other.receive("\r\n\r\n", seconds(10)));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 400);
    EXPECT_FALSE(held.closed_now());
    EXPECT_EQ(held.receive("", milliseconds(0)), "") << "still held";

    auto answers = dvs::answers_in(held.receive("true", seconds(20)));
    const auto took = steady_clock::now() - sent;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "true");
    EXPECT_GE(took, milliseconds(2000));

    // A second request on the kept connection is held as well.
    ASSERT_TRUE(held.send(is_movie));
    const auto again = steady_clock::now();
    const auto until = steady_clock::now() + seconds(20);
    while (answers.size() < 2 && steady_clock::now() < until)
        answers = dvs::answers_in(held.receive("", milliseconds(50)));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_GE(steady_clock::now() - again, milliseconds(2000));
    stop(*server);
    const std::string log = server->err();
    EXPECT_EQ(lines_with(log, "IsMovie?imdbId=tt0111161 200 4 bytes"), 2u) << log;
    EXPECT_EQ(lines_with(log, ", injected: held 2000 ms by --latency"), 2u) << log;
    EXPECT_EQ(lines_with(log, "injected"), 2u) << "the refusal is not held: " << log;
}

// Held answers go out when serve is told to stop, rather than being lost;
// one whose client went away is logged as not delivered. The one left behind
// is a refusal serve answers itself as it reads the request, so that it is
// surely held by the time the request is read (an answer of the canned
// backend may still be on its way there when its client goes).
TEST_F(ServeFaults, HeldAnswersAtTheEnd) {
    std::string url;
    auto server = start({"--latency", "60000"}, url);
    ASSERT_FALSE(url.empty());
    // A request refused on a connection made after another's request was
    // sent is answered only once the loop has read that request.
    auto read_by_now = [&] {
        Raw probe(port_of(url));
        ASSERT_TRUE(probe.send("BROKEN\r\n\r\n"));
        probe.receive_all(seconds(10));
    };
    {
        Raw gone(port_of(url));
        ASSERT_TRUE(gone.send("GET /api/AAA/Nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
        read_by_now();
        linger reset{1, 0};  // closed with a reset: the client is gone
        ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    const std::string refused = "no such endpoint: /api/AAA/Nowhere";
    const std::string not_delivered =
        "GET /api/AAA/Nowhere 404 0 of " + std::to_string(refused.size()) + " bytes";
    const auto until = steady_clock::now() + seconds(10);
    while (server->err().find(not_delivered) == std::string::npos && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));

    Raw waiting(port_of(url));
    ASSERT_TRUE(waiting.send(is_movie));
    read_by_now();
    ASSERT_TRUE(server->signal(SIGTERM));
    auto answers = dvs::answers_in(waiting.receive_all(seconds(10)));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "true");
    EXPECT_EQ(answers[0].fields["connection"], "close");
    EXPECT_EQ(server->wait(seconds(10)), 0) << server->err();
    const std::string log = server->err();
    EXPECT_EQ(lines_with(log, not_delivered), 1u) << log;
    EXPECT_EQ(lines_with(log, "not delivered: the client went away, injected: held 60000 ms by "
                              "--latency"),
              1u)
        << log;
    EXPECT_EQ(lines_with(log, "IsMovie?imdbId=tt0111161 200 4 bytes"), 1u) << log;
}

// The k-th request read fails when floor(k * P) passes a whole number: the
// pattern of each share, 503 with Retry-After: 1 for each failure, named in
// the log; what is not turned away is answered as ever.
TEST_F(ServeFaults, FailRateTurnsAwayAnEvenShare) {
    const struct {
        const char *rate;
        const char *pattern;  // of ten requests: '.' answered, 'x' turned away
    } cases[] = {
        {"0.5", ".x.x.x.x.x"}, {"0.25", "...x...x.."}, {"0.3", "...x..x..x"},
        {"1", "xxxxxxxxxx"},   {"0", ".........."},    {"0.999999", ".xxxxxxxxx"},
    };
    for (const auto &c : cases) {
        std::string url;
        auto server = start({"--fail-rate", c.rate}, url);
        ASSERT_FALSE(url.empty());
        Raw raw(port_of(url));
        std::string ten;
        for (int i = 0; i < 10; ++i) ten += is_movie;
        ASSERT_TRUE(raw.send(ten));  // pipelined: answered in order
        const auto until = steady_clock::now() + seconds(10);
        std::vector<dvs::Answer> answers;
        while (answers.size() < 10 && steady_clock::now() < until)
            answers = dvs::answers_in(raw.receive("", milliseconds(100)));
        ASSERT_EQ(answers.size(), 10u) << c.rate;
        std::string got;
        for (const auto &a : answers) {
            got += a.status == 503 ? 'x' : a.status == 200 ? '.' : '?';
            if (a.status == 503) {
                EXPECT_EQ(a.fields.count("retry-after") ? a.fields.at("retry-after") : "", "1");
            } else {
                EXPECT_EQ(a.fields.count("retry-after"), 0u);
            }
            if (a.status == 200) {
                EXPECT_EQ(a.body, "true");
            }
        }
        EXPECT_EQ(got, c.pattern) << "--fail-rate " << c.rate;
        stop(*server);
        const std::string log = server->err();
        const size_t failed = static_cast<size_t>(std::count(got.begin(), got.end(), 'x'));
        EXPECT_EQ(lines_with(log, " 503 "), failed) << log;
        EXPECT_EQ(lines_with(log, ", injected: 503 by --fail-rate"), failed) << log;
    }
}

// --down: every connection is taken and closed at once, nothing read or
// answered; a client sees a transport failure, and each connection is a line
// of the log.
TEST_F(ServeFaults, DownClosesEveryConnectionUnanswered) {
    std::string url;
    auto server = start({"--down"}, url);
    ASSERT_FALSE(url.empty());
    for (int i = 0; i < 3; ++i) {
        Raw raw(port_of(url));
        ASSERT_TRUE(raw.ok()) << "connections are accepted";
        raw.send(is_movie);
        EXPECT_EQ(raw.receive_all(seconds(10)), "");
        EXPECT_TRUE(raw.closed());
    }
    Result r = run({"--host", url, "is-movie", "tt0111161"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err.rfind("dvmovie: transport: ", 0), 0u) << r.err;
    stop(*server);
    const auto log = dvt::lines_of(server->err());
    ASSERT_EQ(log.size(), 4u) << server->err();
    for (const auto &line : log) EXPECT_EQ(line, "- - closed at once without an answer, injected: --down");
}

}  // namespace

#endif
