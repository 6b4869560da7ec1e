package org.dvmovie;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PushbackInputStream;
import java.net.HttpURLConnection;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLConnection;
import java.net.UnknownHostException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.zip.GZIPInputStream;

/**
 * A network backend on {@link HttpURLConnection}, which Android and every JVM
 * have. Install it with {@code Dvmovie.setBackend(new HttpUrlConnectionBackend())}
 * or configure one through {@link #builder()}.
 *
 * <ul>
 * <li>Only http and https are spoken. TLS is verified exactly as the platform
 * verifies it (its trust store, its host-name check); nothing here turns that
 * off or replaces it.</li>
 * <li>Redirects (301, 302, 303, 307, 308) are followed at most
 * {@value #MAX_REDIRECTS} times, only to http or https, and never from https
 * to http. A 303, and a 301 or 302 answering a POST, is followed with a GET,
 * as browsers and libcurl do; 307 and 308 repeat the request with its body. A
 * redirect without a Location is handed back as the answer.</li>
 * <li>"Accept-Encoding: gzip" is sent and a gzip answer is decoded.</li>
 * <li>A body larger than the cap, counted after decoding, fails with an
 * {@link IOException} "response too large (more than N bytes)", which the
 * library reports as a transport failure.</li>
 * <li>Every status is an answer, not an exception: a 404 or 500 comes back
 * with the server's error body. An answer without body bytes comes back with
 * a null body, which the library reports as "empty body".</li>
 * <li>The response headers are every header line of the final answer, in the
 * order received; the status line is not among them.</li>
 * </ul>
 *
 * <p>Instances are immutable and may be shared by any number of threads.
 */
public final class HttpUrlConnectionBackend implements Backend {
    /** The most redirects one request follows. */
    public static final int MAX_REDIRECTS = 5;
    /** The default connect time-out: 10 seconds. */
    public static final int DEFAULT_CONNECT_TIMEOUT_MILLIS = 10_000;
    /** The default read time-out: 30 seconds. */
    public static final int DEFAULT_READ_TIMEOUT_MILLIS = 30_000;
    /** The default cap on a decoded body: 64 MiB. */
    public static final long DEFAULT_MAX_BODY_BYTES = 64L << 20;
    /** The largest cap: a body has to fit one Java array. */
    public static final long MAX_BODY_BYTES_LIMIT = Integer.MAX_VALUE - 8;
    /** The User-Agent sent unless the builder names another. */
    public static final String DEFAULT_USER_AGENT = "dvmovie-java/0.1.0";

    // A body of unknown length starts in a buffer this large and doubles.
    private static final int INITIAL_BUFFER = 16 * 1024;

    private final int connectTimeoutMillis;
    private final int readTimeoutMillis;
    private final long maxBodyBytes;
    private final String userAgent;

    /** A backend with the defaults: 10 s to connect, 30 s to read, 64 MiB. */
    public HttpUrlConnectionBackend() {
        this(new Builder());
    }

    private HttpUrlConnectionBackend(Builder b) {
        connectTimeoutMillis = b.connectTimeoutMillis;
        readTimeoutMillis = b.readTimeoutMillis;
        maxBodyBytes = b.maxBodyBytes;
        userAgent = b.userAgent;
    }

    /** A builder holding the defaults. */
    public static Builder builder() {
        return new Builder();
    }

    /** The settings of a backend. Every setter checks its value at once. */
    public static final class Builder {
        private int connectTimeoutMillis = DEFAULT_CONNECT_TIMEOUT_MILLIS;
        private int readTimeoutMillis = DEFAULT_READ_TIMEOUT_MILLIS;
        private long maxBodyBytes = DEFAULT_MAX_BODY_BYTES;
        private String userAgent = DEFAULT_USER_AGENT;

        private Builder() {
        }

        /**
         * The longest wait for a connection, TLS hand-shake included. 0 waits
         * as long as the platform lets it.
         *
         * @throws IllegalArgumentException for a negative amount or more than
         *     Integer.MAX_VALUE milliseconds
         */
        public Builder connectTimeout(long amount, TimeUnit unit) {
            connectTimeoutMillis = millis(amount, unit);
            return this;
        }

        /**
         * The longest wait for the next bytes of an answer, its status line
         * included (HttpURLConnection's read time-out: it bounds each wait, not
         * the whole transfer). 0 waits without limit.
         *
         * @throws IllegalArgumentException as for {@link #connectTimeout}
         */
        public Builder readTimeout(long amount, TimeUnit unit) {
            readTimeoutMillis = millis(amount, unit);
            return this;
        }

