// The request policy layer: the throttle, the retries, the deadline and the
// circuit breaker against a scripted inner table on a fake clock; the layer
// over a plain table; whole fetches through it; running out of memory at
// every point.
#include "alloc_inject.h"
#include "dvmovie_policy.h"
#include "test_backend.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using dvt::Answer;

// Milliseconds that move only when the layer sleeps (or a test says so), and
// a time of day that moves with them.
struct FakeClock {
    // Expected times are compared through elapsed() or as differences, so this starting value can
    // change without touching the tables. The time of day is derived from the same difference and
    // does not shift either.
    static constexpr int64_t start_ms = 5000000;
    // Tue, 14 Nov 2023 22:13:20 GMT.
    static constexpr int64_t start_epoch = 1700000000;
    int64_t ms = start_ms;
    // Each wait the layer asked for, in order. Tests read it to show that nothing was waited for,
    // or exactly one wait.
    std::vector<int64_t> sleeps;

    // The lambdas capture nothing, so they convert to plain function pointers and find their clock
    // through clock_ctx. The options therefore hold this object's address: the clock must stay in
    // place and outlive the layer built from them. Assigning a fresh FakeClock to it keeps the
    // address and resets the time.
    void attach(dvmovie_policy_options &o) {
        o.clock_ctx = this;
        o.clock_ms = [](void *c) { return static_cast<FakeClock *>(c)->ms; };
        o.sleep_ms = [](void *c, int64_t d) {
            // The push_back below may grow the vector while RunningOutOfMemoryAtEveryPoint has a
            // failure armed. That allocation belongs to the test and not to the layer, hence the
            // pause around it.
            dvt::alloc::Pause pause;
            auto *f = static_cast<FakeClock *>(c);
            f->sleeps.push_back(d);
            f->ms += d;
        };
        o.epoch_seconds = [](void *c) {
            // Integer division gives whole seconds only: 1999 ms after the start the time of day
            // has moved by 1 s.
            return start_epoch + (static_cast<FakeClock *>(c)->ms - start_ms) / 1000;
        };
    }
    int64_t elapsed() const { return ms - start_ms; }
};

// One answer as the layer handed it over.
struct Got {
    int32_t rc;
    int64_t status;
    // The strings are copies, made before send() gives the blocks back, so a Got stays valid after
    // the layer is freed.
    std::string body;   // "(none)" for no body
    std::string error;  // "(none)" for no text
    std::string retry_after;
};

// Keeps a null pointer apart from an empty string, which an answer may also carry.
std::string text_or_none(const char *s) { return s ? s : "(none)"; }

// The body names the code, so that a test can tell whose answer it got: status(503) has the body
// "body 503". An empty retry_after means no header at all, not a header with an empty value.
Answer status(int64_t code, std::string retry_after = "") {
    Answer a = Answer::ok("body " + std::to_string(code), code);
    if (!retry_after.empty()) a.headers = {{"Retry-After", retry_after}};
    return a;
}

// The usual course of a test is to set opts, call make(), fill plan with answers and then send.
// Changes to opts after make() take effect only with a new layer, so tests that vary them free the
// old layer first and call make() again.
class Policy : public dvt::LibraryTest {
protected:
    // The options are initialised before the clock is attached, because the initialisation fills
    // the struct the clock's callbacks are then stored in.
    void SetUp() override {
        LibraryTest::SetUp();
        dvmovie_policy_options_init(&opts);
        clock.attach(opts);
        // Each request is logged with its time before its answer is chosen, so attempts answered
        // with a failure count in seen as well. With {503, 200} planned, the first attempt gets
        // the 503 and every later one the 200.
        inner.script = [this](const std::string &url, const std::string &) {
            seen.emplace_back(clock.elapsed(), url);
            // A URL without a plan gets an empty queue here, which the next line turns into a 200
            // with the body "ok " and the URL.
            auto &queue = plan[url];
            if (queue.empty()) return Answer::ok("ok " + url);
            Answer a = queue.front();
            if (queue.size() > 1) queue.pop_front();  // the last one repeats
            return a;
        };
    }
    // The library lets go of its table before the layers behind it are freed, and the base class
    // cleans up last. Freeing a layer that was never made is fine, as the tables start out all
    // empty.
    void TearDown() override {
        dvmovie_set_io(nullptr);
        dvmovie_policy_many_free(&layer);
        dvmovie_policy_plain_free(&plain_layer);
        LibraryTest::TearDown();
    }

    // Overwrites layer without freeing it, so a test that calls this twice must free the first one
    // in between. inner_io is a member and not a local so that the inner table lives as long as
    // the layer over it.
    dravik_io_many &make() {
        inner_io = inner.many_table();
        layer = dvmovie_policy_many(&inner_io, &opts);
        EXPECT_NE(layer.send, nullptr);
        return layer;
    }

    // One send call of GETs of these URLs through the layer; the answers'
    // blocks go back through the layer's free.
    std::vector<Got> send(const std::vector<std::string> &urls, int32_t *rc_out = nullptr) {
        // The two arrays run in parallel: the answer to request i is expected in slot i, whatever
        // order or grouping the layer uses. The requests only borrow the URL strings, which the
        // caller keeps alive for the length of the call.
        std::vector<dv_request> rq(urls.size());
        std::vector<dv_answer> an(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) {
            // Clears the fields a GET does not use, so that the layer sees no body or headers.
            rq[i] = dv_request{};
            rq[i].method = "GET";
            rq[i].url = urls[i].c_str();
            // Marks the slot as not yet answered. If nobody fills it in, the value comes back
            // unchanged, and RetriesTheStatusesThatAskForIt checks exactly that.
            an[i].rc = DV_ANSWER_UNSET;
            an[i].status = 0;
            an[i].body = an[i].error = nullptr;
            an[i].body_len = an[i].header_count = 0;
        }
        const int32_t rc = layer.send(layer.ctx, rq.data(), an.data(), urls.size());
        if (rc_out) *rc_out = rc;
        std::vector<Got> got;
        for (dv_answer &a : an) {
            // Texts are copied here, ahead of the two free calls at the end of the loop.
            Got g{a.rc, a.status, text_or_none(a.body), text_or_none(a.error), ""};
            // Should the header occur twice, the later one wins.
            for (uint64_t h = 0; h < a.header_count; ++h)
                if (std::string(a.headers[h].name) == "Retry-After") g.retry_after = a.headers[h].value;
            got.push_back(g);
            // Body and error are both handed back without a look at whether they are null, so the
            // layer's free has to accept a null pointer.
            layer.free(layer.ctx, a.body);
            layer.free(layer.ctx, a.error);
        }
        return got;
    }
    // Each use is a call of its own with a fresh deadline, while the token bucket and the
    // breaker's state carry over from the one before, as they belong to the layer.
    Got send_one(const std::string &url) { return send({url})[0]; }

