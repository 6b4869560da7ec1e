package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.lang.ref.WeakReference;
import java.net.SocketTimeoutException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** A backend written in Java: what it is asked, and what becomes of its answers. */
class JavaBackendTest {
    static final String HOST = "http://backend.test";

    static String basic(String id) {
        return "{\"imDbId\":\"" + id + "\",\"title\":\"Title " + id + "\",\"year\":2001}";
    }

    static String detail(String id) {
        return "{\"imDbId\":\"" + id + "\",\"title\":\"Title " + id + "\","
               + "\"casts\":[{\"name\":\"A\"}]}";
    }

    static Response ok(String body) {
        return new Response(200, body.getBytes(StandardCharsets.UTF_8), null);
    }

    @BeforeEach
    void reset() {
        Dvmovie.shutdown();
        Dvmovie.setHost(HOST);
        Dvmovie.setBatchCeiling(0);
    }

    @AfterAll
    static void restore() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
    }

    @Test
    void requestsAreTheLibrarysRequests() {
        RecordingBackend b = new RecordingBackend(r -> {
            if (r.url.contains("IsMovie")) return ok("true");
            if (r.url.contains("GetMovieBasics")) return ok("[" + basic("tt1") + "]");
            if (r.url.contains("GetMovieBasic")) return ok(basic("tt1"));
            if (r.url.contains("GetMovieDetails")) return ok("[" + detail("tt4") + "]");
            if (r.url.contains("GetMovieDetail")) return ok(detail("tt2"));
            return ok("[]");
        });
        Dvmovie.setBackend(b);
        assertTrue(Dvmovie.isMovie("tt1"));
        Dvmovie.getBasic("tt1", "de-DE");
        Dvmovie.getDetail("tt2 x", null, null);
        Dvmovie.setBatchCeiling(2);
        // Two batches, each answered with one record.
        assertEquals(2, Dvmovie.getBasics(Arrays.asList("tt1", "tt2", "tt3")).size());
        Dvmovie.getDetails(Collections.singletonList("tt4"), null);
        Dvmovie.getTranslations(Arrays.asList("tt5", "tt6"), "de", "");
        // Texts go in as UTF-8, four-byte characters whole; a U+0000 is refused
        // before anything is sent.
        Dvmovie.getBasic("tt\uD83C\uDFAC\u00e9", null);
        assertThrows(IllegalArgumentException.class, () -> Dvmovie.getBasic("tt7\u0000tt8", null));
        Dvmovie.setHost("http://b\u00e4ckend.test");
        Dvmovie.getBasic("tt9", null);

        String[][] want = {
            {"GET", HOST + "/api/AAA/IsMovie?imdbId=tt1", null},
            {"GET", HOST + "/api/AAA/GetMovieBasic?imdbId=tt1&language=de-DE", null},
            {"GET", HOST + "/api/AAA/GetMovieDetail?imdbId=tt2%20x&language=en-US", null},
            {"POST", HOST + "/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false",
             "tt1,tt2"},
            {"POST", HOST + "/api/AAA/GetMovieBasics?read=true&ignoreNew=false&getKeys=false",
             "tt3"},
            {"POST", HOST + "/api/AAA/GetMovieDetails?read=true&getKeys=false", "tt4"},
            {"POST", HOST + "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=de&part2=",
             "tt5,tt6"},
            {"GET", HOST + "/api/AAA/GetMovieBasic?imdbId=tt%F0%9F%8E%AC%C3%A9&language=en-US",
             null},
            {"GET", "http://b\u00e4ckend.test/api/AAA/GetMovieBasic?imdbId=tt9&language=en-US",
             null},
        };
        List<RecordingBackend.Request> got = b.requests();
        assertEquals(want.length, got.size());
        for (int i = 0; i < want.length; i++) {
            RecordingBackend.Request r = got.get(i);
            assertEquals(Arrays.asList(want[i]), Arrays.asList(r.method, r.url, r.bodyText()),
                         "request " + i);
            assertEquals(r.method.equals("POST") ? "text/plain" : null, r.contentType);
        }
    }

    @Test
    void recordsComeFromTheAnswer() {
        Dvmovie.setBackend(RecordingBackend.always(200, basic("tt1")));
        BasicRecord r = Dvmovie.getBasic("tt1", null);
        assertEquals("Title tt1", r.title());
        assertEquals(Integer.valueOf(2001), r.year());
        // Absent values: null, not -1 or NaN; lists empty.
        assertNull(r.duration());
        assertNull(r.isTv());
        assertNull(r.tagline());
        assertEquals(0, r.id());
        assertTrue(r.ratings().isEmpty());
        assertEquals("{\"imDbId\":\"tt1\",\"title\":\"Title tt1\",\"tagLine\":null,\"plot\":null,"
                     + "\"posterUrl\":null,\"pictureUrl\":null,\"id\":0,\"year\":2001,"
                     + "\"duration\":-1,\"isTVShow\":null,\"directors\":[],\"genres\":[],"
                     + "\"ratings\":{}}", r.toJson());
        assertEquals(200, Dvmovie.lastHttpStatus());
    }

    @ParameterizedTest
    @ValueSource(ints = {404, 500, 302, 0})
    void statusesOutsideSuccessFail(int status) {
        Dvmovie.setBackend(RecordingBackend.always(status, "{\"error\":\"no\"}"));
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getBasic("tt1", null));
        assertEquals(ResultCode.HTTP, e.code());
        assertEquals("HTTP " + status, e.getMessage());
        assertEquals(status, e.httpStatus());
        assertEquals(status, Dvmovie.lastHttpStatus());
        assertTrue(e.partialResults().isEmpty());
    }

    @Test
    void aMissingBodyIsAnEmptyAnswer() {
        Dvmovie.setBackend(RecordingBackend.always(200, null));
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getDetail("tt1", null, null));
        assertEquals(ResultCode.EMPTY, e.code());
        assertEquals("empty body", e.errorText());
        assertEquals(200, e.httpStatus());
    }

    static Stream<Arguments> failures() {
        IOException withCause = new IOException("connection refused", new IOException("inner"));
        return Stream.of(
                Arguments.of(withCause, "connection refused"),
                Arguments.of(new IOException(), "java.io.IOException"),
                // A read time-out is an InterruptedIOException, and no interruption.
                Arguments.of(new SocketTimeoutException(""), "java.net.SocketTimeoutException"),
                Arguments.of(new IllegalArgumentException("bad URL"), "bad URL"),
                Arguments.of(new AssertionError("no"), "no"),
                Arguments.of(new NoClassDefFoundError("a/B"), "a/B"),
                Arguments.of(null, "org.dvmovie.RecordingBackend returned no Response"));
    }

    // A batch fetch whose backend throws: a transport failure with the throwable
    // as its cause, the batch's text as its message, and nothing left over.
    @ParameterizedTest
    @MethodSource("failures")
    void whatABackendThrowsIsTheCauseOfATransportFailure(Throwable thrown, String text) {
        Dvmovie.setBackend(new RecordingBackend(r -> {
            throwIt(thrown);
            return null;
        }));
        for (int round = 0; round < 2; round++) {
            DvmovieException e = assertThrows(DvmovieException.class,
                    () -> Dvmovie.getBasics(Arrays.asList("tt1", "tt2")));
            assertEquals(DvmovieException.class, e.getClass());
            assertEquals(ResultCode.TRANSPORT, e.code());
            assertEquals("transport: " + text, e.errorText());
            assertEquals(0, e.httpStatus());
            assertSame(thrown, e.getCause());
            if (thrown != null) assertSame(thrown.getCause(), e.getCause().getCause());
            assertFalse(Thread.interrupted());
        }
        stillWorks();
    }

    static Stream<Throwable> vmErrors() {
        return Stream.of(new OutOfMemoryError("no room"), new StackOverflowError(),
                         new InternalError("vm"));
    }

    // The fetch fails as the library sees it, and then the error goes on as it is.
    @ParameterizedTest
    @MethodSource("vmErrors")
    void aVirtualMachineErrorGoesOnAsItIs(Throwable thrown) {
        RecordingBackend b = new RecordingBackend(r -> {
            throwIt(thrown);
            return null;
        });
        Dvmovie.setBackend(b);
        assertSame(thrown, assertThrows(VirtualMachineError.class,
                                        () -> Dvmovie.getBasic("tt1", null)));
        String m = thrown.getMessage();
        assertEquals("transport: " + (m != null ? m : thrown.getClass().getName()),
                     Dvmovie.lastError());
        assertEquals(1, b.requests().size());
        stillWorks();
    }

    static Stream<Throwable> interruptions() {
        return Stream.of(new InterruptedException("stop"), new InterruptedIOException("stop"),
                         new ClosedByInterruptException());
    }

    @ParameterizedTest
    @MethodSource("interruptions")
    void anInterruptedBackendInterruptsTheFetch(Throwable thrown) {
        Dvmovie.setBatchCeiling(1);
        Dvmovie.setBackend(new RecordingBackend(r -> {
            if (r.bodyText().equals("tt2")) throwIt(thrown);
            return ok("[" + basic(r.bodyText()) + "]");
        }));
        DvmovieInterruptedException e = assertThrows(DvmovieInterruptedException.class,
                () -> Dvmovie.getBasics(Arrays.asList("tt1", "tt2", "tt3")));
        assertTrue(Thread.interrupted(), "the interrupt is kept");
        assertSame(thrown, e.getCause());
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals(1, e.partialResults().size());
        stillWorks();
    }

    private static void throwIt(Throwable t) throws Exception {
        if (t instanceof Exception) throw (Exception) t;
        if (t instanceof Error) throw (Error) t;
    }

    // Nothing is left pending: the binding goes on working.
    private static void stillWorks() {
        Dvmovie.setBatchCeiling(0);
        Dvmovie.setBackend(RecordingBackend.always(200, basic("tt1")));
        assertEquals("tt1", Dvmovie.getBasic("tt1", null).imdbId());
        assertEquals("", Dvmovie.lastError());
    }

    @Test
    void aFailedBatchCarriesTheEarlierBatches() {
        Dvmovie.setBatchCeiling(1);
        Dvmovie.setBackend(new RecordingBackend(r -> {
            String id = r.bodyText();
            if (id.equals("tt3")) return new Response(500, null, null);
            return ok("[" + (r.url.contains("Details") ? detail(id) : basic(id)) + "]");
        }));
        List<String> ids = Arrays.asList("tt1", "tt2", "tt3", "tt4");
        DvmovieException e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasics(ids));
        assertEquals(ResultCode.HTTP, e.code());
        assertEquals(500, e.httpStatus());
        List<String> kept = new ArrayList<>();
        for (Object r : e.partialResults()) kept.add(((BasicRecord) r).imdbId());
        assertEquals(Arrays.asList("tt1", "tt2"), kept);

        e = assertThrows(DvmovieException.class, () -> Dvmovie.getDetails(ids, null));
        kept.clear();
        for (Object r : e.partialResults()) kept.add(((DetailRecord) r).imdbId());
        assertEquals(Arrays.asList("tt1", "tt2"), kept);
        assertEquals("A", ((DetailRecord) e.partialResults().get(0)).cast().get(0).name());
    }

    @Test
    void headersAreKeptWithinTheLibrarysTable() {
        List<Header> headers = new ArrayList<>();
        headers.add(new Header("Retry-After", "120"));
        headers.add(null);
        headers.add(new Header(null, "no name"));
        headers.add(new Header("X-Empty", null));
        headers.add(new Header("X-Long", repeat("a", 254) + "\u00e9"));
        headers.add(new Header(repeat("N", 100), "long name"));
        headers.add(new Header("X-\uD83C\uDFAC", "\uD83C\uDFAC"));
        for (int i = 0; headers.size() < 40; i++) headers.add(new Header("H" + i, "v" + i));
        Dvmovie.setBackend(new RecordingBackend(r -> new Response(
                200, basic("tt1").getBytes(StandardCharsets.UTF_8), headers)));
        Dvmovie.getBasic("tt1", null);

        assertEquals("120", Dvmovie.lastResponseHeader("retry-AFTER"));
        assertEquals("", Dvmovie.lastResponseHeader("X-Empty"));
        assertNull(Dvmovie.lastResponseHeader("no name"));
        // Cut at 255 bytes, inside the two bytes of the last character.
        assertEquals(repeat("a", 254) + "\uFFFD", Dvmovie.lastResponseHeader("X-Long"));
        assertEquals("long name", Dvmovie.lastResponseHeader(repeat("N", 63)));
        assertNull(Dvmovie.lastResponseHeader(repeat("N", 64)));
        assertEquals("\uD83C\uDFAC", Dvmovie.lastResponseHeader("x-\uD83C\uDFAC"));
        // 32 slots: the 27th H header is the last one kept.
        assertEquals("v26", Dvmovie.lastResponseHeader("H26"));
        assertNull(Dvmovie.lastResponseHeader("H27"));

        // A fetch answered from the cache leaves the headers of the last request.
        Dvmovie.setBackend(new RecordingBackend(r -> {
            throw new AssertionError("the cache should answer");
        }));
        Dvmovie.getBasic("tt1", null);
        assertEquals("120", Dvmovie.lastResponseHeader("Retry-After"));
    }

    @Test
    void textsCrossAsUtf8() {
        String body = "{\"imDbId\":\"tt1\",\"title\":\"\uD83C\uDFAC Film\","
                      + "\"tagLine\":\"\\ud83c\\udfac\",\"plot\":\"a\\u0000b\",\"directors\":[\"Zo\u00eb\",\"\u5927\u5cf6\"]}";
        Dvmovie.setBackend(RecordingBackend.always(200, body));
        BasicRecord r = Dvmovie.getBasic("tt1", null);
        assertEquals("\uD83C\uDFAC Film", r.title());
        assertEquals(6, r.title().codePointCount(0, r.title().length()));
        assertEquals("\uD83C\uDFAC", r.tagline());
        assertEquals("a", r.plot());
        assertEquals(Arrays.asList("Zo\u00eb", "\u5927\u5cf6"), r.directors());
        assertTrue(r.toJson().contains("\"title\":\"\uD83C\uDFAC Film\""), r.toJson());

        // The library refuses an answer of invalid UTF-8.
        byte[] invalid = "{\"imDbId\":\"tt2\",\"title\":\"a\u00ff(b\"}"
                .getBytes(StandardCharsets.ISO_8859_1);
        Dvmovie.setBackend(new RecordingBackend(q -> new Response(200, invalid, null)));
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getBasic("tt2", null));
        assertEquals(ResultCode.BAD_ANSWER, e.code());

        // Invalid UTF-8 does reach Java where the library cuts a text inside a
        // character: an error text is kept to 511 bytes, "transport: " and 500
        // of the message, which ends in the first byte of a two-byte character.
        String message = "x" + repeat("\u00e9", 400);
        Dvmovie.setBackend(new RecordingBackend(q -> {
            throw new IOException(message);
        }));
        e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasic("tt3", null));
        assertEquals("transport: x" + repeat("\u00e9", 249) + "\uFFFD", e.errorText());
        assertEquals(e.errorText(), Dvmovie.lastError());
    }

    // Long enough for -Xcheck:jni to see a local reference kept per element
    // or per record: it warns 32 references past a frame's capacity.
    @Test
    void longListsAndManyRecordsCrossWhole() {
        StringBuilder b = new StringBuilder("[");
        for (int r = 0; r < 300; r++) {
            if (r > 0) b.append(',');
            b.append("{\"imDbId\":\"tt").append(r).append("\",\"casts\":[");
            for (int c = 0; c < 100; c++) {
                b.append(c > 0 ? "," : "").append("{\"name\":\"n").append(c).append("\"}");
            }
            b.append("],\"relatedIMDbIds\":[");
            for (int c = 0; c < 100; c++) b.append(c > 0 ? "," : "").append("\"tt").append(c).append('"');
            b.append("]}");
        }
        String body = b.append(']').toString();
        Dvmovie.setBackend(RecordingBackend.always(200, body));
        List<DetailRecord> got = Dvmovie.getDetails(Collections.singletonList("tt1"), null);
        assertEquals(300, got.size());
        for (int r = 0; r < 300; r++) {
            DetailRecord d = got.get(r);
            assertEquals("tt" + r, d.imdbId());
            assertEquals(100, d.cast().size());
            assertEquals("n99", d.cast().get(99).name());
            assertEquals("tt99", d.related().get(99));
        }
    }

    @Test
    void aBodyIsReadUpToItsFirstNul() {
        byte[] text = basic("tt1").getBytes(StandardCharsets.UTF_8);
        byte[] body = Arrays.copyOf(text, text.length + 8);
        body[text.length] = 0;
        body[text.length + 1] = '{';
        Dvmovie.setBackend(new RecordingBackend(r -> new Response(200, body, null)));
        assertEquals("Title tt1", Dvmovie.getBasic("tt1", null).title());
    }

    @Test
    void aHundredMegabyteBodyIsReadWhole() {
        int plot = 100 << 20;
        byte[] head = "{\"imDbId\":\"tt1\",\"plot\":\"".getBytes(StandardCharsets.UTF_8);
        byte[] body = new byte[head.length + plot + 2];
        System.arraycopy(head, 0, body, 0, head.length);
        Arrays.fill(body, head.length, head.length + plot, (byte) 'p');
        body[body.length - 2] = '"';
        body[body.length - 1] = '}';
        Dvmovie.setBackend(new RecordingBackend(r -> new Response(200, body, null)));
        BasicRecord r = Dvmovie.getBasic("tt1", null);
        assertEquals(plot, r.plot().length());
        assertEquals('p', r.plot().charAt(plot - 1));
        assertEquals(plot + 150, r.toJson().length(), 50);
        Dvmovie.cacheClear();
    }

    @Test
    void backendsAreReleasedWhenReplacedAndAtShutdown() throws InterruptedException {
        WeakReference<Backend> replaced = installNew();
        Dvmovie.useStub();
        awaitCollected(replaced);

        WeakReference<Backend> removed = installNew();
        Dvmovie.setBackend(null);
        awaitCollected(removed);

        WeakReference<Backend> shut = installNew();
        Dvmovie.shutdown();
        awaitCollected(shut);

        // The installed one is held by the library alone, and still answers.
        WeakReference<Backend> held = installNew();
        for (int i = 0; i < 3; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertNotNull(held.get());
        assertEquals("tt1", Dvmovie.getBasic("tt1", null).imdbId());
    }

    private static WeakReference<Backend> installNew() {
        Backend b = RecordingBackend.always(200, basic("tt1"));
        Dvmovie.setBackend(b);
        return new WeakReference<>(b);
    }

    private static void awaitCollected(WeakReference<?> ref) throws InterruptedException {
        for (int i = 0; i < 100 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        if (ref.get() != null) fail("the backend is still referenced");
    }

    @Test
    void responsesAreImmutable() {
        byte[] body = {1, 2, 3};
        List<Header> headers = new ArrayList<>(Collections.singletonList(new Header("A", "1")));
        Response r = new Response(200, body, headers);
        body[0] = 9;
        headers.clear();
        r.body()[1] = 9;
        assertArrayEquals(new byte[] {1, 2, 3}, r.body());
        assertEquals(Collections.singletonList(new Header("A", "1")), r.headers());
        assertThrows(UnsupportedOperationException.class, () -> r.headers().clear());
        assertNull(new Response(204, null, null).body());
        assertTrue(new Response(204, null, null).headers().isEmpty());
    }

    static String repeat(String s, int n) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < n; i++) b.append(s);
        return b.toString();
    }
}
