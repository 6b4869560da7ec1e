package org.dvmovie;

import org.jetbrains.annotations.NotNull;

/**
 * Settings of a request policy layer ({@link Layers#policy(PolicyOptions)}),
 * as {@code dvmovie_policy_options} has them: a throttle, bounded retries, a
 * deadline for each fetch's requests and a circuit breaker, each only when
 * asked for. Immutable: each method gives a changed copy, and
 * {@link #defaults()}, which asks for none of them, is a layer that passes
 * every request through as it is.
 *
 * <pre>{@code
 * PolicyOptions p = PolicyOptions.defaults()
 *         .rate(5, 10)              // at most 5 requests a second, bursts of 10
 *         .retries(3)               // 429, 502, 503, 504 and transport failures, 3 times
 *         .deadlineMillis(20_000)   // no attempt starts later than 20 s in
 *         .breaker(5, 30_000);      // 5 failures in a row: fail fast for 30 s
 * }</pre>
 *
 * <ul>
 * <li><b>Throttle.</b> A token bucket shared by every request through the
 * layer: it holds at most {@code burst} tokens, starts full and gains
 * {@code perSecond} tokens a second; every attempt, retries included, takes
 * one, and a request waits for its token in turn.</li>
 * <li><b>Retries.</b> A transport failure or an answer of 429, 502, 503 or 504
 * is sent again, up to {@code max} times per request. The wait before a retry
 * is the answer's {@code Retry-After} plus a jitter of up to half the base,
 * or without one an exponential back-off from the base, and never longer than
 * the longest wait: an answer asking for longer is handed over as it is.</li>
 * <li><b>Deadline.</b> One deadline for the requests the library hands the
 * layer at once, counted from that moment, over every wait and attempt: each
 * request of a backend asked one request at a time, and for one that runs
 * several at once, the requests a fetch hands it together (at most
 * {@link Dvmovie#parallel()}). A request that would start after it fails at
 * once as a transport failure ("the request would start after the call's
 * deadline of N ms"); a retry that would start after it is not made. An
 * attempt under way is not cut short: give the backend a time-out of its
 * own.</li>
 * <li><b>Circuit breaker.</b> After {@code failures} consecutive failures
 * (transport failures and statuses 500 to 599), or at once after a 401 or 403,
 * every request fails at once for {@code cooldownMillis} as a transport
 * failure whose message says why and for how long, such as "circuit breaker
 * open after 5 consecutive failures, the last HTTP 503: failing fast for
 * another 12.500 s", without reaching the backend. Then one request goes
 * through as a probe: a failure opens the breaker again, anything else
 * closes it.</li>
 * </ul>
 *
 * <p>The layer's waits are sleeps of the fetching thread, inside the fetch
 * and under the binding's lock, which other threads wait for meanwhile; they
 * cannot be interrupted.
 */
public final class PolicyOptions {
    /** The most retries per request. */
    public static final int MAX_RETRIES = 10;
    /** The longest wait before a retry that may be asked for, in milliseconds. */
    public static final int MAX_RETRY_WAIT_MILLIS = 300_000;

    private static final PolicyOptions DEFAULTS =
            new PolicyOptions(0, 0, 0, 0, 0, 0, 0, 0, null);

    // 0 leaves a setting to the library's default.
    final double ratePerSecond;
    final int burst;
    final int retryMax;
    final int retryBaseMillis;
    final int retryMaxWaitMillis;
    final int deadlineMillis;
    final int breakerFailures;
    final int breakerCooldownMillis;
    // In place of the system's clock and sleeps, for tests.
    final LayerClock clock;

    private PolicyOptions(double ratePerSecond, int burst, int retryMax, int retryBaseMillis,
                          int retryMaxWaitMillis, int deadlineMillis, int breakerFailures,
                          int breakerCooldownMillis, LayerClock clock) {
        this.ratePerSecond = ratePerSecond;
        this.burst = burst;
        this.retryMax = retryMax;
        this.retryBaseMillis = retryBaseMillis;
        this.retryMaxWaitMillis = retryMaxWaitMillis;
        this.deadlineMillis = deadlineMillis;
        this.breakerFailures = breakerFailures;
        this.breakerCooldownMillis = breakerCooldownMillis;
        this.clock = clock;
    }

    /** @return no throttle, no retries, no deadline, no breaker: a pass-through */
    public static @NotNull PolicyOptions defaults() {
        return DEFAULTS;
    }

    /**
     * Throttles the requests.
     *
     * @param perSecond the requests a second let through, more than 0 (0.5 is
     *     one every two seconds)
     * @param burst the most requests let through at once after a quiet spell,
     *     at least 1
     * @return a changed copy
     * @throws IllegalArgumentException for a rate that is not a positive
     *     finite number, or a burst below 1
     */
    public @NotNull PolicyOptions rate(double perSecond, int burst) {
        if (!(perSecond > 0) || Double.isInfinite(perSecond)) {
            throw new IllegalArgumentException(
                    "rate " + perSecond + " is not a positive number of requests a second");
        }
        if (burst < 1) throw new IllegalArgumentException("burst " + burst + " < 1");
        return new PolicyOptions(perSecond, burst, retryMax, retryBaseMillis, retryMaxWaitMillis,
                                 deadlineMillis, breakerFailures, breakerCooldownMillis, clock);
    }