    // The times of the requests the inner table got for one URL.
    std::vector<int64_t> times_of(const std::string &url) const {
        std::vector<int64_t> t;
        for (auto &s : seen)
            if (s.second == url) t.push_back(s.first);
        return t;
    }

    dvmovie_policy_options opts;
    FakeClock clock;
    dvt::TestBackend inner;
    dravik_io_many inner_io{};
    dravik_io_many layer{};
    dravik_io plain_layer{};
    std::map<std::string, std::deque<Answer>> plan;  // answers by URL, the last repeated
    std::vector<std::pair<int64_t, std::string>> seen;  // each request: when, and its URL
};

// Numbering starts at 0: urls(3, "c") gives c0, c1 and c2.
std::vector<std::string> urls(int n, const std::string &prefix = "u") {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

// ---- construction and options ------------------------------------------------------

TEST_F(Policy, ConstructorsRefuseWhatTheyCannotWrap) {
    // The size is filled in properly, so the missing send is the only ground for refusing this
    // table.
    dravik_io_many no_send{};
    no_send.struct_size = sizeof no_send;
    dravik_io_many m = dvmovie_policy_many(&no_send, &opts);
    EXPECT_EQ(m.send, nullptr);
    EXPECT_EQ(m.ctx, nullptr);
    EXPECT_EQ(dvmovie_policy_many(nullptr, &opts).send, nullptr);
    dravik_io none{};
    EXPECT_EQ(dvmovie_policy_plain(&none, &opts).ctx, nullptr);
    EXPECT_EQ(dvmovie_policy_plain(nullptr, &opts).ctx, nullptr);
    // Options never initialised.
    dvmovie_policy_options zero{};
    inner_io = inner.many_table();
    EXPECT_EQ(dvmovie_policy_many(&inner_io, &zero).send, nullptr);
    dravik_io plain = inner.table();
    EXPECT_EQ(dvmovie_policy_plain(&plain, &zero).get, nullptr);
    // An inner table of an older, shorter version: free reads as NULL.
    dravik_io_many shorter = inner.many_table();
    // The size ends right where the free member begins. The pointer is still there in memory, so
    // the layer passes only if it goes by the size and not by what it finds.
    shorter.struct_size = offsetof(dravik_io_many, free);
    layer = dvmovie_policy_many(&shorter, nullptr);
    ASSERT_NE(layer.send, nullptr);
    EXPECT_EQ(send_one("u").body, "ok u");
    EXPECT_EQ(inner.free_calls, 0) << "blocks went to free(), not the inner table's free";

    // The free functions leave what they did not make alone.
    dravik_io_many foreign = inner.many_table();
    // This table was made by the inner backend, so its ctx must survive the call. Clearing it
    // would cut off a table that the layer does not own.
    dvmovie_policy_many_free(&foreign);
    EXPECT_EQ(foreign.ctx, &inner);
    dravik_io foreign_plain = inner.table();
    dvmovie_policy_plain_free(&foreign_plain);
    EXPECT_EQ(foreign_plain.ctx, &inner);
    dvmovie_policy_many_free(nullptr);
    dvmovie_policy_plain_free(nullptr);
    dvmovie_policy_many_free(&layer);
    EXPECT_EQ(layer.send, nullptr);
    // After the first call the table is empty, so the repeat has nothing to release. TearDown
    // relies on this for tests that free the layer themselves.
    dvmovie_policy_many_free(&layer);  // a second time
}

// Builds the layer twice from the same values and changes only struct_size, so any difference in
// behaviour comes from how far the options are read.
TEST_F(Policy, OptionsAreReadAsFarAsTheirSizeGoes) {
    // A caller that knows only the throttle's fields: what it sets beyond
    // them is not read, so nothing is asked.
    opts.retry_max = 3;
    opts.deadline_ms = 1;
    opts.breaker_failures = 1;
    // Cuts the struct off just before retry_max, which leaves the three values set above outside
    // the stated size.
    opts.struct_size = offsetof(dvmovie_policy_options, retry_max);
    make();
    plan["a"] = {status(503)};
    // With breaker_failures at 1 this first 503 would open the breaker if the field were read. The
    // second "a" and the "b" below still reach the inner table.
    EXPECT_EQ(send_one("a").status, 503);
    EXPECT_EQ(send_one("a").status, 503);
    EXPECT_EQ(times_of("a").size(), 2u) << "no retry";
    EXPECT_EQ(send_one("b").body, "ok b") << "no breaker";
    // The same options in full: retries, the deadline and the breaker.
    dvmovie_policy_many_free(&layer);
    opts.struct_size = sizeof opts;
    make();
    EXPECT_EQ(send_one("a").status, 503);
    // The 503 just received was the one failure it takes to open the breaker, so "b" is refused
    // with an error text and not answered.
    EXPECT_NE(send_one("b").error, "(none)");
}

// ---- throttle ----------------------------------------------------------------------

// (milliseconds after the call's start, requests in the inner call)
using Calls = std::vector<std::pair<int64_t, uint64_t>>;

// Cuts the flat log of requests into the inner calls they came in. With sizes {3, 1} the first
// group is seen[0] to seen[2] and the second is seen[3]; each group is reported by the time of its
// first request. The sizes must come from the same stretch of sending as the log, since they index
// into it.
Calls calls_of(const std::vector<std::pair<int64_t, std::string>> &seen,
               const std::vector<uint64_t> &sizes) {
    Calls c;
    size_t at = 0;
    for (uint64_t n : sizes) {
        c.emplace_back(seen[at].first, n);
        for (uint64_t i = 1; i < n; ++i)
            EXPECT_EQ(seen[at + i].first, seen[at].first) << "one inner call, one time";
        at += n;
    }
    return c;
}

TEST_F(Policy, TheThrottleLetsRequestsGoAsTheirTokensCome) {
    const struct {
        // Tokens per second, so one token takes 1000 / rate ms: 500 ms at rate 2 and 2000 ms at
        // rate 0.5.
        double rate;
        int32_t burst;
        int requests;
        // At rate 3 and burst 2 the first two requests empty the bucket. The 333.3 ms for the next
        // token are slept as 334, which yields 1.002 tokens; the 0.002 left over fits under the
        // burst, so the following wait is 333 ms and the last request goes at 667. With a burst of
        // 1 that remainder is cut off, and the wait is 334 ms again.
        Calls calls;
    } cases[] = {
        {2, 3, 6, {{0, 3}, {500, 1}, {1000, 1}, {1500, 1}}},
        {10, 1, 3, {{0, 1}, {100, 1}, {200, 1}}},
        {0.5, 2, 3, {{0, 2}, {2000, 1}}},
        // A token every 333.3 ms, slept in whole ones: the bucket never holds
        // more than its burst, so what the rounding up left over is not kept.
        {3, 1, 3, {{0, 1}, {334, 1}, {668, 1}}},
        {3, 2, 4, {{0, 2}, {334, 1}, {667, 1}}},
        {1000, 5, 5, {{0, 5}}},
        {4, 0, 2, {{0, 1}, {250, 1}}},  // a burst of 0 is 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", burst " + std::to_string(c.burst));
        // A new layer for each case also means a full bucket; one carried over would arrive partly
        // spent.
        dvmovie_policy_many_free(&layer);
        clock = FakeClock{};
        seen.clear();
        // Cleared together with seen, because calls_of() matches the two against each other from
        // their beginnings.
        inner.calls.clear();
        opts.rate_per_second = c.rate;
        opts.burst = c.burst;
        clock.attach(opts);
        make();
        const auto us = urls(c.requests);
        for (const Got &g : send(us)) EXPECT_EQ(g.status, 200);
        EXPECT_EQ(calls_of(seen, inner.calls), c.calls);
        // In the order they were asked for.
        ASSERT_EQ(seen.size(), us.size());
        for (size_t i = 0; i < us.size(); ++i) EXPECT_EQ(seen[i].second, us[i]);
    }
}

TEST_F(Policy, TheThrottleIsSharedAcrossCallsAndRefillsUpToTheBurst) {
    opts.rate_per_second = 1;
    // The two "a" requests use up the whole burst at time 0. The "b" request is a separate call
    // and still has to wait the 1000 ms for a new token, which shows that the bucket lives in the
    // layer and not in the call.
    opts.burst = 2;
    make();
    send(urls(2, "a"));
    send(urls(1, "b"));
    EXPECT_EQ(times_of("b0"), std::vector<int64_t>{1000}) << "the bucket was empty";
    clock.ms += 60000;  // idle: the bucket fills up to the burst, no more
    // Read after the idle minute, so the times below count from the start of the "c" call: two
    // requests go at once on the refilled burst of 2, and the others follow at one per second.
    const int64_t from = clock.elapsed();
    send(urls(4, "c"));
    std::vector<int64_t> t;
    for (int i = 0; i < 4; ++i) t.push_back(times_of("c" + std::to_string(i))[0] - from);
    EXPECT_EQ(t, (std::vector<int64_t>{0, 0, 1000, 2000}));
}

// ---- retries -----------------------------------------------------------------------

TEST_F(Policy, RetriesTheStatusesThatAskForIt) {
    // Two retries make three attempts in all, the count expected below for each retried case.
    opts.retry_max = 2;
    opts.retry_base_ms = 100;
    make();
    const struct {
        const char *name;
        Answer answer;
        bool retried;
    } cases[] = {
        {"429", status(429), true},
        {"502", status(502), true},
        {"503", status(503), true},
        {"504", status(504), true},
        {"transport failure", Answer::transport("refused"), true},
        {"500", status(500), false},
        {"501", status(501), false},
        {"404", status(404), false},
        {"401", status(401), false},
        {"200", status(200), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("/") + c.name;
        // A single planned answer repeats, so each attempt fails in the same way and the retries
        // run out.
        plan[url] = {c.answer};
        const Got g = send_one(url);
        EXPECT_EQ(times_of(url).size(), c.retried ? 3u : 1u);
        EXPECT_EQ(g.rc, c.answer.result);
        EXPECT_EQ(g.status, c.answer.status);
        // For statuses no error text is planned and none may appear; for the transport failure the
        // text of the inner table must come through unchanged.
        EXPECT_EQ(g.error, c.answer.error ? *c.answer.error : "(none)") << "the last attempt's";
    }
    // An answer the inner table left unfilled is a transport failure, retried.
    inner.unset_from = 0;
    inner.calls.clear();
    int32_t rc = 0;
    const Got g = send({"unfilled"}, &rc)[0];
    EXPECT_EQ(g.rc, DV_ANSWER_UNSET);
    EXPECT_EQ(rc, 0) << "no inner call failed as a whole";
    EXPECT_EQ(inner.calls, (std::vector<uint64_t>{1, 1, 1})) << "three attempts";
    // Now the inner call itself reports failure, and the layer's own return value has to pass that
    // on. The call before left single answers unfilled but returned 0.
    inner.fail_call = true;
    send({"unfilled"}, &rc);
    EXPECT_NE(rc, 0) << "the last attempt's call failed as a whole";
    // Puts the backend back to answering every request, since the rest of the test needs real
    // answers.
    inner.unset_from = SIZE_MAX;
    inner.fail_call = false;
    // Once a retry succeeds the request's answer is that one, the ones before
    // released unread.
    plan["/then-ok"] = {status(503), status(200)};
    // The sends above have already released blocks, so only the increase from here on is compared.
    const int frees = inner.free_calls;  // (the layer gives blocks back to it)
    EXPECT_EQ(send_one("/then-ok").status, 200);
    EXPECT_EQ(times_of("/then-ok").size(), 2u);
    EXPECT_EQ(inner.free_calls - frees, 2) << "the 503's body, then the 200's";
}

// Retries due at the same time go to the inner table in one call, even when
// other requests lie between them, and each answer lands in its own slot.
TEST_F(Policy, RetriesDueTogetherGoTogether) {
    opts.retry_max = 1;
    // The jitter after a Retry-After is at most half the base, and half of 1 ms is 0 in whole
    // milliseconds. All three retries are therefore due at exactly 1000 ms.
    opts.retry_base_ms = 1;  // no jitter
    make();
    plan["u0"] = {status(503, "1"), Answer::ok("zero")};
    plan["u2"] = {status(429, "1"), Answer::ok("two")};
    plan["u4"] = {status(504, "1"), Answer::ok("four")};
    const auto got = send(urls(5));
    // The first call carries all five requests. The second carries only u0, u2 and u4, which the
    // layer has to gather from slots that are not next to each other.
    EXPECT_EQ(inner.calls, (std::vector<uint64_t>{5, 3}));
    // The answers to the retries must go back to slots 0, 2 and 4 and leave the answers already in
    // slots 1 and 3 alone.
    const std::vector<std::string> bodies{"zero", "ok u1", "two", "ok u3", "four"};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, 200) << i;
        EXPECT_EQ(got[i].body, bodies[i]) << i;
    }
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[5].second, "u0");
    EXPECT_EQ(seen[6].second, "u2");
    EXPECT_EQ(seen[7].second, "u4");
    EXPECT_EQ(seen[5].first, 1000);
}