        /**
         * The cap on a body after decoding, in bytes.
         *
         * @throws IllegalArgumentException outside 1 ..
         *     {@link #MAX_BODY_BYTES_LIMIT}
         */
        public Builder maxBodyBytes(long bytes) {
            if (bytes < 1 || bytes > MAX_BODY_BYTES_LIMIT)
                throw new IllegalArgumentException("maxBodyBytes must be 1.." + MAX_BODY_BYTES_LIMIT
                                                   + ", got " + bytes);
            maxBodyBytes = bytes;
            return this;
        }

        /**
         * The User-Agent header of every request.
         *
         * @throws NullPointerException for null
         * @throws IllegalArgumentException for a text holding a line break,
         *     which would end the header
         */
        public Builder userAgent(String value) {
            if (value == null) throw new NullPointerException("userAgent");
            if (value.indexOf('\r') >= 0 || value.indexOf('\n') >= 0)
                throw new IllegalArgumentException("userAgent must not hold a line break");
            userAgent = value;
            return this;
        }

        public HttpUrlConnectionBackend build() {
            return new HttpUrlConnectionBackend(this);
        }

        private static int millis(long amount, TimeUnit unit) {
            if (unit == null) throw new NullPointerException("unit");
            if (amount < 0) throw new IllegalArgumentException("a time-out cannot be negative");
            long ms = unit.toMillis(amount);
            // Rounded down, less than a millisecond would become 0: no limit at all.
            if (ms == 0 && amount > 0) ms = 1;
            if (ms > Integer.MAX_VALUE)
                throw new IllegalArgumentException("a time-out is at most " + Integer.MAX_VALUE
                                                   + " ms");
            return (int) ms;
        }
    }

    @Override
    public Response get(String url) throws IOException {
        return execute("GET", url, null, null);
    }

    @Override
    public Response post(String url, byte[] body, String contentType) throws IOException {
        return execute("POST", url, body != null ? body : new byte[0], contentType);
    }

    private Response execute(String method, String url, byte[] body, String contentType)
        throws IOException {
        URL target = new URL(url);
        String protocol = target.getProtocol();
        if (!isHttp(protocol))
            throw new IOException("unsupported protocol " + protocol + " (only http and https)");
        try {
            for (int redirects = 0;; redirects++) {
                HttpURLConnection c = open(target);
                // Any failure drops the socket; an answer read to its end keeps it
                // for the next request.
                boolean keep = false;
                try {
                    send(c, method, body, contentType);
                    int status = c.getResponseCode();
                    if (status < 0)
                        throw new IOException("not an HTTP answer from " + target.getHost());
                    String location = isRedirect(status) ? c.getHeaderField("Location") : null;
                    if (location == null) {
                        Response r = Response.taking(status, readBody(c, status), headers(c));
                        keep = true;
                        return r;
                    }
                    if (redirects == MAX_REDIRECTS)
                        throw new IOException("too many redirects (more than " + MAX_REDIRECTS
                                              + ")");
                    target = redirectTarget(target, location);
                    close(c, status);
                    keep = true;
                    boolean toGet = status == 303
                        || ((status == 301 || status == 302) && "POST".equals(method));
                    if (toGet) {
                        method = "GET";
                        body = null;
                        contentType = null;
                    }
                } finally {
                    if (!keep) c.disconnect();
                }
            }
        } catch (UnknownHostException e) {
            // Its message is the bare host name.
            throw new IOException("unknown host: " + e.getMessage(), e);
        }
    }

    private HttpURLConnection open(URL target) throws IOException {
        URLConnection u = target.openConnection();
        if (!(u instanceof HttpURLConnection))
            throw new IOException("no HTTP connection for " + target.getProtocol());
        HttpURLConnection c = (HttpURLConnection) u;
        // Its own following goes up to 20 hops, and what it does between http
        // and https differs by platform (the JDK never crosses over):
        // redirects are taken by hand, under this class's rules.
        c.setInstanceFollowRedirects(false);
        c.setConnectTimeout(connectTimeoutMillis);
        c.setReadTimeout(readTimeoutMillis);
        // The library keeps its own cache; an HTTP cache installed by the
        // application must not answer in the service's place.
        c.setUseCaches(false);
        c.setRequestProperty("User-Agent", userAgent);
        c.setRequestProperty("Accept", "*/*");
        // Asked for by name, the encoding is left to us to decode: Android's
        // transparent decoding is then off, and every platform behaves alike.
        c.setRequestProperty("Accept-Encoding", "gzip");
        return c;
    }

    private static void send(HttpURLConnection c, String method, byte[] body, String contentType)
        throws IOException {
        c.setRequestMethod(method);
        if (body == null) return;
        c.setDoOutput(true);
        if (contentType != null) c.setRequestProperty("Content-Type", contentType);
        c.setFixedLengthStreamingMode(body.length);
        try (OutputStream out = c.getOutputStream()) {
            out.write(body);
        }
    }

