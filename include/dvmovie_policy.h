/**
 * @file dvmovie_policy.h
 * @brief dvmovie_policy: a request policy as a layer over any backend table.
 *
 * Part of libdvmovie itself (it needs no other library). A layer takes a
 * backend table and gives back a table of the same kind that adds a
 * behaviour; layers stack, and the application installs the outermost. This
 * one adds, each only when asked:
 *
 * - a throttle: at most so many requests a second, with a burst;
 * - bounded, jittered retries of transport failures and of the answers 429,
 *   502, 503 and 504, following their Retry-After;
 * - a deadline for each send call, over every attempt and wait of its
 *   requests;
 * - a circuit breaker, which fails requests fast for a while after repeated
 *   failures, or at once after a 401 or 403.
 *
 *     dvmovie_policy_options o;
 *     dvmovie_policy_options_init(&o);
 *     o.rate_per_second = 5;
 *     o.burst = 10;
 *     o.retry_max = 3;
 *     o.deadline_ms = 20000;
 *     o.breaker_failures = 5;
 *     dravik_io_many inner = ...;                 (a many-request backend)
 *     dravik_io_many io = dvmovie_policy_many(&inner, &o);
 *     if (!io.send) { ... memory ran out ... }
 *     dvmovie_set_io_many(&io);
 *     ... fetch operations ...
 *     dvmovie_set_io_many(NULL);   (or dvmovie_shutdown())
 *     dvmovie_policy_many_free(&io);
 *     ... then release the inner table as its maker says ...
 *
 * ## What the layer does
 *
 * The layer's send call takes the library's requests and hands back one
 * answer for each, in its own slot, before it returns; it passes the requests
 * on to the inner table's send, as many at a time as the policy lets go
 * (at most 64 in one inner call), and may call it several times.
 *
 * - **Throttle** (rate_per_second, burst): a token bucket shared by every
 *   request through the table, across send calls: it holds at most burst
 *   tokens, starts full, and gains rate_per_second tokens a second; every
 *   attempt, retries included, takes one. Requests waiting for a token wait
 *   in order, each going out as its token comes, not all at once when the
 *   first one does: within one send call, the requests whose tokens are there
 *   go to the inner table together, and the others follow as tokens come.
 * - **Retries** (retry_max, retry_base_ms, retry_max_wait_ms): the rules of
 *   dvmovie_http.h's retries, for any backend. A transport failure, an answer
 *   the inner table left unfilled, or a status of 429, 502, 503 or 504 is sent
 *   again, up to retry_max times per request. The wait before a retry is the
 *   answer's Retry-After (whole seconds, or an HTTP date in any of the three
 *   forms HTTP allows) plus a jitter of up to retry_base_ms / 2, or without
 *   one an exponential back-off: for retry n (from 1), a wait between half and
 *   all of retry_base_ms * 2^(n-1), capped at retry_max_wait_ms. No wait
 *   exceeds retry_max_wait_ms: an answer whose Retry-After asks for longer is
 *   handed over as it is, without a retry. The answers of the attempts before
 *   the last are released unread; the request's answer is its last attempt's.
 * - **Deadline** (deadline_ms): one deadline for each send call, counted
 *   from its start, covering every wait and attempt of all its requests. A
 *   request that would start after it, waiting for a token or for the circuit
 *   breaker's probe, fails at once (without waiting for the deadline) as a
 *   transport failure, "the request would start after the call's deadline of
 *   N ms" (the library's message puts "transport: " in front). A retry that would start after it is not made:
 *   the request keeps the answer it has. An attempt under way is not cut
 *   short; give the inner table a time-out of its own.
 * - **Circuit breaker** (breaker_failures, breaker_cooldown_ms): after
 *   breaker_failures consecutive failures (transport failures, unfilled
 *   answers and statuses 500 to 599, counted per attempt, in request order
 *   within a call), or at once after a 401 or 403, the breaker opens: for
 *   breaker_cooldown_ms every request fails at once as a transport failure
 *   whose text says why and for how long, such as "circuit breaker open
 *   after 5 consecutive failures, the last HTTP 503: failing fast for another
 *   12.500 s", without reaching the inner table. A retry due while it is open
 *   is not made. Once the cool-down is over, one request goes through as a
 *   probe while the others wait for its answer: a failure (as above, 401 and
 *   403 included) opens the breaker again for another cool-down, anything else
 *   closes it. Any answer that is not a failure resets the count.
 *
 * With every option at its default the layer does none of this: its send
 * hands each call to the inner table as it is, and the answers back as they
 * are.
 *
 * ## Ownership
 *
 * The layer copies the inner table (the fields its struct_size covers); the
 * inner table's context and callbacks must stay usable while the layer is
 * in use. Bodies and headers are the inner table's, handed through
 * untouched; texts the layer writes itself (its failures' messages) are heap
 * blocks from malloc(). The layer's free callback gives every block back to
 * where it came from: the layer's own texts to free(), the others to the
 * inner table's free (or free() when it has none). The caller owns each table
 * it made: release the layer with its free function, which does not release
 * the inner table, and release the outer table before the inner one.
 *
 * ## Threads
 *
 * A layer serves one send call at a time (the library makes one at a time),
 * on the caller's thread: its waits are sleeps of that thread, inside the
 * call. It takes no locks and starts no threads. Copies of a layer's table
 * share its throttle and breaker; separate layers have their own. The
 * library reads no environment and writes no log here either.
 */