TEST_F(Policy, AnInnerCallGetsAtMost64Requests) {
    // Each answer is a 200, so the breaker stays closed. Having it switched on must not split the
    // calls any further.
    opts.breaker_failures = 3;
    make();
    const auto got = send(urls(130));
    // 130 requests are 64 + 64 + 2. The loop below then checks that answers from the second and
    // third call land beyond slot 63 and not at the start again.
    EXPECT_EQ(inner.calls, (std::vector<uint64_t>{64, 64, 2}));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, "ok u" + std::to_string(i));
}

TEST_F(Policy, RetryAfterDecidesTheWait) {
    opts.retry_max = 1;
    // Half of this base is the largest jitter on top of a Retry-After, which is why "7" may take
    // from 7000 to 7500 ms.
    opts.retry_base_ms = 1000;
    // A wait longer than this is not shortened but given up: "30" is waited for to the
    // millisecond, while for "31" the 503 is handed over at once. The number with twenty digits
    // does not fit in 64 bits and must count as too long, not wrap round to something small.
    opts.retry_max_wait_ms = 30000;
    make();
    // The fake time of day starts at Tue, 14 Nov 2023 22:13:20 GMT and moves
    // with the clock.
    const struct {
        const char *retry_after;
        int64_t at_least, at_most;  // the wait; -1: handed over without a retry
    } cases[] = {
        {"7", 7000, 7500},
        {" 7 ", 7000, 7500},
        {"0", 0, 500},
        {"30", 30000, 30000},  // the cap bounds the jitter too
        {"31", -1, -1},
        {"99999999999999999999", -1, -1},
        {"Tue, 14 Nov 2023 22:13:32 GMT", 12000, 12500},
        {"Tuesday, 14-Nov-23 22:13:32 GMT", 12000, 12500},
        {"Tue Nov 14 22:13:32 2023", 12000, 12500},
        {"Tue Nov  4 22:13:32 2023", 0, 500},  // in the past
        {"Wed, 15 Nov 2023 22:13:20 GMT", -1, -1},  // a day ahead
        {"Mon, 13 Nov 2023 00:00:00 GMT", 0, 500},
        // Unreadable: the back-off of the first retry, half to all of the base.
        {"soon", 500, 1000},
        {"Tue, 31 Feb 2023 22:13:32 GMT", 500, 1000},
        {"Tue, 14 Nov 2023 25:13:32 GMT", 500, 1000},
        {"Tue, 14 Nov 2023 22:13:32 GMT GMT", 500, 1000},
        {"-5", 500, 1000},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retry_after);
        // The case before may have slept for up to 30 s, which would bring a date twelve seconds
        // ahead closer or put it in the past.
        clock.ms = FakeClock::start_ms;  // the dates above are relative to it
        const std::string url = "/ra" + std::to_string(n++);
        plan[url] = {status(503, c.retry_after), status(200)};
        const Got g = send_one(url);
        const auto t = times_of(url);
        // The answer was given up without a retry, so its Retry-After must reach the caller, who
        // can then decide how long to wait.
        if (c.at_least < 0) {
            EXPECT_EQ(t.size(), 1u);
            EXPECT_EQ(g.status, 503);
            EXPECT_EQ(g.retry_after, c.retry_after) << "handed over as it is";
            continue;
        }
        // Stops the test before t[1] is read if no second attempt was made.
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(g.status, 200);
        // The lower bound is the firm one: a retry may come a little late but not before the time
        // the server named.
        EXPECT_GE(t[1] - t[0], c.at_least);
        EXPECT_LE(t[1] - t[0], c.at_most);
    }
}