    private static boolean isHttp(String protocol) {
        return "http".equals(protocol) || "https".equals(protocol);
    }

    private static boolean isRedirect(int status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    /**
     * Where a redirect from {@code from} to {@code location} (absolute or
     * relative) leads, or why it is refused: anything but http or https, and
     * https to http, which would hand the request to anyone on the path.
     */
    static URL redirectTarget(URL from, String location) throws IOException {
        URL to;
        try {
            to = new URL(from, location);
        } catch (MalformedURLException e) {
            throw new IOException("redirect to an unusable address: " + location, e);
        }
        String protocol = to.getProtocol();
        if (!isHttp(protocol)) throw new IOException("redirect to " + protocol + " refused");
        if ("https".equals(from.getProtocol()) && "http".equals(protocol))
            throw new IOException("redirect from https to http refused");
        return to;
    }

    // A redirect's own body is not wanted; closing its stream lets the
    // platform drain it and reuse the connection.
    private static void close(HttpURLConnection c, int status) {
        try {
            InputStream in = bodyStream(c, status);
            if (in != null) in.close();
        } catch (IOException ignored) {
            c.disconnect();
        }
    }

    // From 400 on, the platform keeps the body on the error stream.
    private static InputStream bodyStream(HttpURLConnection c, int status) throws IOException {
        return status >= 400 ? c.getErrorStream() : c.getInputStream();
    }

    private byte[] readBody(HttpURLConnection c, int status) throws IOException {
        InputStream raw = bodyStream(c, status);
        if (raw == null) return null;
        String encoding = c.getHeaderField("Content-Encoding");
        encoding = encoding == null ? "" : encoding.trim().toLowerCase(Locale.ROOT);
        boolean gzip = encoding.equals("gzip") || encoding.equals("x-gzip");
        if (!gzip && !encoding.isEmpty() && !encoding.equals("identity")) {
            raw.close();
            throw new IOException("unsupported Content-Encoding " + encoding);
        }
        try (PushbackInputStream peek = new PushbackInputStream(raw, 1)) {
            // An empty answer marked gzip (a 204, a 304) holds no gzip header to read.
            int first = peek.read();
            if (first < 0) return null;
            peek.unread(first);
            if (gzip) {
                try (InputStream in = new GZIPInputStream(peek, 8192)) {
                    return readCapped(in, maxBodyBytes, INITIAL_BUFFER);
                }
            }
            long declared = contentLength(c);
            if (declared > maxBodyBytes) throw tooLarge(maxBodyBytes);
            return readCapped(peek, maxBodyBytes, declared > 0 ? (int) declared : INITIAL_BUFFER);
        }
    }

    private static long contentLength(URLConnection c) {
        String v = c.getHeaderField("Content-Length");
        if (v == null) return -1;
        try {
            return Long.parseLong(v.trim());
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    /**
     * The whole stream, failing as soon as it passes {@code cap} bytes: the
     * buffer never grows beyond cap + 1. Null for an empty stream.
     */
    static byte[] readCapped(InputStream in, long cap, int sizeHint) throws IOException {
        byte[] buf = new byte[(int) Math.min(Math.max(sizeHint, 1), cap + 1)];
        int n = 0;
        for (;;) {
            if (n == buf.length) {
                // A full buffer is often the exact length: one byte tells
                // whether the stream goes on before anything is copied.
                int b = in.read();
                if (b < 0) break;
                if (n >= cap) throw tooLarge(cap);
                buf = Arrays.copyOf(buf, (int) Math.min(cap + 1, 2L * buf.length));
                buf[n++] = (byte) b;
                continue;
            }
            int r = in.read(buf, n, buf.length - n);
            if (r < 0) break;
            n += r;
            if (n > cap) throw tooLarge(cap);
        }
        if (n == 0) return null;
        return n == buf.length ? buf : Arrays.copyOf(buf, n);
    }

    private static IOException tooLarge(long cap) {
        return new IOException("response too large (more than " + cap + " bytes)");
    }

    /**
     * Every header line of the answer, in order. The platform reports the
     * status line under a null name, and Android adds bookkeeping lines of its
     * own (X-Android-Sent-Millis and the like) that the server never sent;
     * both are left out, so the library's 32 slots hold the server's lines.
     */
    static List<Header> headers(URLConnection c) {
        List<Header> out = new ArrayList<>();
        for (int i = 0;; i++) {
            String value = c.getHeaderField(i);
            if (value == null) break;
            String name = c.getHeaderFieldKey(i);
            if (name == null || name.regionMatches(true, 0, "X-Android-", 0, 10)) continue;
            out.add(new Header(name, value));
        }
        return Collections.unmodifiableList(out);
    }
}