#ifndef DVMOVIE_POLICY_H
#define DVMOVIE_POLICY_H

#include "dvmovie.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MARK: - Options */

/**
 * The settings of one layer.
 *
 * Always fill with dvmovie_policy_options_init() first, then change fields:
 * the struct may gain fields at its end in later versions, and struct_size
 * tells the library which ones the caller knows (fields beyond it take their
 * defaults). A zero or negative number stands for the default wherever a
 * default is given. The options are read during the constructor's call.
 */
typedef struct dvmovie_policy_options {
    /** sizeof(dvmovie_policy_options), set by dvmovie_policy_options_init();
     *  0 (options never initialised) makes the constructors fail. */
    size_t struct_size;
    /** Requests a second the throttle lets through; 0 (the default), a
     *  negative number or NaN: no throttle. */
    double rate_per_second;
    /** The throttle's burst: the most tokens its bucket holds; default 1. */
    int32_t burst;
    /** Retries per request, at most 10; default 0, none. */
    int32_t retry_max;
    /** Start of the exponential back-off, in milliseconds; default 500, at
     *  most retry_max_wait_ms. */
    int32_t retry_base_ms;
    /** The longest wait before a retry, in milliseconds; default 30000, at
     *  most 300000. */
    int32_t retry_max_wait_ms;
    /** The deadline of each send call, in milliseconds from its start;
     *  default 0, none. */
    int32_t deadline_ms;
    /** Consecutive failures that open the circuit breaker; default 0, no
     *  breaker (401 and 403 open it only when it is there). */
    int32_t breaker_failures;
    /** How long the breaker stays open, in milliseconds; default 30000. */
    int32_t breaker_cooldown_ms;
    /** Passed as the first argument of the three clock callbacks. */
    void *clock_ctx;
    /** A clock in milliseconds that never goes back, for the throttle, the
     *  waits, the deadline and the cool-down. NULL: the system's monotonic
     *  clock. */
    int64_t (*clock_ms)(void *clock_ctx);
    /** Sleeps for ms milliseconds (always more than 0), on clock_ms's clock.
     *  NULL: a real sleep of the calling thread. */
    void (*sleep_ms)(void *clock_ctx, int64_t ms);
    /** The time of day in seconds since 1970-01-01 UTC, only to read a
     *  Retry-After that is an HTTP date. NULL: the system's clock. */
    int64_t (*epoch_seconds)(void *clock_ctx);
} dvmovie_policy_options;

/** Fills `*opts` with the defaults above and sets struct_size; NULL is
 *  ignored. */
DVMOVIE_API void dvmovie_policy_options_init(dvmovie_policy_options *opts);

/* MARK: - The layer over a many-request table */

/**
 * A new layer over a many-request table, for dvmovie_set_io_many() (or
 * another layer).
 *
 * @param inner the table the layer sends through, copied as far as its
 *   struct_size goes.
 * @param opts the options, read during the call; NULL: the defaults, which
 *   make the layer a pass-through.
 * @return the layer's table; release it with dvmovie_policy_many_free(). The
 *   all-empty table (every member NULL, struct_size 0) when @p inner is NULL
 *   or has no send, `opts->struct_size` is 0, or memory runs out.
 */
DVMOVIE_API dravik_io_many dvmovie_policy_many(const dravik_io_many *inner,
                                               const dvmovie_policy_options *opts);

/**
 * Releases the context of a layer made by dvmovie_policy_many() and empties
 * `*io`; the inner table is not released. When the layer is the table
 * installed in the library, it is removed from there first (as by
 * dvmovie_set_io_many(NULL)). NULL, the all-empty table, a table made
 * elsewhere and a second call on the same `*io` are harmless (nothing is
 * done). Other copies of the table must not be used afterwards, nor passed
 * here again.
 */
DVMOVIE_API void dvmovie_policy_many_free(dravik_io_many *io);

/* MARK: - The layer over a plain table */

/**
 * The same layer over a plain table, giving a plain table for
 * dvmovie_set_io(): each get and post is one request with the whole policy
 * (its own deadline included), and the throttle and breaker are shared by
 * every request through the table. The inner table's response headers
 * (Retry-After among them) are read from `g_dv.headers` after each attempt;
 * those of the last attempt stay there.
 *
 * The layer has a get or post only where @p inner has one, and a free
 * callback only where @p inner has one. Without one, error texts stay with
 * their makers, as the plain table's contract has it: the layer's own text
 * lives in the layer until its next request.
 *
 * @param inner the table, copied.
 * @param opts as for dvmovie_policy_many().
 * @return the layer's table; release it with dvmovie_policy_plain_free().
 *   The all-empty table when @p inner is NULL or has neither get nor post,
 *   `opts->struct_size` is 0, or memory runs out.
 */
DVMOVIE_API dravik_io dvmovie_policy_plain(const dravik_io *inner,
                                           const dvmovie_policy_options *opts);

/**
 * Releases the context of a layer made by dvmovie_policy_plain() and empties
 * `*io`; the inner table is not released. When the layer is the table
 * installed in the library, it is removed from there first (as by
 * dvmovie_set_io(NULL)). NULL, the all-empty table, a table made elsewhere and
 * a second call on the same `*io` are harmless. Other copies of the table
 * must not be used afterwards, nor passed here again.
 */
DVMOVIE_API void dvmovie_policy_plain_free(dravik_io *io);

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_POLICY_H */