TEST_F(Policy, RetriesStopAtTheirLimit) {
    for (int32_t asked : {0, 1, 3, 10, 11, 50, -1}) {
        SCOPED_TRACE(asked);
        dvmovie_policy_many_free(&layer);
        opts.retry_max = asked;
        opts.retry_base_ms = 1;
        make();
        const std::string url = "/limit" + std::to_string(asked);
        plan[url] = {status(503)};
        EXPECT_EQ(send_one(url).status, 503);
        // Ten retries are the ceiling and a negative value counts as none: 3 gives 4 attempts, 10,
        // 11 and 50 all give 11, and -1 gives 1.
        const size_t attempts = asked < 0 ? 1 : (asked > 10 ? 11 : asked + 1);
        EXPECT_EQ(times_of(url).size(), attempts);
    }
}

// Without Retry-After the wait before retry n is between half and all of
// base * 2^(n-1), capped; the jitter spreads the waits over that range.
TEST_F(Policy, TheBackOffIsJitteredWithinItsBounds) {
    opts.retry_max = 10;
    opts.retry_base_ms = 100;
    // With a base of 100 the full wait doubles from 100 through 200, 400 and 800 to 1600 ms. The
    // sixth retry would be at 3200 and is held at 2000, like the ones after it.
    opts.retry_max_wait_ms = 2000;
    make();
    // One slot for each retry number, gathered over all runs. The starting values are the
    // extremes, so the first wait measured replaces them.
    std::vector<int64_t> lowest(10, INT64_MAX), highest(10, 0);
    for (int run = 0; run < 60; ++run) {
        // A new URL for each run keeps times_of() to the eleven attempts of that run.
        const std::string url = "/jitter" + std::to_string(run);
        plan[url] = {Answer::transport("down")};
        send_one(url);
        const auto t = times_of(url);
        ASSERT_EQ(t.size(), 11u);
        for (size_t n = 1; n < t.size(); ++n) {
            const int64_t full = std::min<int64_t>(100 << (n - 1), 2000);
            const int64_t wait = t[n] - t[n - 1];
            EXPECT_GE(wait, full / 2) << "retry " << n;
            EXPECT_LE(wait, full) << "retry " << n;
            lowest[n - 1] = std::min(lowest[n - 1], wait);
            highest[n - 1] = std::max(highest[n - 1], wait);
        }
    }
    for (size_t n = 0; n < 10; ++n) {
        const int64_t full = std::min<int64_t>(100 << n, 2000);
        // For the first retry the range is 50 to 100 ms, and over 60 runs some wait must fall
        // below 62 and some above 88. If waits are spread evenly, the chance of missing one of
        // these ends is roughly one in ten million; fewer runs or narrower margins would make the
        // test fail now and then.
        EXPECT_LT(lowest[n], full / 2 + full / 8) << "retry " << n + 1 << ": spread low";
        EXPECT_GT(highest[n], full - full / 8) << "retry " << n + 1 << ": spread high";
    }
    // Retry-After's jitter: never earlier, at most half the base later.
    dvmovie_policy_many_free(&layer);
    // retry_base_ms is still 100 from above, so the jitter may add up to 50 ms to the 1000 of the
    // header. This is where the upper bound of 1050 comes from.
    opts.retry_max = 1;
    make();
    int64_t low = INT64_MAX, high = 0;
    for (int run = 0; run < 60; ++run) {
        const std::string url = "/after" + std::to_string(run);
        plan[url] = {status(429, "1"), status(200)};
        send_one(url);
        const auto t = times_of(url);
        low = std::min(low, t[1] - t[0]);
        high = std::max(high, t[1] - t[0]);
    }
    EXPECT_GE(low, 1000);
    EXPECT_LE(high, 1050);
    // A fixed delay within the bounds would pass the two checks before this one, so the waits must
    // also differ between runs.
    EXPECT_LT(low, high) << "jittered";
}

