package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.URL;
import java.net.URLConnection;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.zip.GZIPOutputStream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The HttpURLConnection backend against a JDK HttpServer on 127.0.0.1: the
 * library's every endpoint through the facade, then what the backend adds
 * (redirects, gzip, the cap, time-outs) on its own where that is simpler.
 */
class HttpUrlConnectionBackendTest {
    private static File CANNED;

    private HttpServer server;
    private ExecutorService pool;
    private String base;
    private final List<Seen> seen = new CopyOnWriteArrayList<>();
    // What the server does with a request; the fake service unless a test says otherwise.
    private volatile Handler route = this::service;

    interface Handler {
        void handle(HttpExchange x, byte[] body) throws IOException;
    }

    /** One request as the server received it. */
    static final class Seen {
        final String method;
        final String uri;
        final String contentType;
        final String userAgent;
        final String acceptEncoding;
        final byte[] body;

        Seen(HttpExchange x, byte[] body) {
            method = x.getRequestMethod();
            uri = x.getRequestURI().toString();
            contentType = x.getRequestHeaders().getFirst("Content-Type");
            userAgent = x.getRequestHeaders().getFirst("User-Agent");
            acceptEncoding = x.getRequestHeaders().getFirst("Accept-Encoding");
            this.body = body;
        }
    }

    @BeforeAll
    static void findCanned() {
        CANNED = cannedDirectory();
    }

    @BeforeEach
    void startServer() throws IOException {
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        // Stalled handlers must not hold up the others.
        pool = Executors.newCachedThreadPool();
        server.setExecutor(pool);
        server.createContext("/", x -> {
            try {
                byte[] body = readAll(x.getRequestBody());
                seen.add(new Seen(x, body));
                route.handle(x, body);
            } finally {
                x.close();
            }
        });
        server.start();
        base = "http://127.0.0.1:" + server.getAddress().getPort();
    }

    @AfterEach
    void stopServer() {
        server.stop(0);
        pool.shutdownNow();
        Dvmovie.shutdown();
        Dvmovie.setHost("");
    }

    // ---- the library's endpoints, through the facade --------------------------

    @Test
    void everyEndpointAnswersAsTheCannedBackendDoes() throws Exception {
        EnumSet<Section> all = EnumSet.allOf(Section.class);
        List<String> ids = Arrays.asList("tt0111161", "tt0068646", "tt0468569");
        String idsBody = "tt0111161,tt0068646,tt0468569";
        Object[][] cases = {
            // label, method, path and query, POST body, operation
            {"is a movie", "GET", "/api/AAA/IsMovie?imdbId=tt0111161", null,
             (Op) () -> Dvmovie.isMovie("tt0111161")},
            {"is not a movie", "GET", "/api/AAA/IsMovie?imdbId=tt9999999", null,
             (Op) () -> Dvmovie.isMovie("tt9999999")},
            {"basic", "GET", "/api/AAA/GetMovieBasic?imdbId=tt0111161&language=de-DE", null,
             (Op) () -> Dvmovie.getBasic("tt0111161", "de-DE")},
            {"detail", "GET", "/api/AAA/GetMovieDetail?imdbId=tt0468569&language=en-US", null,
             (Op) () -> Dvmovie.getDetail("tt0468569", null, all)},
            {"basics", "POST", "/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false",
             idsBody, (Op) () -> Dvmovie.getBasics(ids)},
            {"details", "POST", "/api/AAA/GetMovieDetails?read=true&getKeys=false", idsBody,
             (Op) () -> Dvmovie.getDetails(ids, all)},
            {"translations", "POST",
             "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=de&part2=DE", idsBody,
             (Op) () -> Dvmovie.getTranslations(ids, "de", "DE")},
        };
        Backend http = new HttpUrlConnectionBackend();
        for (Object[] c : cases) {
            String label = (String) c[0];
            Op op = (Op) c[4];
            Dvmovie.useCanned(CANNED.getPath());
            Object expected = op.run();
            Dvmovie.cacheClear();

            Dvmovie.setBackend(http);
            Dvmovie.setHost(base);
            seen.clear();
            assertEquals(expected, op.run(), label);
            assertEquals(1, seen.size(), label + ": requests");
            Seen s = seen.get(0);
            assertEquals(c[1], s.method, label);
            assertEquals(c[2], s.uri, label);
            if (c[3] != null) {
                assertEquals(c[3], text(s.body), label + ": body");
                assertEquals("text/plain", s.contentType, label + ": content type");
            }
            assertEquals(HttpUrlConnectionBackend.DEFAULT_USER_AGENT, s.userAgent, label);
            assertEquals("gzip", s.acceptEncoding, label);
            Dvmovie.cacheClear();
        }
    }

