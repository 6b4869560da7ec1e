package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.ref.WeakReference;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.OptionalLong;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The answer store and the request policy as layers over the binding's
 * backends: each alone over Java backends of both kinds (one request at a
 * time, and several through send), stacked in either order, over the canned,
 * stub, libcurl and HttpURLConnection backends, and what installing,
 * replacing and shutting down release. Time is a fake clock wherever a layer
 * reads one, so no test waits for a retry, a cool-down or an answer to age.
 */
class LayersTest {
    @TempDir
    Path tmp;

    private HttpServer server;

    @BeforeEach
    void reset() {
        Dvmovie.shutdown();
        Dvmovie.setHost(JavaBackendTest.HOST);
        Dvmovie.setBatchCeiling(0);
        Dvmovie.setParallel(0);
    }

    @AfterEach
    void restore() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        Dvmovie.setBatchCeiling(0);
        if (server != null) server.stop(0);
    }

    // MARK: helpers

    /** A clock of the test's: sleeping moves it on, and nothing else does unless told. */
    static final class FakeClock implements LayerClock {
        private final AtomicLong millis = new AtomicLong(5_000_000);
        private final AtomicLong slept = new AtomicLong();
        static final long EPOCH = 1_700_000_000L;

        @Override
        public long millis() {
            return millis.get();
        }

        @Override
        public void sleep(long ms) {
            slept.addAndGet(ms);
            millis.addAndGet(ms);
        }

        @Override
        public long epochSeconds() {
            return EPOCH + millis.get() / 1000;
        }

        void advanceSeconds(long s) {
            millis.addAndGet(s * 1000);
        }

        long slept() {
            return slept.get();
        }
    }

    interface Script {
        Response answer(Request r) throws Exception;
    }

    /** A Java backend asked one request at a time, counting them. */
    static class Counting implements Backend {
        private final Script script;
        final List<Request> seen = Collections.synchronizedList(new ArrayList<>());

        Counting(Script script) {
            this.script = script;
        }

        int count() {
            return seen.size();
        }

        Response answer(Request r) throws Exception {
            seen.add(r);
            return script.answer(r);
        }

        @Override
        public Response get(String url) throws Exception {
            return answer(new Request("GET", url, null, null, null));
        }

        @Override
        public Response post(String url, byte[] body, String contentType) throws Exception {
            return answer(new Request("POST", url, body, contentType, null));
        }
    }

    /** The same, handed a fetch's batches together, with the layers' header lines. */
    static final class CountingMany extends Counting {
        CountingMany(Script script) {
            super(script);
        }

        @Override
        public List<Outcome> send(List<Request> requests) {
            List<Outcome> out = new ArrayList<>();
            for (Request r : requests) {
                try {
                    out.add(Outcome.of(answer(r)));
                } catch (Throwable t) {
                    out.add(Outcome.failed(t));
                }
            }
            return out;
        }
    }

    static Stream<Named<Function<Script, Counting>>> kinds() {
        return Stream.of(Named.of("one at a time", Counting::new),
                         Named.of("through send", CountingMany::new));
    }

    static Response ok(String body, Header... headers) {
        return new Response(200, body.getBytes(StandardCharsets.UTF_8), Arrays.asList(headers));
    }

    static Response status(int status, Header... headers) {
        return new Response(status, "{}".getBytes(StandardCharsets.UTF_8), Arrays.asList(headers));
    }

    // The basic record of the id a GET asks for, or those of a POST's ids.
    static Response records(Request r) {
        if (r.isPost()) {
            return ok(ManyRequestsTest.records(new String(r.body(), StandardCharsets.UTF_8)));
        }
        return ok(JavaBackendTest.basic(r.url().replaceAll(".*imdbId=([^&]*).*", "$1")));
    }

    // Answers records until `failing` is set, then what `failure` gives.
    static Script recordsUntil(AtomicBoolean failing, Script failure) {
        return r -> failing.get() ? failure.answer(r) : records(r);
    }

    private String file(String name) {
        return tmp.resolve(name).toString();
    }

    private static void assumeStore() {
        assumeTrue(Dvmovie.storeAvailable(), "this build has no answer store");
    }

    private static String title(String id) {
        Dvmovie.cacheClear();  // the library's own cache stands in front of every layer
        return Dvmovie.getBasic(id).title();
    }

    private static DvmovieException failure(String id) {
        Dvmovie.cacheClear();
        return assertThrows(DvmovieException.class, () -> Dvmovie.getBasic(id));
    }

    // MARK: the store

    @ParameterizedTest
    @MethodSource("kinds")
    void aStoredAnswerIsHandedBackWithoutARequest(Function<Script, Counting> kind) {
        assumeStore();
        Counting b = kind.apply(LayersTest::records);
        Dvmovie.install(Layers.over(b).store(StoreOptions.at(file("a.db"))));
        assertEquals("Title tt1", title("tt1"));
        assertEquals(1, b.count());
        assertEquals("Title tt1", title("tt1"));
        assertEquals(1, b.count());
        assertEquals("0", Dvmovie.lastResponseHeader("Age"));
        assertFalse(Dvmovie.lastStaleSeconds().isPresent());

        // The answers outlive the layer: a new one over the same file, as
        // after a restart, has them.
        Counting again = kind.apply(LayersTest::records);
        Dvmovie.install(Layers.over(again).store(StoreOptions.at(file("a.db"))));
        assertEquals("Title tt1", title("tt1"));
        assertEquals("Title tt2", title("tt2"));
        assertEquals(1, again.count());
        assertTrue(again.seen.get(0).url().contains("imdbId=tt2"), again.seen.toString());
    }

    // A batch fetch's requests through the many-request store: those it holds
    // are answered in their places, the rest go down together.
    @Test
    void aBatchFetchSendsOnlyWhatTheStoreLacks() {
        assumeStore();
        Counting b = new CountingMany(LayersTest::records);
        Dvmovie.setBatchCeiling(2);
        Dvmovie.install(Layers.over(b).store(StoreOptions.at(file("batch.db"))));
        List<String> six = ManyRequestsTest.ids(6);
        assertEquals(6, Dvmovie.getBasics(six).size());
        assertEquals(3, b.count());
        List<BasicRecord> eight = Dvmovie.getBasics(ManyRequestsTest.ids(8));
        assertEquals(8, eight.size());
        for (int i = 0; i < 8; i++) assertEquals("tt" + (i + 1), eight.get(i).imdbId());
        assertEquals(4, b.count());
        assertEquals("tt7,tt8", new String(b.seen.get(3).body(), StandardCharsets.UTF_8));
    }

    static Stream<Arguments> failures() {
        List<Arguments> out = new ArrayList<>();
        Object[][] cases = {
            {Named.of("refused", (Script) r -> {
                throw new ConnectException("connection refused");
            }), ResultCode.TRANSPORT, "transport: connection refused"},
            {Named.of("503", (Script) r -> status(503)), ResultCode.HTTP, "HTTP 503"},
            {Named.of("429", (Script) r -> status(429, new Header("Retry-After", "60"))),
             ResultCode.HTTP, "HTTP 429"},
            {Named.of("500", (Script) r -> status(500)), ResultCode.HTTP, "HTTP 500"},
        };
        kinds().forEach(k -> {
            for (Object[] c : cases) out.add(Arguments.of(k, c[0], c[1], c[2]));
        });
        return out.stream();
    }

    @ParameterizedTest
    @MethodSource("failures")
    void aFailureIsAnsweredWithAStaleCopyWhileItIsNotTooOld(
            Function<Script, Counting> kind, Script failure, ResultCode code, String message) {
        assumeStore();
        FakeClock clock = new FakeClock();
        AtomicBoolean failing = new AtomicBoolean();
        Counting b = kind.apply(recordsUntil(failing, failure));
        Dvmovie.install(Layers.over(b).store(StoreOptions.at(file("stale.db")).clock(clock)
                .basicLifetimeSeconds(60).maxStaleSeconds(3600)));
        assertEquals("Title tt1", title("tt1"));

        clock.advanceSeconds(600);
        failing.set(true);
        assertEquals("Title tt1", title("tt1"));
        assertEquals(2, b.count(), "a stale answer is asked for again");
        assertEquals(OptionalLong.of(540), Dvmovie.lastStaleSeconds());
        assertEquals("540", Dvmovie.lastResponseHeader("X-Dvmovie-Stale"));
        assertEquals("600", Dvmovie.lastResponseHeader("Age"));
        assertEquals("110 - \"Response is Stale\"", Dvmovie.lastResponseHeader("Warning"));

        // Past the stale limit the failure is the fetch's.
        clock.advanceSeconds(3600);
        DvmovieException e = failure("tt1");
        assertEquals(code, e.code());
        assertEquals(message, e.errorText());
        assertNull(e.responseHeader("X-Dvmovie-Stale"));
        assertFalse(Dvmovie.lastStaleSeconds().isPresent());
        assertEquals(3, b.count());
    }

    @Test
    void offlineOnlyStoredAnswersComeBackAndTheRestFailWithTheStoresMessage() {
        assumeStore();
        FakeClock clock = new FakeClock();
        String path = file("offline.db");
        Counting online = new Counting(LayersTest::records);
        Dvmovie.install(Layers.over(online).store(StoreOptions.at(path).clock(clock)
                .basicLifetimeSeconds(60)));
        assertEquals("Title tt1", title("tt1"));

        Counting never = new Counting(LayersTest::records);
        StoreOptions offline = StoreOptions.at(path).clock(clock).basicLifetimeSeconds(60)
                .maxStaleSeconds(0).offline(true);
        Dvmovie.install(Layers.over(never).store(offline));
        assertEquals("Title tt1", title("tt1"));
        assertFalse(Dvmovie.lastStaleSeconds().isPresent(), "still fresh");
        // Offline, a stale answer comes back whatever the stale limit says,
        // marked.
        clock.advanceSeconds(100);
        assertEquals("Title tt1", title("tt1"));
        assertEquals(OptionalLong.of(40), Dvmovie.lastStaleSeconds());
        DvmovieException e = failure("tt2");
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: store: offline, the answer is not stored", e.errorText());
        assertEquals(0, never.count());

        // And with nothing stored at all.
        Dvmovie.install(Layers.over(never).store(StoreOptions.at(file("empty.db")).offline(true)));
        assertEquals("transport: store: offline, the answer is not stored",
                     failure("tt1").errorText());
        assertEquals(0, never.count());
    }

    static Stream<Arguments> notStores() {
        return Stream.of(
            Arguments.of("text", "is not a dvmovie store"),
            Arguments.of("a directory", "cannot open"),
            Arguments.of("in a missing directory", "cannot open"),
            Arguments.of("a damaged store", "is damaged"));
    }

    // What each file is, made for the test; its path.
    private String make(String what) throws IOException {
        switch (what) {
            case "text": {
                Path p = tmp.resolve("notes.db");
                byte[] text = new byte[8192];
                Arrays.fill(text, (byte) 'x');
                Files.write(p, text);
                return p.toString();
            }
            case "a directory":
                return Files.createDirectory(tmp.resolve("dir.db")).toString();
            case "in a missing directory":
                return tmp.resolve("missing").resolve("a.db").toString();
            default: {
                // A store with answers in it, its pages after the first
                // overwritten.
                String path = file("damaged.db");
                Dvmovie.install(Layers.over(new Counting(LayersTest::records))
                        .store(StoreOptions.at(path)));
                Dvmovie.getBasics(ManyRequestsTest.ids(50));
                Dvmovie.shutdown();
                Files.deleteIfExists(Paths.get(path + "-wal"));
                Files.deleteIfExists(Paths.get(path + "-shm"));
                byte[] bytes = Files.readAllBytes(Paths.get(path));
                assertTrue(bytes.length > 8192, "a store of more than two pages");
                for (int i = 4096; i < bytes.length; i++) bytes[i] = (byte) (i * 31);
                Files.write(Paths.get(path), bytes);
                return path;
            }
        }
    }

    @ParameterizedTest
    @MethodSource("notStores")
    void aFileThatCannotBeAStoreIsRefusedAtInstall(String what, String says) throws IOException {
        assumeStore();
        String path = make(what);
        Counting before = new Counting(LayersTest::records);
        Dvmovie.setBackend(before);
        Counting unused = new Counting(LayersTest::records);
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> Dvmovie.install(Layers.over(unused).store(StoreOptions.at(path))
                                              .policy(PolicyOptions.defaults().retries(1))));
        String m = e.getMessage();
        assertTrue(m.startsWith("dvmovie: store: ") && m.contains("'" + path + "'")
                   && m.contains(says), m);
        // The backend before stays.
        assertEquals("Title tt1", title("tt1"));
        assertEquals(1, before.count());
        assertEquals(0, unused.count());
    }

    // MARK: the policy

    static Stream<Arguments> retries() {
        List<Arguments> out = new ArrayList<>();
        Named<Script> unavailable =
                Named.of("503", r -> status(503, new Header("Retry-After", "0")));
        Named<Script> refused = Named.of("refused", r -> {
            throw new ConnectException("connection refused");
        });
        kinds().forEach(k -> {
            // failure, retries, attempts, whether it then succeeds
            out.add(Arguments.of(k, unavailable, 3, 3, true));
            out.add(Arguments.of(k, refused, 3, 3, true));
            out.add(Arguments.of(k, unavailable, 1, 2, false));
            out.add(Arguments.of(k, unavailable, 0, 1, false));
        });
        return out.stream();
    }

    // Two failures, then records: on the real clock, with waits of a
    // millisecond or none.
    @ParameterizedTest
    @MethodSource("retries")
    void failuresAreRetriedUpToTheLimit(Function<Script, Counting> kind, Script failure,
                                        int retries, int attempts, boolean succeeds) {
        AtomicInteger calls = new AtomicInteger();
        Counting b = kind.apply(r -> calls.incrementAndGet() <= 2 ? failure.answer(r)
                                                                   : records(r));
        Dvmovie.install(Layers.over(b).policy(PolicyOptions.defaults().retries(retries, 1, 10)));
        if (succeeds) {
            assertEquals("Title tt1", title("tt1"));
            assertEquals(200, Dvmovie.lastHttpStatus());
        } else {
            DvmovieException e = failure("tt1");
            assertEquals("HTTP 503", e.errorText());
            assertEquals("0", e.responseHeader("Retry-After"));
        }
        assertEquals(attempts, b.count());
    }

    @Test
    void theBreakerOpensAfterConsecutiveFailuresAndAProbeClosesIt() {
        FakeClock clock = new FakeClock();
        AtomicBoolean failing = new AtomicBoolean(true);
        Counting b = new Counting(recordsUntil(failing, r -> status(503)));
        Dvmovie.install(Layers.over(b).policy(PolicyOptions.defaults().breaker(3, 60_000)
                                                      .clock(clock)));
        for (int i = 0; i < 3; i++) assertEquals("HTTP 503", failure("tt1").errorText());
        assertEquals(3, b.count());

        String open = "transport: circuit breaker open after 3 consecutive failures, the last"
                      + " HTTP 503: failing fast for another ";
        DvmovieException e = failure("tt1");
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals(open + "60.000 s", e.errorText());
        clock.advanceSeconds(45);
        assertEquals(open + "15.000 s", failure("tt2").errorText());
        assertEquals(3, b.count(), "nothing reaches the backend while it is open");

        clock.advanceSeconds(15);
        failing.set(false);
        assertEquals("Title tt1", title("tt1"));
        assertEquals("Title tt2", title("tt2"));
        assertEquals(5, b.count());
    }

    @Test
    void aRefusalOpensTheBreakerAtOnce() {
        FakeClock clock = new FakeClock();
        Counting b = new Counting(r -> status(401));
        Dvmovie.install(Layers.over(b).policy(PolicyOptions.defaults().breaker(5, 10_000)
                                                      .clock(clock)));
        assertEquals("HTTP 401", failure("tt1").errorText());
        assertEquals("transport: circuit breaker open after HTTP 401: failing fast for another"
                     + " 10.000 s", failure("tt1").errorText());
        assertEquals(1, b.count());
    }

    @Test
    void theDeadlineBoundsRetriesAndTheWaitForAToken() {
        FakeClock clock = new FakeClock();
        Counting b = new Counting(r -> status(503, new Header("Retry-After", "1")));
        Dvmovie.install(Layers.over(b).policy(PolicyOptions.defaults().retries(5)
                                                      .deadlineMillis(1500).clock(clock)));
        assertEquals("HTTP 503", failure("tt1").errorText());
        // Each retry waits a second and up to 250 ms: the second would start
        // after the deadline.
        assertEquals(2, b.count());
        assertTrue(clock.slept() >= 1000 && clock.slept() <= 1250, "slept " + clock.slept());

        // One token a second: the second fetch's would come after its deadline.
        Counting t = new Counting(LayersTest::records);
        Dvmovie.install(Layers.over(t).policy(PolicyOptions.defaults().rate(1, 1)
                                                      .deadlineMillis(500).clock(clock)));
        assertEquals("Title tt1", title("tt1"));
        DvmovieException e = failure("tt2");
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: the request would start after the call's deadline of 500 ms",
                     e.errorText());
        assertEquals(1, t.count());
        clock.advanceSeconds(1);
        assertEquals("Title tt2", title("tt2"));
    }

    @Test
    void theThrottleMakesRequestsWaitForTheirTokens() {
        FakeClock clock = new FakeClock();
        Counting b = new CountingMany(LayersTest::records);
        Dvmovie.setBatchCeiling(1);
        Dvmovie.install(Layers.over(b).policy(PolicyOptions.defaults().rate(4, 2).clock(clock)));
        // Two go at once, the next three a quarter of a second apart.
        assertEquals(5, Dvmovie.getBasics(ManyRequestsTest.ids(5)).size());
        assertEquals(5, b.count());
        assertTrue(clock.slept() >= 700 && clock.slept() <= 800, "slept " + clock.slept());
    }

    // MARK: stacking

    // Records first, then 503s: the store over the policy stands in once the
    // retries are spent; the policy over the store never retries, since the
    // store's stale copy is no failure.
    @ParameterizedTest
    @MethodSource("kinds")
    void theOrderOfTheLayersIsTheOrderARequestMeetsThem(Function<Script, Counting> kind) {
        assumeStore();
        PolicyOptions retries = PolicyOptions.defaults().retries(2, 1, 10);
        AtomicBoolean failing = new AtomicBoolean();
        Script script = recordsUntil(failing, r -> status(503, new Header("Retry-After", "0")));
        StoreOptions stale = StoreOptions.at(file("order.db")).basicLifetimeSeconds(0);

        Counting outside = kind.apply(script);
        Dvmovie.install(Layers.over(outside).store(stale).policy(retries));
        assertEquals("Title tt1", title("tt1"));
        failing.set(true);
        assertEquals("Title tt1", title("tt1"));
        assertTrue(Dvmovie.lastStaleSeconds().isPresent());
        assertEquals(1 + 3, outside.count());

        Counting inside = kind.apply(script);
        Dvmovie.install(Layers.over(inside).policy(retries).store(stale));
        assertEquals("Title tt1", title("tt1"));
        assertTrue(Dvmovie.lastStaleSeconds().isPresent());
        assertEquals(1, inside.count());
    }

    @Test
    void layersOverTheCannedAndStubBackends() {
        assumeStore();
        String path = file("canned.db");
        Dvmovie.install(Layers.overCanned(CannedDataTest.CANNED).store(StoreOptions.at(path))
                .policy(PolicyOptions.defaults().rate(1000, 10).retries(2)));
        assertEquals("The Shawshank Redemption", title("tt0111161"));
        assertTrue(Dvmovie.isMovie("tt0111161"));
        // The stub fails every request: the store answers what it holds.
        Dvmovie.install(Layers.overStub().store(StoreOptions.at(path)));
        assertEquals("The Shawshank Redemption", title("tt0111161"));
        assertNotNull(Dvmovie.lastResponseHeader("Age"));
        assertTrue(Dvmovie.isMovie("tt0111161"));
        assertEquals("transport: stub IO: not implemented (plug in platform backend)",
                     failure("tt0068646").errorText());

        // A canned backend that is not installed after all leaves the one
        // before reading its own directory.
        Dvmovie.useCanned(CannedDataTest.CANNED);
        assertThrows(IllegalStateException.class,
                () -> Dvmovie.install(Layers.overCanned(tmp.toString())
                                              .store(StoreOptions.at(tmp.toString()))));
        assertEquals("The Godfather", title("tt0068646"));
    }

    static Stream<Arguments> networkBackends() {
        return Stream.of(
            Arguments.of("libcurl", (Supplier<Layers>) () -> Layers.overCurl(
                    CurlOptions.defaults().withTotalTimeoutMillis(10_000))),
            Arguments.of("HttpURLConnection", (Supplier<Layers>) () -> Layers.over(
                    new HttpUrlConnectionBackend())));
    }

    // Against a local server that answers 503 first, then records with an
    // ETag, and 304 to a request that names it: the policy retries, the store
    // revalidates through the backend's request headers.
    @ParameterizedTest(name = "{0}")
    @MethodSource("networkBackends")
    void layersOverTheNetworkBackends(String name, Supplier<Layers> backend) throws IOException {
        assumeStore();
        assumeTrue(!name.equals("libcurl") || Dvmovie.curlAvailable(), "no libcurl backend");
        List<String> seen = Collections.synchronizedList(new ArrayList<>());
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        server.createContext("/api/AAA/", x -> serveWithETag(x, seen));
        server.start();
        Dvmovie.setHost("http://127.0.0.1:" + server.getAddress().getPort());

        Dvmovie.install(backend.get()
                .store(StoreOptions.at(file("net.db")).basicLifetimeSeconds(0))
                .policy(PolicyOptions.defaults().retries(2, 1, 10)));
        assertEquals("Title tt1", title("tt1"));
        assertEquals("Title tt1", title("tt1"));
        assertEquals("0", Dvmovie.lastResponseHeader("Age"));
        assertEquals(Arrays.asList("GET 503", "GET 200", "GET 304 \"v1\""), seen);
    }

    private static void serveWithETag(HttpExchange x, List<String> seen) throws IOException {
        String condition = x.getRequestHeaders().getFirst("If-None-Match");
        int status = seen.isEmpty() ? 503 : "\"v1\"".equals(condition) ? 304 : 200;
        seen.add(x.getRequestMethod() + " " + status + (condition == null ? "" : " " + condition));
        if (status == 503) x.getResponseHeaders().add("Retry-After", "0");
        x.getResponseHeaders().add("ETag", "\"v1\"");
        if (status == 304) {
            x.sendResponseHeaders(304, -1);
            x.close();
            return;
        }
        String id = x.getRequestURI().getQuery().replaceAll(".*imdbId=([^&]*).*", "$1");
        byte[] body = (status == 200 ? JavaBackendTest.basic(id) : "{}")
                .getBytes(StandardCharsets.UTF_8);
        x.sendResponseHeaders(status, body.length);
        try (OutputStream out = x.getResponseBody()) {
            out.write(body);
        }
    }

    // MARK: releasing

    // Installs a Java backend and a clock under a store and a policy, fetches
    // through them, and gives what it installed to watch it go.
    private List<WeakReference<Object>> installWatched(String path) {
        // A file of its own, which holds no answer yet.
        if (path != null) path = path + watched++;
        Counting b = new Counting(LayersTest::records);
        FakeClock clock = new FakeClock();
        Layers layers = Layers.over(b).policy(PolicyOptions.defaults().retries(1).clock(clock));
        if (path != null) layers = layers.store(StoreOptions.at(path).clock(clock));
        Dvmovie.install(layers);
        assertEquals("Title tt1", title("tt1"));
        assertEquals(1, b.count());
        return Arrays.asList(new WeakReference<>(b), new WeakReference<>(clock));
    }

    private static void assertCollected(List<WeakReference<Object>> refs, String after) {
        for (int i = 0; i < 50 && refs.stream().anyMatch(r -> r.get() != null); i++) {
            System.gc();
            System.runFinalization();
        }
        for (WeakReference<Object> r : refs) {
            assertNull(r.get(), after + ": the glue still holds " + r.get());
        }
    }

    private int watched;

    @Test
    void whatIsReplacedOrShutDownIsReleased() {
        String path = Dvmovie.storeAvailable() ? file("release.db") : null;
        List<WeakReference<Object>> refs = installWatched(path);
        Dvmovie.useStub();
        assertCollected(refs, "replaced by the stub");
        refs = installWatched(path);
        Dvmovie.shutdown();
        assertCollected(refs, "shut down");
        assertEquals(ResultCode.NO_BACKEND, failure("tt1").code());
        Dvmovie.shutdown();

        refs = installWatched(path);
        Dvmovie.install(Layers.overBundledTitles().policy(PolicyOptions.defaults()));
        assertCollected(refs, "replaced by other layers");
        assertEquals("The Shawshank Redemption", title("tt0111161"));
        if (path != null) {
            // The store's connections are closed: no file keeps a log of
            // writes beside it.
            for (int i = 0; i < watched; i++) {
                assertTrue(Files.exists(Paths.get(path + i)));
                assertFalse(Files.exists(Paths.get(path + i + "-wal")), "still open: " + path + i);
            }
        }
    }

    @Test
    void replacingAnyBackendWithAnyOtherUnderLayers() {
        boolean store = Dvmovie.storeAvailable();
        List<Supplier<Layers>> bottoms = new ArrayList<>(Arrays.asList(
                () -> Layers.over(new Counting(LayersTest::records)),
                () -> Layers.over(new CountingMany(LayersTest::records)),
                () -> Layers.overCanned(CannedDataTest.CANNED),
                Layers::overStub));
        if (Dvmovie.curlAvailable()) bottoms.add(Layers::overCurl);
        int n = 0;
        for (Supplier<Layers> bottom : bottoms) {
            for (int depth = 0; depth <= Layers.MAX_LAYERS; depth += 4) {
                Layers l = bottom.get();
                for (int i = 0; i < depth; i++) {
                    l = store && i % 2 == 1 ? l.store(StoreOptions.at(file("s" + n++ + ".db")))
                                            : l.policy(PolicyOptions.defaults().retries(1, 1, 1));
                }
                Dvmovie.install(l);
                Dvmovie.setBackend(new Counting(LayersTest::records));
                Dvmovie.install(l);
            }
        }
        Dvmovie.install(Layers.over(new Counting(LayersTest::records)));
        assertEquals("Title tt1", title("tt1"));
    }

    // MARK: builds without the store

    @Test
    void withoutTheStoreItsLayerIsUnsupported() {
        assumeFalse(Dvmovie.storeAvailable(), "this build has the answer store");
        Counting b = new Counting(LayersTest::records);
        Dvmovie.setBackend(b);
        UnsupportedOperationException e = assertThrows(UnsupportedOperationException.class,
                () -> Dvmovie.install(Layers.overStub().store(StoreOptions.at(file("a.db")))));
        assertTrue(e.getMessage().contains("libdvmovie_store"), e.getMessage());
        assertEquals("Title tt1", title("tt1"));
        assertEquals(1, b.count());
    }
}