// ---- deadline ----------------------------------------------------------------------

TEST_F(Policy, ARequestThatWouldStartAfterTheDeadlineFailsAtOnce) {
    opts.deadline_ms = 1000;
    // One token a second puts the requests at 0, 1000, 2000 and 3000 ms. The deadline of 1000 is
    // inclusive, so the second still goes and the last two do not.
    opts.rate_per_second = 1;
    make();
    const auto got = send(urls(4));
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[1].status, 200) << "starts at the deadline itself";
    for (int i : {2, 3}) {
        EXPECT_EQ(got[i].rc, -1);
        EXPECT_EQ(got[i].error, "the request would start after the call's deadline of 1000 ms");
    }
    // The layer can work out that the third request would start at 2000 ms, so it must fail it
    // without sleeping first. The single entry is the wait for the second request.
    EXPECT_EQ(clock.sleeps, std::vector<int64_t>{1000}) << "no waiting for the failed ones";
    EXPECT_EQ(seen.size(), 2u);

    // Each call has a deadline of its own.
    clock.ms += 10000;
    EXPECT_EQ(send(urls(1, "next"))[0].status, 200);
}

TEST_F(Policy, TheDeadlineCoversRetriesAndTheirWaits) {
    opts.deadline_ms = 5000;
    opts.retry_max = 5;
    opts.retry_base_ms = 100;
    make();
    // Retries 4 s apart: the second would start after 8 s, so the request
    // keeps the answer of its second attempt.
    plan["slow"] = {status(503, "4")};
    const Got g = send_one("slow");
    EXPECT_EQ(times_of("slow").size(), 2u);
    // The request was already answered, so running into the deadline leaves it that answer. The
    // deadline's own message is for requests that did not start at all.
    EXPECT_EQ(g.status, 503);
    EXPECT_EQ(g.body, "body 503");
    EXPECT_LE(clock.elapsed(), 5000) << "no sleep past the deadline";

    // Through the library: the message of the first request that cannot start.
    dvmovie_policy_many_free(&layer);
    opts.retry_max = 0;
    // The second request needs a token that comes at 1000 ms, past the deadline of 500 set below.
    opts.rate_per_second = 1;
    opts.deadline_ms = 500;
    make();
    // Replaces the script from SetUp, so plan is not consulted from here on. The reply is a list
    // with one record for the first id of the body; where there is no comma, find() gives npos and
    // substr() takes the whole body.
    inner.script = [](const std::string &, const std::string &body) {
        return Answer::ok(R"([{"imDbId":")" + body.substr(0, body.find(',')) + R"("}])");
    };
    dvmovie_set_io_many(&layer);
    // One id to a batch, so the three ids become three requests and the deadline can fall between
    // them.
    dvmovie_set_batch_ceiling(1);
    const char *ids[] = {"tt1", "tt2", "tt3"};
    EXPECT_EQ(dvmovie_get_basics(ids, 3), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(),
                 "transport: the request would start after the call's deadline of 500 ms");
    // The record of tt1 arrived in time and is kept, although the fetch as a whole reports a
    // failure.
    EXPECT_EQ(dvmovie_basic_count(), 1);

    // Freeing the layer takes it out of the library first.
    dvmovie_policy_many_free(&layer);
    // The library must find no table here and not call through the one just freed.
    EXPECT_EQ(dvmovie_get_basics(ids, 1), DVMOVIE_ENOBACKEND);
}

// ---- circuit breaker ---------------------------------------------------------------

TEST_F(Policy, TheBreakerOpensAfterConsecutiveFailures) {
    opts.breaker_failures = 3;
    opts.breaker_cooldown_ms = 10000;
    make();
    plan["bad"] = {status(503)};
    plan["down"] = {Answer::transport("refused")};
    // A success in between starts the count again, and so does a 4xx other
    // than 401 and 403.
    for (const char *u : {"bad", "bad", "ok", "bad", "down", "ok"}) send_one(u);
    plan["missing"] = {status(404)};
    send_one("bad");
    send_one("bad");
    // The 404 comes after two failures and clears them: the server did answer. The two "bad"
    // requests below then count as 1 and 2, and "down" is the third.
    send_one("missing");
    EXPECT_EQ(send_one("bad").error, "(none)");
    EXPECT_EQ(send_one("bad").error, "(none)");
    // Taken before "down", so the difference of one checked below is "down" itself and the "ok"
    // after it did not get through.
    const size_t before = seen.size();
    const Got g = send_one("down");
    EXPECT_EQ(g.error, "refused") << "the third opens it, and is itself answered";
    const Got fast = send_one("ok");
    EXPECT_EQ(seen.size(), before + 1) << "failed fast, without the inner table";
    EXPECT_EQ(fast.rc, -1);
    EXPECT_EQ(fast.error, "circuit breaker open after 3 consecutive failures, the last a "
                          "transport failure: failing fast for another 10.000 s");
    clock.ms += 2500;
    EXPECT_EQ(send_one("ok").error, "circuit breaker open after 3 consecutive failures, the last "
                                    "a transport failure: failing fast for another 7.500 s");
    // Together with the 2500 ms above this makes 9999 of the 10000 ms cool-down. The last
    // millisecond must still be refused, and the next step ends it.
    clock.ms += 7499;
    EXPECT_EQ(send_one("ok").error, "circuit breaker open after 3 consecutive failures, the last "
                                    "a transport failure: failing fast for another 0.001 s");
    clock.ms += 1;
    EXPECT_EQ(send_one("ok").body, "ok ok") << "the cool-down is over";

    // The count is per attempt, in request order within a call.
    dvmovie_policy_many_free(&layer);
    // A new layer starts with its breaker closed and its count at 0.
    make();
    // In request order the count runs 1, 0, 1, 2, 3, so the fifth request opens the breaker. The
    // last "ok" was answered in the same inner call, but its success does not close the breaker
    // again, as the send after this one shows.
    const auto got = send({"bad", "ok", "bad", "bad", "bad", "ok"});
    EXPECT_EQ(got[4].status, 503) << "sent in the same call before the breaker opened";
    EXPECT_EQ(send_one("ok").error, "circuit breaker open after 3 consecutive failures, the last "
                                    "HTTP 503: failing fast for another 10.000 s");
}

