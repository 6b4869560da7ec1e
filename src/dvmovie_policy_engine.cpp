// The request policy's engine (see dvmovie_policy.h for what it does, and
// dvmovie_policy_engine.h for its parts).
//
// One send call runs its requests in chunks of at most `chunk`, one chunk
// after another. Within a chunk every request waits for its next attempt
// until a time (the call's start, or the end of a retry's wait); the ones
// whose time has come queue for the throttle's tokens in the order they
// began to wait, and each round hands the inner table, in one call, every
// request whose token is there. Between rounds the engine sleeps until the
// next token or the next end of a wait. The breaker and the deadline are
// asked before each round, and the answers of a round go to the breaker in
// request order.
#include "dvmovie_policy_engine.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <ctime>

#include <time.h>

namespace dvm::policy {

namespace {

constexpr int32_t retry_max_limit = 10;
constexpr int32_t retry_wait_limit_ms = 300000;
// Any Retry-After beyond the longest allowed wait is simply "too long".
constexpr int64_t retry_too_long_ms = retry_wait_limit_ms + 1000;
constexpr int64_t never = INT64_MAX;

int64_t steady_ms(void *) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

void real_sleep(void *, int64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t system_epoch(void *) { return static_cast<int64_t>(std::time(nullptr)); }

int32_t positive_or(int32_t v, int32_t fallback) noexcept { return v > 0 ? v : fallback; }

// splitmix64, as the network backend's jitter: it only has to keep clients
// that failed together from coming back together.
uint64_t next_random(uint64_t &state) noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const char *a, const char *b) noexcept {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

uint64_t header_count(const dv_answer &a) noexcept { return a.header_count < 32 ? a.header_count : 32; }

// The first Retry-After of an answer, or none.
const char *retry_after_of(const dv_answer &a) noexcept {
    if (a.rc != 0) return nullptr;
    for (uint64_t i = 0; i < header_count(a); ++i) {
        const dv_header &h = a.headers[i];
        // A backend's slot may lack its NUL; read only what the slot holds.
        if (!std::memchr(h.name, '\0', sizeof h.name) || !std::memchr(h.value, '\0', sizeof h.value))
            continue;
        if (same_name(h.name, "Retry-After")) return h.value;
    }
    return nullptr;
}

bool retryable(const dv_answer &a) noexcept {
    if (a.rc != 0) return true;
    return a.status == 429 || a.status == 502 || a.status == 503 || a.status == 504;
}

void reset_answer(dv_answer &a) noexcept {
    a.rc = DV_ANSWER_UNSET;
    a.status = 0;
    a.body = a.error = nullptr;
    a.body_len = a.header_count = 0;
}

// Swaps two answers through a small buffer, not a 10 KB copy on the stack.
void swap_answers(dv_answer &a, dv_answer &b) noexcept {
    if (&a == &b) return;
    auto *x = reinterpret_cast<unsigned char *>(&a);
    auto *y = reinterpret_cast<unsigned char *>(&b);
    unsigned char tmp[256];
    for (size_t done = 0; done < sizeof(dv_answer); done += sizeof tmp) {
        const size_t n = sizeof(dv_answer) - done < sizeof tmp ? sizeof(dv_answer) - done : sizeof tmp;
        std::memcpy(tmp, x + done, n);
        std::memcpy(x + done, y + done, n);
        std::memcpy(y + done, tmp, n);
    }
}

// A duration in milliseconds as seconds with three decimals, written with
// integers so that no locale puts a comma in.
struct seconds_text {
    char text[32];
    explicit seconds_text(int64_t ms) noexcept {
        if (ms < 0) ms = 0;
        std::snprintf(text, sizeof text, "%" PRId64 ".%03d", ms / 1000, static_cast<int>(ms % 1000));
    }
};

// What an answer is to the breaker and in a message: "HTTP 503", or a
// transport failure.
struct status_text {
    char text[32];
    explicit status_text(int64_t status) noexcept {
        if (status)
            std::snprintf(text, sizeof text, "HTTP %" PRId64, status);
        else
            std::snprintf(text, sizeof text, "a transport failure");
    }
};

// What opened the breaker.
enum : int { opened_by_count = 1, opened_by_refusal = 2, opened_by_probe = 3 };

}  // namespace

dvmovie_policy_options default_options() noexcept {
    dvmovie_policy_options o;
    std::memset(static_cast<void *>(&o), 0, sizeof o);
    o.struct_size = sizeof o;
    o.burst = 1;
    o.retry_base_ms = 500;
    o.retry_max_wait_ms = 30000;
    o.breaker_cooldown_ms = 30000;
    return o;
}

bool read_options(const dvmovie_policy_options *given, settings &out) noexcept {
    dvmovie_policy_options o = default_options();
    if (given) {
        if (given->struct_size == 0) return false;
        // Only whole fields that the caller's version of the struct has; the
        // rest keep their defaults.
        o = dvm::read_versioned(*given, o);
    }
    settings s;
    // NaN, infinity and anything not above 0 turn the throttle off.
    s.rate = std::isfinite(o.rate_per_second) && o.rate_per_second > 0 ? o.rate_per_second : 0;
    s.burst = positive_or(o.burst, 1);
    s.retry_max = o.retry_max < 0 ? 0 : (o.retry_max > retry_max_limit ? retry_max_limit : o.retry_max);
    s.retry_max_wait_ms = positive_or(o.retry_max_wait_ms, 30000);
    if (s.retry_max_wait_ms > retry_wait_limit_ms) s.retry_max_wait_ms = retry_wait_limit_ms;
    s.retry_base_ms = positive_or(o.retry_base_ms, 500);
    if (s.retry_base_ms > s.retry_max_wait_ms) s.retry_base_ms = s.retry_max_wait_ms;
    s.deadline_ms = o.deadline_ms > 0 ? o.deadline_ms : 0;
    s.breaker_failures = o.breaker_failures > 0 ? o.breaker_failures : 0;
    s.breaker_cooldown_ms = positive_or(o.breaker_cooldown_ms, 30000);
    s.clock_ctx = o.clock_ctx;
    s.clock_ms = o.clock_ms ? o.clock_ms : steady_ms;
    s.sleep_ms = o.sleep_ms ? o.sleep_ms : real_sleep;
    s.epoch_seconds = o.epoch_seconds ? o.epoch_seconds : system_epoch;
    out = s;
    return true;
}

// ---- the engine ---------------------------------------------------------------

struct engine::pending {
    int64_t ready_at;     // the earliest start of its next attempt
    uint64_t queued;      // the order it began to wait in
    int32_t attempts;     // made so far
    bool waiting;         // an attempt is still to come
    bool probe;           // its last attempt was the breaker's probe
    bool failed_call;     // the inner call of its last attempt failed as a whole
};

engine::engine(const settings &s, uint64_t seed) noexcept : s_(s), rng_(seed) {}

engine::~engine() { std::free(own_); }

int64_t engine::now() noexcept { return s_.clock_ms(s_.clock_ctx); }

void engine::sleep_for(int64_t ms) noexcept {
    if (ms > 0) s_.sleep_ms(s_.clock_ctx, ms);
}

int64_t engine::epoch_now() noexcept { return s_.epoch_seconds(s_.clock_ctx); }

uint64_t engine::random_below(uint64_t bound) noexcept {
    return bound ? next_random(rng_) % bound : 0;
}

int32_t engine::inner_send(const dv_request *requests, dv_answer *answers, uint64_t n) noexcept {
    if (!plain_mode_) return many_.send(many_.ctx, requests, answers, n);
    // A plain table, one request at a time, its headers taken from g_dv as
    // the library takes them.
    for (uint64_t i = 0; i < n; ++i) {
        const dv_request &r = requests[i];
        dv_answer &a = answers[i];
        g_dv.header_count = 0;
        const bool post = r.method && r.method[0] == 'P';
        a.rc = post ? plain_.post(plain_.ctx, r.url, r.body, r.content_type, &a.body, &a.status,
                                  &a.error)
                    : plain_.get(plain_.ctx, r.url, &a.body, &a.status, &a.error);
        a.body_len = a.body ? std::strlen(a.body) : 0;
        const int32_t h = g_dv.header_count;
        a.header_count = h > 0 ? (h < 32 ? static_cast<uint64_t>(h) : 32) : 0;
        std::memcpy(a.headers, g_dv.headers, static_cast<size_t>(a.header_count) * sizeof(dv_header));
    }
    return 0;
}

int32_t engine::send(const dv_request *requests, dv_answer *answers, uint64_t count) noexcept {
    if (passes_through()) return inner_send(requests, answers, count);
    const int64_t start = now();
    const int64_t deadline = s_.deadline_ms ? start + s_.deadline_ms : never;
    bool failed_call = false;
    for (uint64_t at = 0; at < count; at += chunk) {
        const uint64_t n = count - at < chunk ? count - at : chunk;
        run(requests + at, answers + at, n, deadline, failed_call);
    }
    return failed_call ? -1 : 0;
}

void engine::run(const dv_request *requests, dv_answer *answers, uint64_t n, int64_t deadline,
                 bool &failed_call) noexcept {
    pending st[chunk];
    uint64_t queued = 0;
    const int64_t start = now();
    for (uint64_t i = 0; i < n; ++i) {
        st[i] = pending{start, queued++, 0, true, false, false};
        reset_answer(answers[i]);
    }
    for (;;) {
        const int64_t t = now();
        // The requests whose time has come, in the order they began to wait.
        uint64_t ready[chunk];
        uint64_t k = 0;
        int64_t wake = never;
        bool any_waiting = false;
        for (uint64_t i = 0; i < n; ++i) {
            if (!st[i].waiting) continue;
            any_waiting = true;
            if (st[i].ready_at > t) {
                // A retry due while the breaker (opened since it was planned)
                // is still open will not be made: no need to wait for it.
                if (breaker_on() && open_at(st[i].ready_at)) {
                    st[i].waiting = false;
                    continue;
                }
                if (st[i].ready_at < wake) wake = st[i].ready_at;
                continue;
            }
            uint64_t j = k++;
            for (; j > 0; --j) {
                const pending &p = st[ready[j - 1]];
                if (p.ready_at < st[i].ready_at ||
                    (p.ready_at == st[i].ready_at && p.queued < st[i].queued))
                    break;
                ready[j] = ready[j - 1];
            }
            ready[j] = i;
        }
        if (!any_waiting) break;

        uint64_t go[chunk];
        uint64_t g = 0;
        if (breaker_on() && open_at(t)) {
            // Open: a first attempt fails at once; a retry is not made.
            for (uint64_t j = 0; j < k; ++j) {
                pending &p = st[ready[j]];
                if (p.attempts == 0) fail_fast(answers[ready[j]], t);
                p.waiting = false;
            }
            continue;
        }
        // Once the cool-down is over, the first in line is the probe and the
        // others wait for its answer.
        const bool probing = breaker_on() && probing_at(t);
        const uint64_t may_go = probing ? (k > 0 ? 1 : 0) : k;
        refill(t);
        // Each in line has its token after the ones ahead of it: the k-th at
        // token_time(k). One that would start after the deadline fails now,
        // without waiting for its token, and so does every one behind it.
        for (uint64_t j = 0; j < may_go; ++j) {
            pending &p = st[ready[j]];
            const int64_t starts = token_time(j, t);
            if (starts > deadline) {
                for (uint64_t m = j; m < may_go; ++m) {
                    pending &late = st[ready[m]];
                    if (late.attempts == 0) fail_late(answers[ready[m]]);
                    late.waiting = false;
                }
                break;
            }
            if (starts > t) {
                if (starts < wake) wake = starts;
                continue;
            }
            go[g++] = ready[j];
            p.probe = probing;
        }
        if (g > 0) {
            for (uint64_t j = 0; j < g; ++j) take_token();
            dispatch(requests, answers, st, go, g, deadline);
            continue;
        }
        // Nothing to wait for: requests were just failed for the deadline, and
        // the ones behind them are looked at again.
        if (wake == never) continue;
        sleep_for(wake - t);
    }
    // What the caller learns of calls that failed as a whole: only for the
    // answers still unfilled.
    for (uint64_t i = 0; i < n; ++i)
        if (answers[i].rc == DV_ANSWER_UNSET && st[i].failed_call) failed_call = true;
}

void engine::dispatch(const dv_request *requests, dv_answer *answers, pending *st,
                      const uint64_t *go, uint64_t g, int64_t deadline) noexcept {
    // A retry's slot keeps its last answer until the retry goes out.
    for (uint64_t j = 0; j < g; ++j) {
        dv_answer &a = answers[go[j]];
        if (st[go[j]].attempts > 0) release_answer(a);
        reset_answer(a);
        ++st[go[j]].attempts;
    }
    const uint64_t first = go[0];
    bool contiguous = true;
    for (uint64_t j = 1; j < g; ++j) contiguous = contiguous && go[j] == first + j;
    int32_t rc;
    if (contiguous) {
        rc = inner_send(requests + first, answers + first, g);
    } else {
        // The inner table takes one array: the requests copied in order, and
        // their answer slots swapped together in the caller's array (and
        // back), so that nothing needs allocating.
        dv_request in_order[chunk];
        for (uint64_t j = 0; j < g; ++j) {
            in_order[j] = requests[go[j]];
            swap_answers(answers[go[j]], answers[first + j]);
        }
        rc = inner_send(in_order, answers + first, g);
        for (uint64_t j = g; j-- > 0;) swap_answers(answers[go[j]], answers[first + j]);
    }
    for (uint64_t j = 0; j < g; ++j) {
        st[go[j]].failed_call = rc != 0;
        settle(answers[go[j]], st[go[j]], deadline);
    }
}

// After an attempt: its outcome to the breaker, then a retry or the end.
void engine::settle(dv_answer &a, pending &p, int64_t deadline) noexcept {
    const int64_t t = now();
    outcome o = outcome::fine;
    if (a.rc != 0)
        o = outcome::failure;
    else if (a.status == 401 || a.status == 403)
        o = outcome::refused;
    else if (a.status >= 500 && a.status <= 599)
        o = outcome::failure;
    if (breaker_on()) record(o, a, p.probe, t);
    p.probe = false;
    p.waiting = false;
    if (!retryable(a) || p.attempts > s_.retry_max) return;
    const int64_t wait = retry_wait(a, p.attempts - 1);
    if (wait < 0) return;
    const int64_t at = t + wait;
    // Not made when it would start after the deadline, or while the breaker
    // is still open: the answer stands.
    if (at > deadline) return;
    if (breaker_on() && open_at(at)) return;
    p.ready_at = at;
    p.waiting = true;
}

// ---- throttle -------------------------------------------------------------------

void engine::refill(int64_t t) noexcept {
    if (s_.rate == 0) return;
    if (!bucket_started_) {
        bucket_started_ = true;
        tokens_ = s_.burst;
        refilled_at_ = t;
        return;
    }
    if (t <= refilled_at_) return;
    tokens_ += static_cast<double>(t - refilled_at_) * s_.rate / 1000.0;
    if (tokens_ > s_.burst) tokens_ = s_.burst;
    refilled_at_ = t;
}

int64_t engine::token_time(uint64_t k, int64_t t) const noexcept {
    if (s_.rate == 0) return t;
    const double missing = static_cast<double>(k) + 1.0 - tokens_;
    // A hair of tolerance, so that rounding never costs a millisecond more.
    if (missing <= 1e-9) return t;
    const double ms = std::ceil(missing * 1000.0 / s_.rate - 1e-9);
    return ms >= 9e18 ? never : t + static_cast<int64_t>(ms);
}

void engine::take_token() noexcept {
    if (s_.rate == 0) return;
    tokens_ -= 1.0;
    if (tokens_ < 0) tokens_ = 0;
}

// ---- retries --------------------------------------------------------------------

int64_t engine::retry_wait(const dv_answer &a, int32_t attempt) noexcept {
    const int64_t cap = s_.retry_max_wait_ms;
    const int64_t base = s_.retry_base_ms;
    const char *after = retry_after_of(a);
    const int64_t asked = after ? retry_after_ms(after, epoch_now(), retry_too_long_ms) : -1;
    if (asked > cap) return -1;
    int64_t wait;
    if (asked >= 0) {
        // Never earlier than asked; a little later so that clients turned away
        // together do not return together.
        wait = asked + static_cast<int64_t>(random_below(static_cast<uint64_t>(base / 2 + 1)));
    } else {
        int64_t backoff = base;
        for (int32_t i = 0; i < attempt && backoff < cap; ++i) backoff *= 2;
        if (backoff > cap) backoff = cap;
        wait = backoff / 2 + static_cast<int64_t>(random_below(static_cast<uint64_t>(backoff / 2 + 1)));
    }
    return wait < cap ? wait : cap;
}

// ---- breaker --------------------------------------------------------------------

void engine::record(outcome o, const dv_answer &a, bool probe, int64_t t) noexcept {
    const int64_t status = a.rc != 0 ? 0 : a.status;
    if (open_) {
        // Only the probe's answer counts while it is open; answers of requests
        // that went out before it opened change nothing.
        if (!probe) return;
        if (o == outcome::fine) {
            open_ = false;
            failures_ = 0;
        } else {
            open_breaker(opened_by_probe, status, t);
        }
        return;
    }
    if (o == outcome::fine) {
        failures_ = 0;
    } else if (o == outcome::refused) {
        open_breaker(opened_by_refusal, status, t);
    } else if (++failures_ >= s_.breaker_failures) {
        open_breaker(opened_by_count, status, t);
    }
}

void engine::open_breaker(int kind, int64_t status, int64_t t) noexcept {
    open_ = true;
    open_until_ = t + s_.breaker_cooldown_ms;
    why_ = kind;
    why_status_ = status;
    why_failures_ = failures_;
    failures_ = 0;
}

// ---- answers of the layer's own --------------------------------------------------

void engine::fail_fast(dv_answer &a, int64_t t) noexcept {
    const seconds_text left(open_until_ - t);
    const status_text what(why_status_);
    char *text;
    if (why_ == opened_by_count)
        text = own_text("circuit breaker open after %d consecutive failure%s, the last %s: "
                        "failing fast for another %s s",
                        static_cast<int>(why_failures_), why_failures_ == 1 ? "" : "s",
                        what.text, left.text);
    else if (why_ == opened_by_refusal)
        text = own_text("circuit breaker open after %s: failing fast for another %s s", what.text,
                        left.text);
    else
        text = own_text("circuit breaker open again after its probe failed with %s: failing fast "
                        "for another %s s",
                        what.text, left.text);
    fail_with(a, text);
}

void engine::fail_late(dv_answer &a) noexcept {
    fail_with(a, own_text("the request would start after the call's deadline of %d ms",
                          static_cast<int>(s_.deadline_ms)));
}

void engine::fail_with(dv_answer &a, char *text) noexcept {
    reset_answer(a);
    a.rc = -1;
    a.error = text;
}

// A text of the layer's own, where the layer's free will know it: NULL when
// memory runs out (the library then says the failure is "unknown").
char *engine::own_text(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    if (plain_mode_ && !plain_.free) {
        std::vsnprintf(message_, sizeof message_, fmt, ap);
        va_end(ap);
        return message_;
    }
    char *text = vformat_text("", fmt, ap);
    va_end(ap);
    if (!text || !inner_has_free()) return text;
    if (!grow_unfilled(own_, own_cap_, own_count_ + 1, 8)) {
        std::free(text);
        return nullptr;
    }
    own_[own_count_++] = text;
    return text;
}

void engine::give_back(void *p) noexcept {
    if (!p) return;
    for (uint64_t i = own_count_; i-- > 0;) {
        if (own_[i] != p) continue;
        own_[i] = own_[--own_count_];
        std::free(p);
        return;
    }
    if (plain_mode_ ? plain_.free : many_.free) {
        if (plain_mode_)
            plain_.free(plain_.ctx, p);
        else
            many_.free(many_.ctx, p);
    } else {
        std::free(p);
    }
}

void engine::release_body(char *p) noexcept {
    if (!p) return;
    if (plain_mode_ ? plain_.free : many_.free)
        give_back(p);
    else
        std::free(p);
}

// A plain table's error text is released only through its free: without one
// it stays its maker's.
void engine::release_error(char *p) noexcept {
    if (!p) return;
    if (plain_mode_ && !plain_.free) return;
    release_body(p);
}

void engine::release_answer(dv_answer &a) noexcept {
    release_body(a.body);
    release_error(a.error);
    a.body = a.error = nullptr;
}

}  // namespace dvm::policy
