package org.dvmovie;

import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.io.PushbackInputStream;
import java.net.HttpURLConnection;
import java.net.MalformedURLException;
import java.net.SocketTimeoutException;
import java.net.URL;
import java.net.URLConnection;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CancellationException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.zip.GZIPInputStream;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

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
 * <li>Besides the connect and read time-outs, which bound each wait, a total
 * time-out bounds the whole request: connecting, sending, the status line and
 * headers, reading and decoding the body, and every redirect followed, all
 * against one deadline taken when {@link #get} or {@link #post} is called.
 * When it passes, the connection is cut where the request stands, and the
 * request fails with a {@link SocketTimeoutException} "request took longer
 * than N ms (the total time-out)", which the library reports as a transport
 * failure. The connect and read time-outs handed to the platform are never
 * longer than the time left when a connection opens, so a wait the platform
 * does not let another thread cut (on the JDK, a read stalled inside a body)
 * lasts no longer than that either.</li>
 * <li>An interrupted thread is noticed between reads of the body and before
 * each redirect: the request fails with an {@link InterruptedIOException}
 * "interrupted", the interrupt status left set, which the library turns into
 * a {@link DvmovieInterruptedException}.</li>
 * <li>A body larger than the cap, counted after decoding, fails with an
 * {@link IOException} "response too large (more than N bytes)", which the
 * library reports as a transport failure.</li>
 * <li>Every status is an answer, not an exception: a 404 or 500 comes back
 * with the server's error body. An answer without body bytes comes back with
 * a null body, which the library reports as "empty body".</li>
 * <li>The response headers are every header line of the final answer, in the
 * order received; the status line is not among them. A name or value whose
 * bytes are valid UTF-8 is read as UTF-8, any other as ISO-8859-1 (one
 * character per byte).</li>
 * </ul>
 *
 * <p>{@link #send(List)} runs the requests of one call at once, each on a
 * thread of a small pool of the backend's own (at most
 * {@value #MAX_THREADS} daemon threads, made when first needed and ended after
 * {@value #IDLE_SECONDS} s without work, or at once by {@link #shutdown()},
 * which {@link Dvmovie#shutdown()} calls on the backend it installed), so a
 * batch fetch waits about one round trip for all its batches.
 *
 * <p>Instances are immutable in their settings and may be shared by any
 * number of threads.
 */
public final class HttpUrlConnectionBackend implements Backend {
    /** The most redirects one request follows. */
    public static final int MAX_REDIRECTS = 5;
    /** The default connect time-out: 10 seconds. */
    public static final int DEFAULT_CONNECT_TIMEOUT_MILLIS = 10_000;
    /** The default read time-out: 30 seconds. */
    public static final int DEFAULT_READ_TIMEOUT_MILLIS = 30_000;
    /** The default total time-out of one request, redirects included: 60 seconds. */
    public static final int DEFAULT_TOTAL_TIMEOUT_MILLIS = 60_000;
    /** The default cap on a decoded body: 64 MiB. */
    public static final long DEFAULT_MAX_BODY_BYTES = 64L << 20;
    /** The largest cap: a body has to fit one Java array. */
    public static final long MAX_BODY_BYTES_LIMIT = Integer.MAX_VALUE - 8;
    /** The User-Agent sent unless the builder names another. */
    public static final @NotNull String DEFAULT_USER_AGENT = "dvmovie-java/0.1.0";

    /** The most threads of one backend's pool for {@link #send(List)}. */
    public static final int MAX_THREADS = 16;
    /** How long a thread of the pool waits for work before it ends, in seconds. */
    public static final int IDLE_SECONDS = 30;

    // A body of unknown length starts in a buffer this large and doubles.
    private static final int INITIAL_BUFFER = 16 * 1024;

    // The threads of send, made when first needed; guarded by `this`.
    private ThreadPoolExecutor pool;

    private final int connectTimeoutMillis;
    private final int readTimeoutMillis;
    private final int totalTimeoutMillis;
    private final long maxBodyBytes;
    private final String userAgent;

    /**
     * A backend with the defaults: 10 s to connect, 30 s to read, 60 s in
     * all, 64 MiB.
     */
    public HttpUrlConnectionBackend() {
        this(new Builder());
    }

    private HttpUrlConnectionBackend(Builder b) {
        connectTimeoutMillis = b.connectTimeoutMillis;
        readTimeoutMillis = b.readTimeoutMillis;
        totalTimeoutMillis = b.totalTimeoutMillis;
        maxBodyBytes = b.maxBodyBytes;
        userAgent = b.userAgent;
    }

    /**
     * A builder holding the defaults.
     *
     * @return a new builder
     */
    public static @NotNull Builder builder() {
        return new Builder();
    }

    /** The settings of a backend. Every setter checks its value at once. */
    public static final class Builder {
        private int connectTimeoutMillis = DEFAULT_CONNECT_TIMEOUT_MILLIS;
        private int readTimeoutMillis = DEFAULT_READ_TIMEOUT_MILLIS;
        private int totalTimeoutMillis = DEFAULT_TOTAL_TIMEOUT_MILLIS;
        private long maxBodyBytes = DEFAULT_MAX_BODY_BYTES;
        private String userAgent = DEFAULT_USER_AGENT;

        private Builder() {
        }

        /**
         * The longest wait for a connection, TLS hand-shake included. 0 waits
         * as long as the platform lets it. The total time-out, when set,
         * shortens it to the time left.
         *
         * @param amount the time-out in {@code unit}; less than a millisecond
         *     counts as one
         * @param unit the unit of {@code amount}
         * @return this builder
         * @throws NullPointerException for a null unit
         * @throws IllegalArgumentException for a negative amount or more than
         *     Integer.MAX_VALUE milliseconds
         */
        public @NotNull Builder connectTimeout(long amount, @NotNull TimeUnit unit) {
            connectTimeoutMillis = millis(amount, unit);
            return this;
        }

        /**
         * The longest wait for the next bytes of an answer, its status line
         * included (HttpURLConnection's read time-out: it bounds each wait, not
         * the whole transfer, which {@link #totalTimeout} bounds). 0 waits
         * without limit. The total time-out, when set, shortens it to the time
         * left.
         *
         * @param amount the time-out in {@code unit}; less than a millisecond
         *     counts as one
         * @param unit the unit of {@code amount}
         * @return this builder
         * @throws NullPointerException for a null unit
         * @throws IllegalArgumentException as for {@link #connectTimeout}
         */
        public @NotNull Builder readTimeout(long amount, @NotNull TimeUnit unit) {
            readTimeoutMillis = millis(amount, unit);
            return this;
        }

        /**
         * The longest one request may take in all: connecting, sending, the
         * answer's status line and headers, its body read and decoded, and
         * every redirect followed, counted from the call of
         * {@link HttpUrlConnectionBackend#get} or
         * {@link HttpUrlConnectionBackend#post}. A request still running then
         * is cut and fails with a {@link SocketTimeoutException}. 0 sets no
         * limit beyond the connect and read time-outs. The default is
         * {@value HttpUrlConnectionBackend#DEFAULT_TOTAL_TIMEOUT_MILLIS} ms.
         *
         * @param amount the time-out in {@code unit}; less than a millisecond
         *     counts as one
         * @param unit the unit of {@code amount}
         * @return this builder
         * @throws NullPointerException for a null unit
         * @throws IllegalArgumentException as for {@link #connectTimeout}
         */
        public @NotNull Builder totalTimeout(long amount, @NotNull TimeUnit unit) {
            totalTimeoutMillis = millis(amount, unit);
            return this;
        }

        /**
         * The cap on a body after decoding, in bytes.
         *
         * @param bytes the cap
         * @return this builder
         * @throws IllegalArgumentException outside 1 ..
         *     {@link #MAX_BODY_BYTES_LIMIT}
         */
        public @NotNull Builder maxBodyBytes(long bytes) {
            if (bytes < 1 || bytes > MAX_BODY_BYTES_LIMIT)
                throw new IllegalArgumentException("maxBodyBytes must be 1.." + MAX_BODY_BYTES_LIMIT
                                                   + ", got " + bytes);
            maxBodyBytes = bytes;
            return this;
        }

        /**
         * The User-Agent header of every request.
         *
         * @param value the header's value
         * @return this builder
         * @throws NullPointerException for null
         * @throws IllegalArgumentException for a text holding a line break,
         *     which would end the header
         */
        public @NotNull Builder userAgent(@NotNull String value) {
            if (value == null) throw new NullPointerException("userAgent");
            if (value.indexOf('\r') >= 0 || value.indexOf('\n') >= 0)
                throw new IllegalArgumentException("userAgent must not hold a line break");
            userAgent = value;
            return this;
        }

        /**
         * A backend with these settings; the builder may go on to build others.
         *
         * @return the backend
         */
        public @NotNull HttpUrlConnectionBackend build() {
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
    public @NotNull Response get(@NotNull String url) throws IOException {
        return execute("GET", url, null, null, null);
    }

    /**
     * Performs a POST.
     *
     * @param url the whole URL, base URL included
     * @param body the request body; null is sent as an empty one
     * @param contentType the body's content type; null sends no Content-Type header
     * @return the answer
     * @throws IOException a transport failure
     */
    @Override
    public @NotNull Response post(@NotNull String url, @Nullable byte[] body,
                                  @Nullable String contentType) throws IOException {
        return execute("POST", url, body != null ? body : new byte[0], contentType, null);
    }

    /**
     * Performs the requests at once, each on a thread of the backend's pool,
     * each as {@link #get} or {@link #post} would, with its extra header lines
     * sent as request headers (a line holding a line break, or without a
     * colon, fails its request). Waits for all of them; an interrupt of the
     * calling thread cuts the waiting requests, which fail with an
     * {@link InterruptedIOException}, the interrupt status left set.
     *
     * @param requests the requests
     * @return their outcomes, in the requests' order
     */
    @Override
    public @NotNull List<Outcome> send(@NotNull List<Request> requests) {
        int n = requests.size();
        List<Future<Outcome>> running = new ArrayList<>(n);
        List<Outcome> out = new ArrayList<>(n);
        try {
            ThreadPoolExecutor threads = threads();
            for (Request r : requests) running.add(threads.submit(() -> outcome(r)));
        } catch (RuntimeException e) {
            // No thread could be had (the pool shut down meanwhile, or the
            // system has none to give): the requests run here, one by one.
            for (Future<Outcome> f : running) f.cancel(true);
            for (Request r : requests) out.add(outcome(r));
            return out;
        }
        boolean interrupted = false;
        for (Future<Outcome> f : running) {
            while (true) {
                try {
                    out.add(f.get());
                    break;
                } catch (InterruptedException e) {
                    interrupted = true;
                    for (Future<Outcome> g : running) g.cancel(true);
                } catch (CancellationException e) {
                    out.add(Outcome.failed(new InterruptedIOException("interrupted")));
                    break;
                } catch (ExecutionException e) {
                    out.add(Outcome.failed(e.getCause() != null ? e.getCause() : e));
                    break;
                }
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        return out;
    }

    /**
     * Ends the threads of {@link #send(List)} now, once their requests are
     * done; a later call makes new ones. Harmless when there are none.
     */
    public void shutdown() {
        ThreadPoolExecutor p;
        synchronized (this) {
            p = pool;
            pool = null;
        }
        if (p != null) p.shutdown();
    }

    private synchronized ThreadPoolExecutor threads() {
        if (pool == null) {
            ThreadPoolExecutor p = new ThreadPoolExecutor(
                    MAX_THREADS, MAX_THREADS, IDLE_SECONDS, TimeUnit.SECONDS,
                    new LinkedBlockingQueue<Runnable>(), r -> {
                        Thread t = new Thread(r, "dvmovie-http");
                        t.setDaemon(true);
                        return t;
                    });
            p.allowCoreThreadTimeOut(true);
            pool = p;
        }
        return pool;
    }

    private Outcome outcome(Request r) {
        try {
            return Outcome.of(execute(r.method(), r.url(),
                                      r.isPost() ? (r.bodyShared() != null ? r.bodyShared()
                                                                           : new byte[0])
                                                 : null,
                                      r.contentType(), r.headerLines()));
        } catch (Throwable t) {
            return Outcome.failed(t);
        }
    }

    private Response execute(String method, String url, byte[] body, String contentType,
                             List<String> headerLines)
        throws IOException {
        // Taken first: the deadline counts everything this call does.
        Deadline deadline = Deadline.start(totalTimeoutMillis);
        try {
            URL target = new URL(url);
            String protocol = target.getProtocol();
            if (!isHttp(protocol))
                throw new IOException("unsupported protocol " + protocol + " (only http and https)");
            for (int redirects = 0;; redirects++) {
                deadline.check();
                HttpURLConnection c = open(target, deadline);
                // Any failure drops the socket; an answer read to its end keeps it
                // for the next request.
                boolean keep = false;
                try {
                    deadline.watch(c);
                    addLines(c, headerLines);
                    send(c, method, body, contentType);
                    int status = c.getResponseCode();
                    if (status < 0)
                        throw new IOException("not an HTTP answer from " + target.getHost());
                    String location = isRedirect(status) ? c.getHeaderField("Location") : null;
                    if (location == null) {
                        Response r = Response.taking(status, readBody(c, status, deadline),
                                                     headers(c));
                        keep = true;
                        return r;
                    }
                    if (redirects == MAX_REDIRECTS)
                        throw new IOException("too many redirects (more than " + MAX_REDIRECTS
                                              + ")");
                    target = redirectTarget(target, location);
                    // Closed, the connection may serve another request: the
                    // watchdog must not cut it any more.
                    deadline.release();
                    close(c, status);
                    keep = true;
                    boolean toGet = status == 303
                        || ((status == 301 || status == 302) && "POST".equals(method));
                    if (toGet) {
                        method = "GET";
                        body = null;
                        contentType = null;
                    }
                } catch (IOException | RuntimeException e) {
                    // A connection cut at the deadline fails in whatever way the
                    // platform fails then: a closed socket, an early end, a read
                    // time-out shortened to the time left.
                    if (deadline.explains(e)) throw deadline.timeout(e);
                    throw e;
                } finally {
                    if (!keep) deadline.drop(c);
                }
            }
        } catch (UnknownHostException e) {
            // Its message is the bare host name.
            throw new IOException("unknown host: " + e.getMessage(), e);
        } finally {
            deadline.end();
        }
    }

    private HttpURLConnection open(URL target, Deadline deadline) throws IOException {
        URLConnection u = target.openConnection();
        if (!(u instanceof HttpURLConnection))
            throw new IOException("no HTTP connection for " + target.getProtocol());
        HttpURLConnection c = (HttpURLConnection) u;
        // Its own following goes up to 20 hops, and what it does between http
        // and https differs by platform (the JDK never crosses over):
        // redirects are taken by hand, under this class's rules.
        c.setInstanceFollowRedirects(false);
        // The platform applies these when it connects. Never longer than the
        // time left, they also bound the one wait the watchdog cannot cut: on
        // the JDK, a read inside a body's stream, whose lock disconnecting
        // has to wait for.
        c.setConnectTimeout(deadline.shorten(connectTimeoutMillis));
        c.setReadTimeout(deadline.shorten(readTimeoutMillis));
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

    // Extra request header lines, "Name: value" each.
    private static void addLines(HttpURLConnection c, List<String> lines) throws IOException {
        if (lines == null) return;
        for (String line : lines) {
            int colon = line.indexOf(':');
            if (colon <= 0 || line.indexOf('\r') >= 0 || line.indexOf('\n') >= 0)
                throw new IOException("not a request header line: " + line);
            c.setRequestProperty(line.substring(0, colon).trim(), line.substring(colon + 1).trim());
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

    private byte[] readBody(HttpURLConnection c, int status, Deadline deadline)
        throws IOException {
        InputStream stream = bodyStream(c, status);
        if (stream == null) return null;
        InputStream raw = new Watched(stream, deadline);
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
            out.add(new Header(utf8(name), utf8(value)));
        }
        return Collections.unmodifiableList(out);
    }

    /**
     * A header text the platform read as ISO-8859-1, one character per byte,
     * read again as UTF-8 when its bytes are valid UTF-8; as it is otherwise,
     * and when it holds a character above U+00FF, which no byte reading gives.
     */
    static String utf8(String latin1) {
        boolean ascii = true;
        for (int i = 0; i < latin1.length(); i++) {
            char ch = latin1.charAt(i);
            if (ch > 0xFF) return latin1;
            if (ch >= 0x80) ascii = false;
        }
        if (ascii) return latin1;
        try {
            return StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT)
                .decode(ByteBuffer.wrap(latin1.getBytes(StandardCharsets.ISO_8859_1)))
                .toString();
        } catch (CharacterCodingException e) {
            return latin1;
        }
    }

    // A body stream that gives up between reads once the thread is
    // interrupted or the deadline has passed; the check after a read also
    // catches a stream the watchdog closed, which may end as if complete.
    private static final class Watched extends FilterInputStream {
        private final Deadline deadline;

        Watched(InputStream in, Deadline deadline) {
            super(in);
            this.deadline = deadline;
        }

        @Override
        public int read() throws IOException {
            deadline.check();
            int b = in.read();
            deadline.check();
            return b;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            deadline.check();
            int n = in.read(b, off, len);
            deadline.check();
            return n;
        }

        @Override
        public void close() throws IOException {
            // Closed, the connection goes back to the platform's pool for
            // others to use: it is no longer the watchdog's to cut.
            deadline.release();
            in.close();
        }
    }

    /**
     * One request's deadline, and the connection the watchdog cuts when it
     * passes. The request's thread attaches each connection it opens and lets
     * go of it before the platform may hand it to another request; the
     * watchdog's cut and every disconnect of an attached connection happen
     * under this object's lock, so none reaches a connection in another's
     * use, and two disconnects never run at once.
     */
    private static final class Deadline implements Runnable {
        private static final long MILLISECOND_NANOS = TimeUnit.MILLISECONDS.toNanos(1);

        private final int totalMillis;
        // System.nanoTime() when it passes; meaningless without a limit.
        private final long at;
        private ScheduledFuture<?> cut;
        private HttpURLConnection current;
        private volatile boolean passed;
        private SocketTimeoutException thrown;

        private Deadline(int totalMillis) {
            this.totalMillis = totalMillis;
            at = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(totalMillis);
        }

        static Deadline start(int totalMillis) {
            Deadline d = new Deadline(totalMillis);
            if (totalMillis > 0) d.cut = Watchdog.schedule(d, totalMillis);
            return d;
        }

        // The watchdog's part. While connecting or reading the headers, and
        // wherever a body's stream does not lock itself, disconnecting cuts
        // the socket at once. On the JDK a body's stream holds its lock while
        // it reads, and disconnecting waits for the read under way: the
        // request's thread, back from it, sees the deadline passed and stops,
        // and the read time-out, never longer than the time left, bounds the
        // wait.
        @Override
        public synchronized void run() {
            passed = true;
            HttpURLConnection c = current;
            current = null;
            if (c != null) c.disconnect();
        }

        boolean passed() {
            return passed || (totalMillis > 0 && System.nanoTime() - at >= 0);
        }

        // A time-out the platform is given: never past the deadline, and
        // never 0, which would wait for ever.
        int shorten(int millis) {
            if (totalMillis == 0) return millis;
            long left = Math.max(1, TimeUnit.NANOSECONDS.toMillis(at - System.nanoTime()));
            return millis == 0 || millis > left ? (int) left : millis;
        }

        void check() throws IOException {
            if (Thread.currentThread().isInterrupted())
                throw new InterruptedIOException("interrupted");
            if (passed()) throw timeout(null);
        }

        SocketTimeoutException timeout(Throwable cause) {
            SocketTimeoutException e = new SocketTimeoutException(
                "request took longer than " + totalMillis + " ms (the total time-out)");
            if (cause != null) e.initCause(cause);
            thrown = e;
            return e;
        }

        // Whether `e` is what a cut at the deadline made of the request; an
        // interruption stays one. The platform's time-outs are whole
        // milliseconds, rounded down from the time left: one of them may end
        // its wait up to a millisecond before the deadline.
        boolean explains(Throwable e) {
            if (e == thrown) return false;
            if (e instanceof SocketTimeoutException) {
                return totalMillis > 0 && System.nanoTime() - at >= -MILLISECOND_NANOS;
            }
            if (e instanceof InterruptedIOException) return false;
            return passed();
        }

        synchronized void watch(HttpURLConnection c) throws SocketTimeoutException {
            // Past the deadline, the watchdog has come and gone.
            if (passed) throw timeout(null);
            current = c;
        }

        synchronized void release() {
            current = null;
        }

        synchronized void drop(HttpURLConnection c) {
            if (current == c) current = null;
            c.disconnect();
        }

        void end() {
            if (cut != null) cut.cancel(false);
            release();
        }
    }

    // The one thread that cuts requests at their deadline, shared by every
    // backend: started by the first request with a total time-out, and gone
    // again after a minute without one. Cancelled tasks leave its queue at
    // once, so finished requests hold nothing there.
    private static final class Watchdog {
        private static final ScheduledThreadPoolExecutor TIMER = create();

        private Watchdog() {}

        static ScheduledFuture<?> schedule(Runnable task, long millis) {
            return TIMER.schedule(task, millis, TimeUnit.MILLISECONDS);
        }

        private static ScheduledThreadPoolExecutor create() {
            ScheduledThreadPoolExecutor t = new ScheduledThreadPoolExecutor(1, r -> {
                Thread thread = new Thread(r, "dvmovie-http-watchdog");
                thread.setDaemon(true);
                return thread;
            });
            t.setRemoveOnCancelPolicy(true);
            t.setKeepAliveTime(60, TimeUnit.SECONDS);
            t.allowCoreThreadTimeOut(true);
            return t;
        }
    }
}