TEST_F(Policy, A401Or403OpensTheBreakerAtOnce) {
    // Far more than the single answer sent below, so it is the status and not the count that opens
    // the breaker.
    opts.breaker_failures = 5;
    opts.breaker_cooldown_ms = 60000;
    for (int64_t code : {401, 403}) {
        SCOPED_TRACE(code);
        dvmovie_policy_many_free(&layer);
        make();
        const std::string url = "/auth" + std::to_string(code);
        plan[url] = {status(code)};
        EXPECT_EQ(send_one(url).status, code);
        // Of the 60000 ms cool-down 1500 have passed, which leaves the 58.500 s in the message.
        clock.ms += 1500;
        EXPECT_EQ(send_one("ok").error, "circuit breaker open after HTTP " + std::to_string(code) +
                                            ": failing fast for another 58.500 s");
    }
}

TEST_F(Policy, AfterTheCoolDownOneProbeClosesOrReopensIt) {
    opts.breaker_failures = 1;
    opts.breaker_cooldown_ms = 1000;
    for (bool probe_ok : {true, false}) {
        SCOPED_TRACE(probe_ok ? "the probe succeeds" : "the probe fails");
        dvmovie_policy_many_free(&layer);
        make();
        plan.clear();
        // The first answer opens the breaker, and the second is what the probe gets, since p0 is
        // also the first request after the cool-down.
        plan["p0"] = {status(503), probe_ok ? status(200) : status(502)};
        send_one("p0");
        // Exactly the cool-down, so the next request is let through as the probe.
        clock.ms += 1000;
        inner.calls.clear();
        const size_t before = seen.size();
        const auto got = send({"p0", "p1", "p2"});
        if (probe_ok) {
            // The others wait for the outcome of the probe. They are sent only after it succeeded,
            // in one call of their own.
            EXPECT_EQ(inner.calls, (std::vector<uint64_t>{1, 2})) << "the probe alone, then the rest";
            for (const Got &g : got) EXPECT_EQ(g.rc, 0);
            EXPECT_EQ(send_one("p3").rc, 0) << "closed";
        } else {
            EXPECT_EQ(inner.calls, std::vector<uint64_t>{1});
            // Only the probe reached the inner table; p1 and p2 were refused on account of its
            // failure.
            EXPECT_EQ(seen.size(), before + 1);
            EXPECT_EQ(got[0].status, 502);
            for (int i : {1, 2})
                EXPECT_EQ(got[i].error, "circuit breaker open again after its probe failed with "
                                        "HTTP 502: failing fast for another 1.000 s");
            // The failed probe started a whole new cool-down, so it takes another 1000 ms until
            // the next one is let through.
            clock.ms += 1000;
            EXPECT_EQ(send_one("p3").rc, 0) << "the next probe closes it";
            EXPECT_EQ(send_one("p4").rc, 0);
        }
    }
}

TEST_F(Policy, NoRetryWhileTheBreakerIsOpen) {
    // Reached at the second attempt of "busy", with four of its five retries still to go. Those
    // are dropped, because a retry is an attempt like any other and an open breaker stops it.
    opts.breaker_failures = 2;
    opts.retry_max = 5;
    opts.retry_base_ms = 100;
    make();
    plan["busy"] = {status(503)};
    const Got g = send_one("busy");
    EXPECT_EQ(times_of("busy").size(), 2u) << "the second attempt opened it";
    EXPECT_EQ(g.status, 503) << "the request keeps its last answer";

    // A retry planned before the breaker opened is not waited for.
    dvmovie_policy_many_free(&layer);
    make();
    // Both requests go in one inner call: "later" is the first failure and "busy" the second,
    // which opens the breaker. The retry of "later", due in 5 s, has no chance any more, so its
    // 503 is handed over without any sleep.
    plan["later"] = {status(503, "5")};
    clock.sleeps.clear();
    const auto got = send({"later", "busy"});
    EXPECT_EQ(times_of("later").size(), 1u);
    EXPECT_EQ(got[0].status, 503);
    EXPECT_EQ(got[0].retry_after, "5");
    EXPECT_TRUE(clock.sleeps.empty());
}

// ---- the layer over a plain table ---------------------------------------------------

TEST_F(Policy, OverAPlainTable) {
    opts.retry_max = 1;
    opts.retry_base_ms = 100;
    opts.breaker_failures = 2;
    opts.breaker_cooldown_ms = 5000;
    // The inner table has no post, and the layer must show the same, as the library tells from the
    // table what it can do.
    inner.has_post = false;
    dravik_io plain = inner.table();
    plain_layer = dvmovie_policy_plain(&plain, &opts);
    ASSERT_NE(plain_layer.get, nullptr);
    EXPECT_EQ(plain_layer.post, nullptr) << "none where the inner table has none";
    EXPECT_NE(plain_layer.free, nullptr);
    dvmovie_set_io(&plain_layer);

    // A retry after Retry-After, read from g_dv; the last attempt's headers
    // stay there.
    Answer busy = status(503, "2");
    busy.headers.emplace_back("X-Attempt", "1");
    Answer fine = Answer::ok(R"({"imDbId":"tt1","title":"T"})");
    fine.headers = {{"X-Attempt", "2"}};
    // The first request gets the 503 and every later one the record. The lambda refers to local
    // answers, and the script set further down replaces it while they still exist.
    inner.script = [&](const std::string &u, const std::string &) {
        seen.emplace_back(clock.elapsed(), u);
        return seen.size() == 1 ? busy : fine;
    };
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].first - seen[0].first, 2000);
    EXPECT_STREQ(dvmovie_last_response_header("X-Attempt"), "2");
    // The header of the first attempt must be gone, otherwise the application would see headers of
    // two answers mixed together.
    EXPECT_EQ(dvmovie_last_response_header("Retry-After"), nullptr);

    // Two failures open the breaker; the message reaches the application.
    inner.script = [](const std::string &, const std::string &) { return status(500); };
    EXPECT_EQ(dvmovie_get_basic("tt2", nullptr), DVMOVIE_EHTTP);
    EXPECT_EQ(dvmovie_get_basic("tt3", nullptr), DVMOVIE_EHTTP);
    EXPECT_EQ(dvmovie_get_basic("tt4", nullptr), DVMOVIE_ETRANSPORT);
    EXPECT_STREQ(dvmovie_last_error(), "transport: circuit breaker open after 2 consecutive "
                                       "failures, the last HTTP 500: failing fast for another "
                                       "5.000 s");
    // A request that fails fast has no response, so no headers of the answer before it may be left
    // behind.
    EXPECT_EQ(g_dv.header_count, 0);
    const char *ids[] = {"tt5"};
    // The breaker is open at this point too, but the missing post is found first and decides the
    // error code.
    EXPECT_EQ(dvmovie_get_basics(ids, 1), DVMOVIE_ENOBACKEND) << "no post";

    // Freeing the layer takes it out of the library first.
    dvmovie_policy_plain_free(&plain_layer);
    EXPECT_EQ(plain_layer.get, nullptr);
    EXPECT_EQ(dvmovie_get_basic("tt9", nullptr), DVMOVIE_ENOBACKEND);
}