    @Test
    void headersOfTheFinalAnswerReachTheLibrary() throws Exception {
        route = (x, body) -> {
            if (x.getRequestURI().getPath().startsWith("/hop/")) {
                x.getResponseHeaders().add("X-Hop", "yes");
                x.getResponseHeaders().add("Location", x.getRequestURI().toString().substring(4));
                send(x, 302, new byte[0], false, false);
                return;
            }
            x.getResponseHeaders().add("Retry-After", "7");
            x.getResponseHeaders().add("X-Twice", "first");
            x.getResponseHeaders().add("X-Twice", "second");
            service(x, body);
        };
        Dvmovie.setBackend(new HttpUrlConnectionBackend());
        Dvmovie.setHost(base + "/hop");
        Dvmovie.getBasic("tt0111161", null);
        assertEquals("7", Dvmovie.lastResponseHeader("retry-after"));
        assertEquals("first", Dvmovie.lastResponseHeader("X-Twice"));
        assertEquals("application/json", Dvmovie.lastResponseHeader("Content-Type"));
        assertNull(Dvmovie.lastResponseHeader("X-Hop"), "the redirect's headers stay out");

        String url = base + "/api/AAA/GetMovieBasic?imdbId=tt0111161";
        Response r = new HttpUrlConnectionBackend().get(url);
        List<String> twice = new ArrayList<>();
        for (Header h : r.headers()) {
            assertTrue(h.name() != null && !h.name().isEmpty(), "no status line among the headers");
            if (h.name().equalsIgnoreCase("X-Twice")) twice.add(h.value());
        }
        assertEquals(Arrays.asList("first", "second"), twice);
    }

    @Test
    void statusesOutsideSuccessAreAnswersWithTheirBodies() throws Exception {
        route = (x, body) -> {
            // The status is the first step of the path.
            int status = Integer.parseInt(x.getRequestURI().getPath().split("/")[1]);
            boolean empty = status == 500 || status == 204;
            send(x, status, empty ? new byte[0] : utf8("status " + status), false, false);
        };
        HttpUrlConnectionBackend backend = new HttpUrlConnectionBackend();
        int[] statuses = {404, 500, 503, 204, 302};
        for (int status : statuses) {
            Response r = backend.get(base + "/" + status);
            assertEquals(status, r.status());
            if (status == 500 || status == 204) assertNull(r.body(), "no body bytes, no body");
            else assertEquals("status " + status, text(r.body()));
        }
        Dvmovie.setBackend(backend);
        Dvmovie.setHost(base + "/404");
        DvmovieException e = fails(() -> Dvmovie.getBasic("tt0111161", null));
        assertEquals(ResultCode.HTTP, e.code());
        assertEquals(404, e.httpStatus());
        assertEquals(404, Dvmovie.lastHttpStatus());
    }

    // ---- gzip and the body cap --------------------------------------------------

    @Test
    void gzipAnswersAreDecoded() throws Exception {
        route = (x, body) -> {
            x.getResponseHeaders().add("Content-Encoding", "gzip");
            x.getResponseHeaders().add("Content-Type", "application/json");
            byte[] plain = Files.readAllBytes(new File(CANNED, "basics-batch.json").toPath());
            send(x, 200, plain, true, false);
        };
        Dvmovie.setBackend(new HttpUrlConnectionBackend());
        Dvmovie.setHost(base);
        List<BasicRecord> got = Dvmovie.getBasics(Arrays.asList("tt0111161", "tt0068646"));
        Dvmovie.useCanned(CANNED.getPath());
        assertEquals(Dvmovie.getBasics(Arrays.asList("tt0111161", "tt0068646")), got);
    }

