// The request policy's engine, shared by its two tables (dvmovie_policy.h):
// the throttle, the retries, the deadline of a send call and the circuit
// breaker, over an inner table seen as a many-request table (a plain one
// through a small adapter). Private to the library.
#ifndef DVMOVIE_POLICY_ENGINE_H
#define DVMOVIE_POLICY_ENGINE_H

#include "dvmovie_internal.h"
#include "dvmovie_policy.h"

namespace dvm::policy {

// The options as the engine uses them, each within its bounds.
struct settings {
    double rate = 0;  // tokens a second; 0: no throttle
    int32_t burst = 1;
    int32_t retry_max = 0;
    int32_t retry_base_ms = 500;
    int32_t retry_max_wait_ms = 30000;
    int32_t deadline_ms = 0;
    int32_t breaker_failures = 0;
    int32_t breaker_cooldown_ms = 30000;
    void *clock_ctx = nullptr;
    int64_t (*clock_ms)(void *) = nullptr;
    void (*sleep_ms)(void *, int64_t) = nullptr;
    int64_t (*epoch_seconds)(void *) = nullptr;

    // Nothing asked: the layer hands every call on as it is.
    bool passes_through() const noexcept {
        return rate == 0 && retry_max == 0 && deadline_ms == 0 && breaker_failures == 0;
    }
};

// The options dvmovie_policy_options_init() gives.
dvmovie_policy_options default_options() noexcept;
// The caller's options read as far as their struct_size goes, the rest at
// their defaults; false when struct_size is 0 (never initialised).
bool read_options(const dvmovie_policy_options *given, settings &out) noexcept;

// What the Retry-After text asks for, in milliseconds, given the time of day
// in seconds (for an HTTP date); -1 when it says nothing usable. Longer waits
// than any allowed come back as `too_long_ms`.
int64_t retry_after_ms(const char *text, int64_t epoch_now, int64_t too_long_ms) noexcept;

class engine {
public:
    engine(const settings &s, uint64_t seed) noexcept;
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;
    ~engine();

    // The inner table: a many-request table, or a plain one driven one
    // request at a time.
    void inner_many(const dravik_io_many &io) noexcept { many_ = io; plain_mode_ = false; }
    void inner_plain(const dravik_io &io) noexcept { plain_ = io; plain_mode_ = true; }
    const dravik_io &plain() const noexcept { return plain_; }
    const dravik_io_many &many() const noexcept { return many_; }
    bool passes_through() const noexcept { return s_.passes_through(); }

    // The layer's send: every answer filled (the caller set them all unset),
    // non-zero when an answer stayed unfilled after an inner call that failed
    // as a whole.
    int32_t send(const dv_request *requests, dv_answer *answers, uint64_t count) noexcept;

    // The layer table's free: the layer's own texts to free(), anything else
    // to where the inner table's blocks go.
    void give_back(void *p) noexcept;

private:
    // The most requests one inner call gets: their state lives on the stack.
    static constexpr uint64_t chunk = 64;

    struct pending;
    enum class outcome { fine, failure, refused };

    int32_t inner_send(const dv_request *requests, dv_answer *answers, uint64_t n) noexcept;
    void run(const dv_request *requests, dv_answer *answers, uint64_t n, int64_t deadline,
             bool &failed_call) noexcept;
    void dispatch(const dv_request *requests, dv_answer *answers, pending *st,
                  const uint64_t *go, uint64_t g, int64_t deadline) noexcept;
    void settle(dv_answer &a, pending &p, int64_t deadline) noexcept;

    int64_t now() noexcept;
    void sleep_for(int64_t ms) noexcept;
    int64_t epoch_now() noexcept;
    uint64_t random_below(uint64_t bound) noexcept;

    // Throttle: tokens refilled up to `t`, and when the k-th waiting request
    // (from 0) has its token.
    void refill(int64_t t) noexcept;
    int64_t token_time(uint64_t k, int64_t t) const noexcept;
    void take_token() noexcept;

    // Retries: the wait before the retry after attempt `attempt` (from 0)
    // gave `a`, or -1 when the answer is to be handed over.
    int64_t retry_wait(const dv_answer &a, int32_t attempt) noexcept;

    // Breaker.
    bool breaker_on() const noexcept { return s_.breaker_failures > 0; }
    bool open_at(int64_t t) const noexcept { return open_ && t < open_until_; }
    bool probing_at(int64_t t) const noexcept { return open_ && t >= open_until_; }
    void record(outcome o, const dv_answer &a, bool probe, int64_t t) noexcept;
    void open_breaker(int kind, int64_t status, int64_t t) noexcept;

    // Answers the layer writes itself.
    void fail_fast(dv_answer &a, int64_t t) noexcept;
    void fail_late(dv_answer &a) noexcept;
    void fail_with(dv_answer &a, char *text) noexcept;
    char *own_text(const char *fmt, ...) noexcept DVMOVIE_PRINTF(2, 3);
    void release_answer(dv_answer &a) noexcept;
    void release_body(char *p) noexcept;
    void release_error(char *p) noexcept;
    bool inner_has_free() const noexcept { return plain_mode_ ? plain_.free : many_.free; }

    settings s_;
    dravik_io_many many_{};
    dravik_io plain_{};
    bool plain_mode_ = false;
    uint64_t rng_;

    bool bucket_started_ = false;
    double tokens_ = 0;
    int64_t refilled_at_ = 0;

    bool open_ = false;
    int64_t open_until_ = 0;
    int32_t failures_ = 0;       // consecutive, while closed
    int why_ = 0;                // what opened it (see open_breaker)
    int64_t why_status_ = 0;     // the status that did, 0: a transport failure
    int32_t why_failures_ = 0;

    // The layer's own texts handed out and not yet given back, when the inner
    // table has a free of its own (otherwise every block goes to free()).
    char **own_ = nullptr;
    uint64_t own_count_ = 0;
    uint64_t own_cap_ = 0;
    // A plain inner table without free: the layer's text stays here, as a
    // backend without free keeps its own, until the next request.
    char message_[256] = {};
};

}  // namespace dvm::policy

#endif