// A plain table without free keeps its error texts, and so does the layer.
TEST_F(Policy, OverAPlainTableWithoutFree) {
    opts.retry_max = 2;
    opts.retry_base_ms = 10;
    // A retry waits 5 to 10 ms, and an attempt takes 20 in the script below. The earliest second
    // attempt is therefore at 25 ms, past this deadline.
    opts.deadline_ms = 15;
    inner.has_free = false;
    dravik_io plain = inner.table();
    plain_layer = dvmovie_policy_plain(&plain, &opts);
    ASSERT_NE(plain_layer.get, nullptr);
    EXPECT_EQ(plain_layer.free, nullptr);
    dvmovie_set_io(&plain_layer);
    inner.script = [&](const std::string &, const std::string &) {
        clock.ms += 20;  // each attempt takes 20 ms: a retry would start after 25
        return Answer::transport("cable cut");
    };
    EXPECT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_ETRANSPORT);
    // The text comes from the inner table unchanged and must still be readable after the layer
    // gave up the retry.
    EXPECT_STREQ(dvmovie_last_error(), "transport: cable cut");
    EXPECT_EQ(inner.answered, 1u) << "the retry would start after the deadline";
    // Takes effect with the layer built next. tt2 spends the only token, and tt3 would have to
    // wait nearly a second for another, far more than 15 ms.
    opts.rate_per_second = 1;
    dvmovie_policy_plain_free(&plain_layer);
    plain_layer = dvmovie_policy_plain(&plain, &opts);
    dvmovie_set_io(&plain_layer);
    EXPECT_EQ(dvmovie_get_basic("tt2", nullptr), DVMOVIE_ETRANSPORT);
    EXPECT_EQ(dvmovie_get_basic("tt3", nullptr), DVMOVIE_ETRANSPORT);
    // This text is the layer's own, in a table that offers no free for it.
    EXPECT_STREQ(dvmovie_last_error(),
                 "transport: the request would start after the call's deadline of 15 ms");
}

// ---- whole fetches: with nothing asked the layer changes nothing ------------------

struct Seen {
    // What an application can observe of one fetch, together with what the inner table was asked.
    // Two of these are compared, one with the layer and one without.
    int32_t code;
    std::string error;
    int64_t status;
    std::string headers;
    std::string records;
    std::vector<std::string> requests;
    std::vector<uint64_t> calls;
    // Covers each field. One added to the struct has to be added here as well, or a difference in
    // it would go unnoticed.
    bool operator==(const Seen &o) const {
        return code == o.code && error == o.error && status == o.status &&
               headers == o.headers && records == o.records && requests == o.requests &&
               calls == o.calls;
    }
};

// GoogleTest uses this when a comparison fails. Records and requests are given as counts only, and
// the sizes of the inner calls are left out, so a difference in those may print as two equal
// lines.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "code " << s.code << " \"" << s.error << "\" status " << s.status << " ["
              << s.headers << "] " << s.records.size() << " bytes of records, "
              << s.requests.size() << " requests";
}

TEST_F(Policy, WithNothingAskedAFetchSeesWhatTheInnerTableGives) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 40; ++i) ids.push_back("tt" + std::to_string(i));
    std::vector<const char *> p;
    // The pointers go into the strings of ids, so they are taken only after the list is complete;
    // growing it later would move the strings.
    for (auto &s : ids) p.push_back(s.c_str());
    const struct {
        const char *name;
        // Ends in a comma so that "tt1," does not match the batch that starts with tt11. With five
        // ids to a batch, tt11 begins the third one and tt21 the fifth. Empty means that no batch
        // is singled out.
        const char *batch;  // the batch, by its first id, answered otherwise
        Answer answer;
    } scenarios[] = {
        {"all answered", "", {}},
        {"a 503 with Retry-After", "tt11,", status(503, "1")},
        {"a transport failure", "tt21,", Answer::transport("refused")},
        {"a 401", "tt1,", status(401)},
    };
    for (const bool through_layer_plain : {false, true}) {
        for (const auto &sc : scenarios) {
            SCOPED_TRACE(std::string(sc.name) + (through_layer_plain ? ", plain" : ", many"));
            std::vector<Seen> got;
            // The bare table runs first and the layered one second, so got[0] is the reference and
            // got[1] what the layer made of it.
            for (const bool layered : {false, true}) {
                // Both passes have to start from the same state: the library is reset, then the
                // layers are freed, and only then is the backend they wrap replaced.
                dvt::reset_library();
                dvmovie_policy_many_free(&layer);
                dvmovie_policy_plain_free(&plain_layer);
                inner = dvt::TestBackend{};
                dvmovie_set_host("http://svc");
                // 40 ids in batches of 5 make 8 requests, up to 3 of them at a time. A special
                // answer in the middle therefore has others before, beside and after it.
                dvmovie_set_batch_ceiling(5);
                dvmovie_set_parallel(3);
                const std::string batch = sc.batch;
                const Answer special = sc.answer;
                inner.script = [&](const std::string &, const std::string &body) {
                    // The added comma lets a body that consists of a single id match too.
                    if (!batch.empty() && (body + ",").rfind(batch, 0) == 0) return special;
                    Answer a = Answer::ok("[{\"imDbId\":\"" + body.substr(0, body.find(',')) + "\"}]");
                    // Names the batch an answer belongs to, so the comparison of headers shows
                    // whether both passes ended with those of the same response.
                    a.headers = {{"X-Of", body}};
                    return a;
                };
                dvmovie_policy_options defaults;
                dvmovie_policy_options_init(&defaults);
                if (through_layer_plain) {
                    dravik_io plain = inner.table();
                    plain_layer = dvmovie_policy_plain(&plain, layered ? &defaults : nullptr);
                    dvmovie_set_io(layered ? &plain_layer : &plain);
                } else {
                    inner_io = inner.many_table();
                    layer = dvmovie_policy_many(&inner_io, layered ? &defaults : nullptr);
                    dvmovie_set_io_many(layered ? &layer : &inner_io);
                }
                const int32_t rc = dvmovie_get_basics(p.data(), p.size());
                // The error text and the status are copied before the JSON calls below, which also
                // go through the library.
                Seen s{rc, dvmovie_last_error(), dvmovie_last_http_code(), "", "", {}, inner.calls};
                for (int32_t i = 0; i < g_dv.header_count; ++i)
                    s.headers += std::string(g_dv.headers[i].name) + "=" + g_dv.headers[i].value + ";";
                for (int32_t i = 0; i < dvmovie_basic_count(); ++i) {
                    char *j = dvmovie_basic_to_json(i);
                    // A record without JSON leaves a mark in the text, so it cannot pass for a
                    // record that is missing.
                    s.records += j ? j : "(none)";
                    std::free(j);
                }
                for (auto &r : inner.requests) s.requests.push_back(r.method + " " + r.url + " " + r.body.value_or(""));
                got.push_back(s);
            }
            EXPECT_EQ(got[0], got[1]);
            // Without this, two fetches that both sent nothing would count as equal.
            EXPECT_FALSE(got[0].requests.empty());
        }
    }
}