    @Test
    void aBodyPastTheCapIsATransportFailure() throws Exception {
        // A body of `size` bytes: with its length, chunked, or gzip (a few
        // hundred bytes on the wire, which must not pass the cap unpacked).
        Object[][] cases = {
            // size, cap, gzip, chunked, passes
            {1000, 1000L, false, false, true},
            {1001, 1000L, false, false, false},
            {1000, 1000L, false, true, true},
            {1001, 1000L, false, true, false},
            {1000, 1000L, true, false, true},
            {1001, 1000L, true, false, false},
            {200_000, 1_000_000L, false, true, true},
            {200_000, 1_000_000L, true, false, true},
            {2_000_000, 1_000_000L, true, false, false},
        };
        for (Object[] c : cases) {
            int size = (Integer) c[0];
            long cap = (Long) c[1];
            boolean gzip = (Boolean) c[2];
            boolean chunked = (Boolean) c[3];
            String label = size + " bytes, cap " + cap + (gzip ? ", gzip" : "")
                           + (chunked ? ", chunked" : "");
            byte[] plain = new byte[size];
            for (int i = 0; i < size; ++i) plain[i] = (byte) ('a' + i % 26);
            route = (x, body) -> {
                if (gzip) x.getResponseHeaders().add("Content-Encoding", "gzip");
                send(x, 200, plain, gzip, chunked);
            };
            HttpUrlConnectionBackend backend =
                HttpUrlConnectionBackend.builder().maxBodyBytes(cap).build();
            if ((Boolean) c[4]) {
                assertArrayEquals(plain, backend.get(base + "/body").body(), label);
            } else {
                IOException e =
                    assertThrows(IOException.class, () -> backend.get(base + "/body"), label);
                assertEquals("response too large (more than " + cap + " bytes)", e.getMessage(),
                             label);
            }
        }
        route = (x, body) -> send(x, 200, new byte[101], false, false);
        Dvmovie.setBackend(HttpUrlConnectionBackend.builder().maxBodyBytes(100).build());
        Dvmovie.setHost(base);
        DvmovieException e = fails(() -> Dvmovie.getBasic("tt0111161", null));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: response too large (more than 100 bytes)", Dvmovie.lastError());
    }

    // ---- redirects ----------------------------------------------------------------

    @Test
    void redirectsAreFollowedFiveTimesAndNoMore() throws Exception {
        // /hop/N/rest answers with a redirect to /hop/N-1/rest, and /hop/0/rest as /rest would.
        route = (x, body) -> {
            String uri = x.getRequestURI().toString();
            int slash = uri.indexOf('/', 5);
            int n = Integer.parseInt(uri.substring(5, slash));
            if (n == 0) {
                service(x, body, uri.substring(slash));
                return;
            }
            x.getResponseHeaders().add("Location", "/hop/" + (n - 1) + uri.substring(slash));
            send(x, 302, new byte[0], false, false);
        };
        Dvmovie.setBackend(new HttpUrlConnectionBackend());
        Dvmovie.setHost(base + "/hop/5");
        Dvmovie.getBasic("tt0111161", null);
        assertEquals(6, seen.size());

        seen.clear();
        Dvmovie.cacheClear();
        Dvmovie.setHost(base + "/hop/6");
        DvmovieException e = fails(() -> Dvmovie.getBasic("tt0111161", null));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: too many redirects (more than 5)", Dvmovie.lastError());
        assertEquals(6, seen.size(), "the sixth redirect is not followed");
    }

    @Test
    void aRedirectKeepsOrDropsThePostAsItsStatusSays() throws Exception {
        route = (x, body) -> {
            String path = x.getRequestURI().getPath();
            if (path.equals("/echo")) {
                String ct = x.getRequestHeaders().getFirst("Content-Type");
                String echo = x.getRequestMethod() + " " + ct + " " + text(body);
                send(x, 200, utf8(echo), false, false);
                return;
            }
            if (!path.equals("/nowhere")) x.getResponseHeaders().add("Location", base + "/echo");
            send(x, Integer.parseInt(x.getRequestURI().getQuery()), new byte[0], false, false);
        };
        String[][] cases = {
            // status, what /echo receives
            {"301", "GET null "},
            {"302", "GET null "},
            {"303", "GET null "},
            {"307", "POST text/plain tt1,tt2"},
            {"308", "POST text/plain tt1,tt2"},
        };
        HttpUrlConnectionBackend backend = new HttpUrlConnectionBackend();
        byte[] ids = utf8("tt1,tt2");
        for (String[] c : cases) {
            Response r = backend.post(base + "/moved?" + c[0], ids, "text/plain");
            assertEquals(200, r.status(), c[0]);
            assertEquals(c[1], text(r.body()), c[0]);
        }
        assertEquals(302, backend.get(base + "/nowhere?302").status(),
                     "no Location: the redirect is the answer");
    }

