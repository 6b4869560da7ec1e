package org.dvmovie;

import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * Settings of the libcurl backend of {@link Dvmovie#useCurl(CurlOptions)}, as
 * {@code dvmovie_http_options} has them. Immutable: each {@code with} method
 * gives a changed copy. Zero, a negative number or null stands for the
 * backend's default.
 */
public final class CurlOptions {
    private static final CurlOptions DEFAULTS =
            new CurlOptions(0, 0, null, null, null, 0, 0, 0, 0);

    final int connectTimeoutMillis;
    final int totalTimeoutMillis;
    final String caFile;
    final String caPath;
    final String userAgent;
    final long maxBodyBytes;
    final int retryMax;
    final int retryBaseMillis;
    final int retryMaxWaitMillis;

    private CurlOptions(int connectTimeoutMillis, int totalTimeoutMillis, String caFile,
                        String caPath, String userAgent, long maxBodyBytes, int retryMax,
                        int retryBaseMillis, int retryMaxWaitMillis) {
        this.connectTimeoutMillis = connectTimeoutMillis;
        this.totalTimeoutMillis = totalTimeoutMillis;
        this.caFile = caFile;
        this.caPath = caPath;
        this.userAgent = userAgent;
        this.maxBodyBytes = maxBodyBytes;
        this.retryMax = retryMax;
        this.retryBaseMillis = retryBaseMillis;
        this.retryMaxWaitMillis = retryMaxWaitMillis;
    }

    /** @return the backend's defaults: 10 s to connect, 30 s in all, 64 MiB, no retries */
    public static @NotNull CurlOptions defaults() {
        return DEFAULTS;
    }

    /**
     * @param ms connection set-up, TLS included; default 10000
     * @return a changed copy
     */
    public @NotNull CurlOptions withConnectTimeoutMillis(int ms) {
        return new CurlOptions(ms, totalTimeoutMillis, caFile, caPath, userAgent, maxBodyBytes,
                               retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param ms one whole request attempt; default 30000
     * @return a changed copy
     */
    public @NotNull CurlOptions withTotalTimeoutMillis(int ms) {
        return new CurlOptions(connectTimeoutMillis, ms, caFile, caPath, userAgent, maxBodyBytes,
                               retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param file a PEM file of trusted CAs, besides the system's
     * @return a changed copy
     */
    public @NotNull CurlOptions withCaFile(@Nullable String file) {
        return new CurlOptions(connectTimeoutMillis, totalTimeoutMillis, file, caPath, userAgent,
                               maxBodyBytes, retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param dir a directory of hashed CA certificates
     * @return a changed copy
     */
    public @NotNull CurlOptions withCaPath(@Nullable String dir) {
        return new CurlOptions(connectTimeoutMillis, totalTimeoutMillis, caFile, dir, userAgent,
                               maxBodyBytes, retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param agent the User-Agent header; null: the backend's
     * @return a changed copy
     * @throws IllegalArgumentException for a text holding a line break or
     *     U+0000, which would end the header, or a lone surrogate
     */
    public @NotNull CurlOptions withUserAgent(@Nullable String agent) {
        if (agent != null) {
            Texts.check("userAgent", agent, false);
            if (agent.indexOf('\r') >= 0 || agent.indexOf('\n') >= 0)
                throw new IllegalArgumentException("userAgent holds a line break");
        }
        return new CurlOptions(connectTimeoutMillis, totalTimeoutMillis, caFile, caPath, agent,
                               maxBodyBytes, retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param bytes the cap on a decoded body; default 64 MiB
     * @return a changed copy
     */
    public @NotNull CurlOptions withMaxBodyBytes(long bytes) {
        return new CurlOptions(connectTimeoutMillis, totalTimeoutMillis, caFile, caPath,
                               userAgent, bytes, retryMax, retryBaseMillis, retryMaxWaitMillis);
    }

    /**
     * @param max retries of a 429 or 503 answer, at most 10; default none
     * @param baseMillis the start of the back-off; default 500
     * @param maxWaitMillis the longest wait before a retry; default 30000
     * @return a changed copy
     */
    public @NotNull CurlOptions withRetries(int max, int baseMillis, int maxWaitMillis) {
        return new CurlOptions(connectTimeoutMillis, totalTimeoutMillis, caFile, caPath,
                               userAgent, maxBodyBytes, max, baseMillis, maxWaitMillis);
    }
}