// ---- running out of memory ---------------------------------------------------------

// Every allocation through the layer may fail: the constructor gives the
// all-empty table, a message that cannot be written leaves the failure
// "unknown", and nothing leaks.
TEST_F(Policy, RunningOutOfMemoryAtEveryPoint) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // All the features are switched on together, so that the allocations of each of them come
    // under the injected failures.
    opts.breaker_failures = 1;
    opts.breaker_cooldown_ms = 1000;
    opts.deadline_ms = 1000;
    opts.rate_per_second = 1;
    opts.retry_max = 1;
    opts.retry_base_ms = 10;
    const char *ids[] = {"tt1", "tt2", "tt3", "tt4"};
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "many");
        // Count the rounds in which the layer could be built and those in which it could not. Both
        // kinds must occur for the test to have covered the constructor and the fetches.
        int made = 0, unmade = 0;
        const long points = dvt::alloc::each_failure([&](long k) {
            // All of this runs before the failure is armed, so the set-up of a round cannot be
            // what fails. The clock is attached again as in the other tests, at its old address.
            dvt::reset_library();
            clock = FakeClock{};
            clock.attach(opts);
            inner = dvt::TestBackend{};
            inner.script = [](const std::string &, const std::string &body) {
                if (body.rfind("tt2", 0) == 0) return status(503);
                return Answer::ok("[{\"imDbId\":\"" + body.substr(0, body.find(',')) + "\"}]");
            };
            dvmovie_set_batch_ceiling(1);
            inner_io = inner.many_table();
            dravik_io plain_inner = inner.table();
            // Stays negative if the layer could not be made and no fetch was run, which is how the
            // two outcomes are told apart below.
            int32_t first = -1, second = -1;
            std::string message;
            {
                // Holds only for the inner block. The expectations after it allocate strings
                // themselves and must not be hit by the injected failure.
                dvt::alloc::Armed armed(k);
                if (plain) {
                    plain_layer = dvmovie_policy_plain(&plain_inner, &opts);
                    if (plain_layer.get) dvmovie_set_io(&plain_layer);
                } else {
                    layer = dvmovie_policy_many(&inner_io, &opts);
                    if (layer.send) dvmovie_set_io_many(&layer);
                }
                // Without a layer nothing was installed in the library, so there is nothing to
                // fetch through.
                if (plain ? plain_layer.get != nullptr : layer.send != nullptr) {
                    // tt2 answers 503, which opens the breaker; tt4 then fails fast.
                    first = dvmovie_get_basics(ids, 4);
                    second = dvmovie_get_basic("tt4", nullptr);
                }
            }
            if (first < 0) {
                // An empty table is acceptable only if a failure was really injected; otherwise
                // the constructor refused valid options.
                EXPECT_TRUE(dvt::alloc::tripped()) << k;
                EXPECT_EQ(plain ? plain_layer.ctx : layer.ctx, nullptr) << k;
                ++unmade;
            } else {
                ++made;
                // The failed allocation may hit the fetch itself, in which case running out of
                // memory is reported in place of the 503.
                EXPECT_TRUE(first == DVMOVIE_EHTTP || first == DVMOVIE_ENOMEM) << k;
                // Once tt2's 503 opened the breaker, tt4 fails fast.
                if (first == DVMOVIE_EHTTP) {
                    EXPECT_TRUE(second == DVMOVIE_ETRANSPORT || second == DVMOVIE_ENOMEM) << k;
                }
                if (second == DVMOVIE_ETRANSPORT) {
                    const std::string e = dvmovie_last_error();
                    // Only the beginning is compared, as the remaining time at the end of the
                    // message is not what matters here.
                    EXPECT_TRUE(e == "transport: unknown" ||
                                e.rfind("transport: circuit breaker open after 1 consecutive "
                                        "failure, the last HTTP 503: failing fast for another",
                                        0) == 0)
                        << k << ": " << e;
                    // In the round with k at 0 the full message is required, so "unknown" cannot
                    // slip through as the normal outcome.
                    if (k == 0) {
                        EXPECT_NE(e, "transport: unknown");
                    }
                }
            }
            // The library's own blocks and the layer have to be released before the count, or they
            // would show up as leaks.
            dvt::reset_library();
            dvmovie_policy_many_free(&layer);
            dvmovie_policy_plain_free(&plain_layer);
            EXPECT_EQ(dvt::alloc::live(), 0) << k;
        });
        // Guards against a loop that passes because it did nothing: some rounds must have built
        // the layer, some must have failed to, and there must be more than a handful of points.
        EXPECT_GT(made, 0);
        EXPECT_GT(unmade, 0);
        EXPECT_GT(points, 5);
    }
}

}  // namespace