    @Test
    void redirectsStayOnHttpOrHttpsAndNeverLeaveHttps() throws Exception {
        String[][] cases = {
            // from, Location, where it leads (null: refused)
            {"https://a.example/x/y", "https://b.example/z", "https://b.example/z"},
            {"https://a.example/x/y", "/z", "https://a.example/z"},
            {"https://a.example/x/y", "z", "https://a.example/x/z"},
            {"https://a.example/x/y", "//b.example/z", "https://b.example/z"},
            {"https://a.example/x/y", "http://b.example/z", null},
            {"https://a.example/x/y", "HTTP://b.example/z", null},
            {"https://a.example/x/y", "//b.example:80/z", "https://b.example:80/z"},
            {"http://a.example/x", "https://b.example/z", "https://b.example/z"},
            {"http://a.example/x", "http://b.example/z", "http://b.example/z"},
            {"http://a.example/x", "file:/etc/passwd", null},
            {"http://a.example/x", "ftp://b.example/z", null},
            {"http://a.example/x", "nosuch://b.example/z", null},
        };
        for (String[] c : cases) {
            URL from = new URL(c[0]);
            if (c[2] != null) {
                assertEquals(c[2], HttpUrlConnectionBackend.redirectTarget(from, c[1]).toString(),
                             c[1]);
            } else {
                assertThrows(IOException.class,
                             () -> HttpUrlConnectionBackend.redirectTarget(from, c[1]), c[1]);
            }
        }
        URL secure = new URL("https://a.example/");
        IOException e = assertThrows(IOException.class,
            () -> HttpUrlConnectionBackend.redirectTarget(secure, "http://a.example/"));
        assertEquals("redirect from https to http refused", e.getMessage());
    }

    // ---- time-outs and refusals -----------------------------------------------------