    /**
     * Retries failed requests, with the back-off left as it is (by default
     * from 500 ms, waiting at most 30 s).
     *
     * @param max retries per request, 0 (none) to {@value #MAX_RETRIES}
     * @return a changed copy
     * @throws IllegalArgumentException for a number outside that range
     */
    public @NotNull PolicyOptions retries(int max) {
        checkRetries(max);
        return new PolicyOptions(ratePerSecond, burst, max, retryBaseMillis, retryMaxWaitMillis,
                                 deadlineMillis, breakerFailures, breakerCooldownMillis, clock);
    }

    /**
     * Retries failed requests with a back-off of its own.
     *
     * @param max retries per request, 0 (none) to {@value #MAX_RETRIES}
     * @param baseMillis the start of the back-off, at least 1 and at most
     *     {@code maxWaitMillis}: retry n waits between half and all of
     *     {@code baseMillis * 2^(n-1)}
     * @param maxWaitMillis the longest wait before a retry, at least 1 and at
     *     most {@value #MAX_RETRY_WAIT_MILLIS}
     * @return a changed copy
     * @throws IllegalArgumentException for a number outside its range
     */
    public @NotNull PolicyOptions retries(int max, int baseMillis, int maxWaitMillis) {
        checkRetries(max);
        if (maxWaitMillis < 1 || maxWaitMillis > MAX_RETRY_WAIT_MILLIS) {
            throw new IllegalArgumentException("longest retry wait " + maxWaitMillis
                                               + " ms is not within 1.." + MAX_RETRY_WAIT_MILLIS);
        }
        if (baseMillis < 1 || baseMillis > maxWaitMillis) {
            throw new IllegalArgumentException("retry base " + baseMillis
                                               + " ms is not within 1.." + maxWaitMillis);
        }
        return new PolicyOptions(ratePerSecond, burst, max, baseMillis, maxWaitMillis,
                                 deadlineMillis, breakerFailures, breakerCooldownMillis, clock);
    }

    /**
     * Bounds the requests handed to the layer at once, their waits and
     * retries, by one deadline.
     *
     * @param ms the deadline in milliseconds from the moment they are handed
     *     over; 0: none
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull PolicyOptions deadlineMillis(int ms) {
        if (ms < 0) throw new IllegalArgumentException("deadline " + ms + " ms < 0");
        return new PolicyOptions(ratePerSecond, burst, retryMax, retryBaseMillis,
                                 retryMaxWaitMillis, ms, breakerFailures, breakerCooldownMillis,
                                 clock);
    }

    /**
     * Fails requests fast for a while after repeated failures.
     *
     * @param failures the consecutive failures that open the breaker; 0: no
     *     breaker
     * @param cooldownMillis how long it stays open, at least 1
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number of failures or
     *     a cool-down below 1
     */
    public @NotNull PolicyOptions breaker(int failures, int cooldownMillis) {
        if (failures < 0) {
            throw new IllegalArgumentException("breaker failures " + failures + " < 0");
        }
        if (cooldownMillis < 1) {
            throw new IllegalArgumentException("breaker cool-down " + cooldownMillis + " ms < 1");
        }
        return new PolicyOptions(ratePerSecond, burst, retryMax, retryBaseMillis,
                                 retryMaxWaitMillis, deadlineMillis, failures, cooldownMillis,
                                 clock);
    }

    // The clock the layer reads and sleeps on in place of the system's.
    PolicyOptions clock(LayerClock c) {
        return new PolicyOptions(ratePerSecond, burst, retryMax, retryBaseMillis,
                                 retryMaxWaitMillis, deadlineMillis, breakerFailures,
                                 breakerCooldownMillis, c);
    }

    private static void checkRetries(int max) {
        if (max < 0 || max > MAX_RETRIES) {
            throw new IllegalArgumentException("retries " + max + " is not within 0.."
                                               + MAX_RETRIES);
        }
    }

    /**
     * @return the settings, for logs, such as
     *     {@code "PolicyOptions[rate=5.0/s burst 10, retries=3]"}
     */
    @Override
    public @NotNull String toString() {
        StringBuilder b = new StringBuilder("PolicyOptions[");
        int start = b.length();
        if (ratePerSecond > 0) {
            b.append("rate=").append(ratePerSecond).append("/s burst ").append(burst);
        }
        if (retryMax > 0) {
            sep(b, start).append("retries=").append(retryMax);
            if (retryBaseMillis > 0) {
                b.append(" from ").append(retryBaseMillis).append(" ms up to ")
                        .append(retryMaxWaitMillis).append(" ms");
            }
        }
        if (deadlineMillis > 0) {
            sep(b, start).append("deadline=").append(deadlineMillis).append(" ms");
        }
        if (breakerFailures > 0) {
            sep(b, start).append("breaker=").append(breakerFailures).append(" failures, ")
                    .append(breakerCooldownMillis).append(" ms");
        }
        if (b.length() == start) b.append("pass-through");
        return b.append(']').toString();
    }

    private static StringBuilder sep(StringBuilder b, int start) {
        return b.length() > start ? b.append(", ") : b;
    }
}