    @Test
    void aServerThatDoesNotAnswerTimesOut() throws Exception {
        CountDownLatch release = new CountDownLatch(1);
        route = (x, body) -> {
            try {
                release.await(20, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            send(x, 200, utf8("too late"), false, false);
        };
        try {
            // Less than a millisecond must not round down to 0, which waits for ever.
            Object[][] timeouts = {{200L, TimeUnit.MILLISECONDS}, {500L, TimeUnit.MICROSECONDS}};
            for (Object[] t : timeouts) {
                HttpUrlConnectionBackend backend = HttpUrlConnectionBackend.builder()
                    .readTimeout((Long) t[0], (TimeUnit) t[1]).build();
                assertThrows(SocketTimeoutException.class, () -> backend.get(base + "/slow"),
                             t[0] + " " + t[1]);
            }
            Dvmovie.setBackend(
                HttpUrlConnectionBackend.builder().readTimeout(200, TimeUnit.MILLISECONDS).build());
            Dvmovie.setHost(base);
            DvmovieException e = fails(() -> Dvmovie.getDetails(Arrays.asList("tt0111161"), null));
            assertEquals(ResultCode.TRANSPORT, e.code());
            assertTrue(lastErrorSays("timed out"), Dvmovie.lastError());
        } finally {
            release.countDown();
        }
    }

    @Test
    void aRefusedConnectionIsATransportFailure() throws Exception {
        int port;
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            port = s.getLocalPort();
        }
        String closed = "http://127.0.0.1:" + port;
        HttpUrlConnectionBackend backend = new HttpUrlConnectionBackend();
        assertThrows(ConnectException.class, () -> backend.get(closed + "/x"));
        assertThrows(ConnectException.class,
                     () -> backend.post(closed + "/x", new byte[1], "text/plain"));
        Dvmovie.setBackend(backend);
        Dvmovie.setHost(closed);
        DvmovieException e = fails(() -> Dvmovie.isMovie("tt0111161"));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertTrue(Dvmovie.lastError().startsWith("transport: "), Dvmovie.lastError());
        assertTrue(lastErrorSays("refused"), Dvmovie.lastError());
    }

    // ---- the total time-out and interrupts -----------------------------------------

    @Test
    void aBodyThatTakesTooLongInAllFailsThoughEachWaitIsShort() throws Exception {
        route = this::slow;
        // A byte every 100 ms passes a read time-out of 1 s however long it takes.
        HttpUrlConnectionBackend unbounded = HttpUrlConnectionBackend.builder()
            .readTimeout(1, TimeUnit.SECONDS).totalTimeout(0, TimeUnit.SECONDS).build();
        byte[] body = unbounded.get(base + "/drip/15").body();
        assertArrayEquals(dripped(15), body, "1.5 s of 100 ms waits");

        Object[][] cases = {
            // where, the read time-out in seconds
            {"/drip/60", 1},
            {"/drip/60/chunked", 1},
            {"/drip/60/gzip", 1},
            // Headers and 3 of 100 bytes, then nothing: on the JDK a read stalled
            // in a body cannot be cut from outside, and only a read time-out
            // shortened to the time left ends it in time.
            {"/stall", 30},
        };
        for (Object[] c : cases) {
            Dvmovie.setBackend(HttpUrlConnectionBackend.builder()
                .readTimeout((Integer) c[1], TimeUnit.SECONDS)
                .totalTimeout(1, TimeUnit.SECONDS).build());
            Dvmovie.setHost(base + c[0]);
            failsAtTheDeadline(() -> Dvmovie.isMovie("tt0111161"), (String) c[0]);
        }
    }

    @Test
    void headersThatTakeTooLongInAllFailToo() throws Exception {
        // HttpServer sends its headers at once; a bare socket sends these a
        // line every 300 ms.
        try (ServerSocket few = rawServer(300, slowHead(4));
             ServerSocket many = rawServer(300, slowHead(20))) {
            HttpUrlConnectionBackend unbounded = HttpUrlConnectionBackend.builder()
                .readTimeout(1, TimeUnit.SECONDS).totalTimeout(0, TimeUnit.SECONDS).build();
            Response r = unbounded.get(address(few) + "/x");
            assertEquals("true", text(r.body()), "1.5 s of 300 ms waits");
            assertEquals("2", Header.find(r.headers(), "X-Slow-2"));

            Dvmovie.setBackend(HttpUrlConnectionBackend.builder()
                .readTimeout(1, TimeUnit.SECONDS).totalTimeout(1, TimeUnit.SECONDS).build());
            Dvmovie.setHost(address(many));
            failsAtTheDeadline(() -> Dvmovie.isMovie("tt0111161"), "6 s of headers");
        }
    }

    @Test
    void redirectsCountAgainstTheSameDeadline() throws Exception {
        // Each of 6 answers comes after 250 ms: 1.5 s in all.
        route = this::slow;
        Dvmovie.setBackend(HttpUrlConnectionBackend.builder()
            .readTimeout(1, TimeUnit.SECONDS).totalTimeout(10, TimeUnit.SECONDS).build());
        Dvmovie.setHost(base + "/wait/5");
        Dvmovie.getBasic("tt0111161", null);
        assertEquals(6, seen.size());

        seen.clear();
        Dvmovie.cacheClear();
        Dvmovie.setBackend(HttpUrlConnectionBackend.builder()
            .readTimeout(1, TimeUnit.SECONDS).totalTimeout(1, TimeUnit.SECONDS).build());
        failsAtTheDeadline(() -> Dvmovie.getBasic("tt0111161", null), "6 hops of 250 ms");
        assertTrue(seen.size() < 6, seen.size() + " requests");
    }

    @Test
    void anInterruptEndsTheRequestAndStays() throws Exception {
        route = this::slow;
        // No total time-out: only the interrupt ends these early.
        Dvmovie.setBackend(HttpUrlConnectionBackend.builder()
            .readTimeout(1, TimeUnit.SECONDS).totalTimeout(0, TimeUnit.SECONDS).build());
        String[] hosts = {
            base + "/drip/60",  // 6 s of body
            base + "/wait/5",   // the interrupt comes during the second hop
        };
        Thread me = Thread.currentThread();
        for (String host : hosts) {
            seen.clear();
            Dvmovie.setHost(host);
            Future<?> interrupter = pool.submit(() -> {
                Thread.sleep(400);
                me.interrupt();
                return null;
            });
            long start = System.nanoTime();
            try {
                DvmovieInterruptedException e = assertThrows(DvmovieInterruptedException.class,
                    () -> Dvmovie.getBasic("tt0111161", null), host);
                long ms = (System.nanoTime() - start) / 1_000_000;
                assertTrue(Thread.currentThread().isInterrupted(), host + ": interrupt kept");
                assertTrue(e.getCause() instanceof InterruptedIOException
                           && !(e.getCause() instanceof SocketTimeoutException), host);
                assertEquals("interrupted", e.getCause().getMessage(), host);
                assertEquals("transport: interrupted", Dvmovie.lastError(), host);
                assertTrue(ms < 5000, host + ": " + ms + " ms");
                assertTrue(seen.size() < 6, host + ": " + seen.size() + " requests");
            } finally {
                // The interrupt may come back here before the interrupter's
                // task counts as done: waiting for it is interrupted then.
                for (boolean done = false; !done; ) {
                    try {
                        interrupter.get();
                        done = true;
                    } catch (InterruptedException again) {
                        // ours: the wait goes on
                    }
                }
                Thread.interrupted();
            }
        }
    }

    @Test
    void headerTextsAreUtf8WhenTheirBytesAreUtf8() throws Exception {
        String film = "\u00dcn\u00efc\u00f6d\u00e9 \ud83c\udfac";
        String[][] cases = {
            // name and value as sent (one char a byte), what the library keeps of the value
            {"X-Title", latin1(film), film},
            // Not UTF-8: kept as the bytes read one by one.
            {"X-Latin", "caf\u00e9", "caf\u00e9"},
            {"X-Lead-Alone", "\u00c3(", "\u00c3("},
            {"X-Cut-Short", "\u00f0\u009f\u008e", "\u00f0\u009f\u008e"},
            {"X-Surrogate", "\u00ed\u00a0\u0080", "\u00ed\u00a0\u0080"},
            {"X-Overlong", "\u00c0\u00af", "\u00c0\u00af"},
            // A name in UTF-8.
            {latin1("X-\u00d1ame"), "1", "1"},
        };
        StringBuilder head = new StringBuilder(
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n");
        for (String[] c : cases) head.append(c[0]).append(": ").append(c[1]).append("\r\n");
        head.append("\r\ntrue");
        try (ServerSocket raw = rawServer(0, head.toString())) {
            Dvmovie.setBackend(new HttpUrlConnectionBackend());
            Dvmovie.setHost(address(raw));
            assertTrue(Dvmovie.isMovie("tt0111161"));
        }
        for (String[] c : cases) {
            String name = new String(c[0].getBytes(StandardCharsets.ISO_8859_1),
                                     StandardCharsets.UTF_8);
            assertEquals(c[2], Dvmovie.lastResponseHeader(name), name);
        }
    }

    // ---- settings and the header list on their own ---------------------------------

    @Test
    void theBuilderRefusesWhatCannotWork() {
        HttpUrlConnectionBackend.Builder b = HttpUrlConnectionBackend.builder();
        Runnable[] bad = {
            () -> b.connectTimeout(-1, TimeUnit.SECONDS),
            () -> b.readTimeout(Integer.MAX_VALUE + 1L, TimeUnit.MILLISECONDS),
            () -> b.readTimeout(30, TimeUnit.DAYS),
            () -> b.totalTimeout(-1, TimeUnit.MILLISECONDS),
            () -> b.totalTimeout(30, TimeUnit.DAYS),
            () -> b.maxBodyBytes(0),
            () -> b.maxBodyBytes(HttpUrlConnectionBackend.MAX_BODY_BYTES_LIMIT + 1),
            () -> b.userAgent("agent\r\nX-Injected: 1"),
        };
        for (int i = 0; i < bad.length; ++i) {
            assertThrows(IllegalArgumentException.class, bad[i]::run, "case " + i);
        }
    }

    @Test
    void theUserAgentNamesThisVersionUnlessTheApplicationNamesItself() throws Exception {
        HttpUrlConnectionBackend.builder().userAgent("app/2.1 (dvmovie)").build()
            .get(base + "/api/AAA/IsMovie?imdbId=tt1");
        assertEquals("app/2.1 (dvmovie)", seen.get(0).userAgent);
        // The version is written out in the Java source: a release that bumps
        // the header's must bump it too.
        File header = new File(CANNED.getParentFile(), "include/dvmovie.h");
        String version = null;
        for (String line : Files.readAllLines(header.toPath(), StandardCharsets.UTF_8)) {
            if (line.startsWith("#define DVMOVIE_VERSION_STRING "))
                version = line.substring(line.indexOf('"') + 1, line.lastIndexOf('"'));
        }
        assertEquals("dvmovie-java/" + version, HttpUrlConnectionBackend.DEFAULT_USER_AGENT);
    }

    @Test
    void theHeaderListLeavesOutTheStatusLineAndAndroidsOwnLines() throws IOException {
        // What the platforms report: the status line under a null name first,
        // and on Android bookkeeping lines the server never sent.
        final String[][] fields = {
            {null, "HTTP/1.1 200 OK"},
            {"Content-Type", "application/json"},
            {"X-Android-Sent-Millis", "1"},
            {"Set-Cookie", "a=1"},
            {"x-android-received-millis", "2"},
            {"Set-Cookie", "b=2"},
            {"X-Empty", ""},
        };
        URLConnection c = new URLConnection(new URL("http://127.0.0.1/")) {
            @Override
            public void connect() {
            }

            @Override
            public String getHeaderFieldKey(int i) {
                return i < fields.length ? fields[i][0] : null;
            }

            @Override
            public String getHeaderField(int i) {
                return i < fields.length ? fields[i][1] : null;
            }
        };
        List<String> got = new ArrayList<>();
        for (Header h : HttpUrlConnectionBackend.headers(c)) got.add(h.name() + ": " + h.value());
        assertEquals(Arrays.asList("Content-Type: application/json", "Set-Cookie: a=1",
                                   "Set-Cookie: b=2", "X-Empty: "),
                     got);
    }

    // ---- the fake service and helpers --------------------------------------------

    interface Op {
        Object run();
    }

    private void service(HttpExchange x, byte[] body) throws IOException {
        service(x, body, x.getRequestURI().toString());
    }

    // Answers as the canned backend does, from the same files.
    private static void service(HttpExchange x, byte[] body, String uri) throws IOException {
        String path = uri.contains("?") ? uri.substring(0, uri.indexOf('?')) : uri;
        String id = query(uri, "imdbId");
        x.getResponseHeaders().add("Content-Type", "application/json");
        switch (path) {
            case "/api/AAA/IsMovie":
                send(x, 200, utf8("tt9999999".equals(id) ? "false" : "true"), false, false);
                return;
            case "/api/AAA/GetMovieBasic":
                sendFile(x, "basic-" + id + ".json");
                return;
            case "/api/AAA/GetMovieDetail":
                sendFile(x, "detail-" + id + ".json");
                return;
            case "/api/AAA/GetMovieBasics":
                sendFile(x, "basics-batch.json");
                return;
            case "/api/AAA/GetMovieTranslations":
                sendFile(x, "translations-batch.json");
                return;
            case "/api/AAA/GetMovieDetails": {
                StringBuilder out = new StringBuilder("[");
                for (String each : text(body).split(",")) {
                    File f = new File(CANNED, "detail-" + each.trim() + ".json");
                    if (!f.isFile()) continue;
                    if (out.length() > 1) out.append(',');
                    out.append(text(Files.readAllBytes(f.toPath())));
                }
                send(x, 200, utf8(out.append(']').toString()), false, false);
                return;
            }
            default:
                send(x, 404, utf8("no such endpoint"), false, false);
        }
    }

    // Slow answers, the way chosen by the path:
    //   /drip/N[/chunked|/gzip]/...  N body bytes, one every 100 ms
    //   /stall/...                   3 of 100 body bytes, then nothing
    //   /wait/N/...                  after 250 ms a redirect to /wait/N-1/...;
    //                                /wait/0/rest answers as /rest would
    private void slow(HttpExchange x, byte[] body) throws IOException {
        String uri = x.getRequestURI().toString();
        String[] step = uri.split("/");
        try {
            switch (step[1]) {
                case "drip": {
                    String framing = step.length > 3 ? step[3] : "";
                    byte[] wire = dripped(Integer.parseInt(step[2]));
                    if (framing.equals("gzip")) {
                        ByteArrayOutputStream packed = new ByteArrayOutputStream();
                        try (GZIPOutputStream z = new GZIPOutputStream(packed)) {
                            z.write(wire);
                        }
                        wire = packed.toByteArray();
                        x.getResponseHeaders().add("Content-Encoding", "gzip");
                    }
                    x.sendResponseHeaders(200, framing.equals("chunked") ? 0 : wire.length);
                    OutputStream out = x.getResponseBody();
                    for (byte b : wire) {
                        out.write(b);
                        out.flush();
                        Thread.sleep(100);
                    }
                    out.close();
                    return;
                }
                case "stall": {
                    x.sendResponseHeaders(200, 100);
                    OutputStream out = x.getResponseBody();
                    out.write(utf8("abc"));
                    out.flush();
                    Thread.sleep(20_000);
                    return;
                }
                case "wait": {
                    Thread.sleep(250);
                    int n = Integer.parseInt(step[2]);
                    String rest = uri.substring(("/wait/" + n).length());
                    if (n == 0) {
                        service(x, body, rest);
                        return;
                    }
                    x.getResponseHeaders().add("Location", "/wait/" + (n - 1) + rest);
                    send(x, 302, new byte[0], false, false);
                    return;
                }
                default:
                    send(x, 404, utf8("no such way"), false, false);
            }
        } catch (InterruptedException e) {
            // The server is stopping.
            Thread.currentThread().interrupt();
        }
    }

    private static byte[] dripped(int size) {
        byte[] b = new byte[size];
        for (int i = 0; i < size; ++i) b[i] = (byte) ('a' + i % 26);
        return b;
    }

    // The fetch fails as a total time-out of 1 s says: not before it, and
    // well before anything else would have ended it.
    private static void failsAtTheDeadline(Executable fetch, String label) {
        long start = System.nanoTime();
        DvmovieException e = fails(fetch);
        long ms = (System.nanoTime() - start) / 1_000_000;
        assertEquals(ResultCode.TRANSPORT, e.code(), label);
        assertFalse(e instanceof DvmovieInterruptedException, label);
        assertEquals("transport: request took longer than 1000 ms (the total time-out)",
                     Dvmovie.lastError(), label);
        assertTrue(e.getCause() instanceof SocketTimeoutException, label);
        assertTrue(ms >= 1000 && ms < 5000, label + ": " + ms + " ms");
    }

    // A status line, `lines` headers and a body of "true", as the pieces a
    // raw server sends apart.
    private static String[] slowHead(int lines) {
        List<String> pieces = new ArrayList<>();
        pieces.add("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n");
        for (int i = 0; i < lines; ++i) pieces.add("X-Slow-" + i + ": " + i + "\r\n");
        pieces.add("\r\ntrue");
        return pieces.toArray(new String[0]);
    }

    // A server on a bare socket, for what HttpServer would not send as it
    // is: to each request in turn it sends `pieces`, one char a byte,
    // `gapMillis` apart, then closes the connection.
    private ServerSocket rawServer(int gapMillis, String... pieces) throws IOException {
        ServerSocket server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
        pool.execute(() -> {
            while (!server.isClosed()) {
                try (Socket s = server.accept()) {
                    skipHead(s.getInputStream());
                    OutputStream out = s.getOutputStream();
                    for (int i = 0; i < pieces.length; ++i) {
                        if (i > 0 && gapMillis > 0) Thread.sleep(gapMillis);
                        out.write(pieces[i].getBytes(StandardCharsets.ISO_8859_1));
                        out.flush();
                    }
                } catch (IOException e) {
                    // The client went away, or the test closed the server.
                } catch (InterruptedException e) {
                    return;
                }
            }
        });
        return server;
    }

    // Reads a request's head, up to the empty line that ends it.
    private static void skipHead(InputStream in) throws IOException {
        int last = 0;
        for (int b; (b = in.read()) >= 0;) {
            if (b == '\r') continue;
            if (b == '\n' && last == '\n') return;
            last = b;
        }
    }

    private static String address(ServerSocket s) {
        return "http://127.0.0.1:" + s.getLocalPort();
    }

    // The UTF-8 bytes of `s`, one char each, as the platform reads them.
    private static String latin1(String s) {
        return new String(utf8(s), StandardCharsets.ISO_8859_1);
    }

    private static String query(String uri, String name) {
        int q = uri.indexOf('?');
        if (q < 0) return null;
        for (String pair : uri.substring(q + 1).split("&")) {
            if (pair.startsWith(name + "=")) return pair.substring(name.length() + 1);
        }
        return null;
    }

    private static void sendFile(HttpExchange x, String name) throws IOException {
        File f = new File(CANNED, name);
        if (!f.isFile()) {
            send(x, 404, utf8("not found"), false, false);
            return;
        }
        send(x, 200, Files.readAllBytes(f.toPath()), false, false);
    }

    private static void send(HttpExchange x, int status, byte[] body, boolean gzip, boolean chunked)
        throws IOException {
        byte[] wire = body;
        if (gzip) {
            ByteArrayOutputStream packed = new ByteArrayOutputStream();
            try (GZIPOutputStream z = new GZIPOutputStream(packed)) {
                z.write(body);
            }
            wire = packed.toByteArray();
        }
        // HttpServer's lengths: -1 for no body, 0 for chunked.
        boolean empty = wire.length == 0 && !chunked;
        x.sendResponseHeaders(status, empty ? -1 : chunked ? 0 : wire.length);
        if (empty) return;
        try (OutputStream out = x.getResponseBody()) {
            out.write(wire);
        }
    }

    private static byte[] utf8(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    private static String text(byte[] b) {
        return new String(b, StandardCharsets.UTF_8);
    }

    private static DvmovieException fails(Executable fetch) {
        return assertThrows(DvmovieException.class, fetch);
    }

    private static boolean lastErrorSays(String words) {
        return Dvmovie.lastError().toLowerCase(Locale.ROOT).contains(words);
    }

    private static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buf = new byte[8192];
        for (int r; (r = in.read(buf)) > 0;) out.write(buf, 0, r);
        return out.toByteArray();
    }

    // The bundled canned/ directory: named by the build, else found above the
    // working directory (a build tree inside the source tree).
    private static File cannedDirectory() {
        String named = System.getProperty("dvmovie.test.canned");
        if (named != null) return new File(named);
        File d = new File(System.getProperty("user.dir")).getAbsoluteFile();
        for (; d != null; d = d.getParentFile()) {
            File c = new File(d, "canned");
            if (new File(c, "basics-batch.json").isFile()) return c;
        }
        fail("no canned/ directory found: set -Ddvmovie.test.canned");
        return null;
    }
}
