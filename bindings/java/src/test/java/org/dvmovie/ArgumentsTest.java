package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Arguments the library would read otherwise than the caller meant are
 * refused before anything is called: no request goes out, the backend stays.
 */
class ArgumentsTest {
    private RecordingBackend backend;

    @BeforeEach
    void reset() {
        Dvmovie.shutdown();
        Dvmovie.setHost(JavaBackendTest.HOST);
        Dvmovie.setBatchCeiling(0);
        backend = RecordingBackend.always(200, "[" + JavaBackendTest.basic("tt1") + "]");
        Dvmovie.setBackend(backend);
    }

    @AfterAll
    static void restore() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
    }

    static List<String> nulls(int n) {
        return new ArrayList<>(Collections.<String>nCopies(n, null));
    }

    static Stream<Arguments> refused() {
        return Stream.of(
            // A NUL would end the text for the library: another title, or a hit.
            refusal(IllegalArgumentException.class, "imdbId holds U+0000 at 9",
                    () -> Dvmovie.getBasic("tt0111161\u0000evil")),
            refusal(IllegalArgumentException.class, "imdbId holds U+0000 at 9",
                    () -> Dvmovie.cacheState("tt0111161\u0000other")),
            refusal(IllegalArgumentException.class, "imdbId holds U+0000 at 2",
                    () -> Dvmovie.cacheInvalidate("tt\u0000")),
            refusal(IllegalArgumentException.class, "language holds U+0000 at 2",
                    () -> Dvmovie.getDetail("tt1", "de\u0000", null)),
            refusal(IllegalArgumentException.class, "part2 holds U+0000 at 0",
                    () -> Dvmovie.getTranslations(Arrays.asList("tt1"), "de", "\u0000")),
            refusal(IllegalArgumentException.class, "url holds U+0000 at 4",
                    () -> Dvmovie.setHost("http\u0000://x")),
            // A lone surrogate has no UTF-8 form: it would go out as '?'.
            refusal(IllegalArgumentException.class, "imdbId holds a lone surrogate at 2",
                    () -> Dvmovie.isMovie("tt\uD800")),
            refusal(IllegalArgumentException.class, "imdbId holds a lone surrogate at 3",
                    () -> Dvmovie.getBasic("tt1\uDC00x")),
            refusal(IllegalArgumentException.class, "part1 holds a lone surrogate at 1",
                    () -> Dvmovie.getTranslations(Arrays.asList("tt1"), "d\uDBFF", null)),
            // A comma separates the ids of a batch request.
            refusal(IllegalArgumentException.class, "imdbIds[0] holds a comma at 3",
                    () -> Dvmovie.getBasics(Arrays.asList("tt1,tt2"))),
            refusal(IllegalArgumentException.class, "imdbIds[0] holds U+0000 at 3",
                    () -> Dvmovie.getDetails(Arrays.asList("tt3\u0000,tt4", "tt5"), null)),
            refusal(IllegalArgumentException.class, "imdbId holds a comma at 2",
                    () -> Dvmovie.getDetail("tt,1")),
            // A null entry is no id: not a request with an empty body.
            refusal(NullPointerException.class, "imdbIds[0] is null",
                    () -> Dvmovie.getBasics(nulls(1))),
            refusal(NullPointerException.class, "imdbIds[1] is null",
                    () -> Dvmovie.getTranslations(Arrays.asList("tt1", null), null, null)),
            refusal(NullPointerException.class, "imdbIds[0] is null",
                    () -> Dvmovie.getDetails(nulls(1_000_000), null)));
    }

    static Arguments refusal(Class<? extends Throwable> type, String message, Executable call) {
        return Arguments.of(type, message, call);
    }

    @ParameterizedTest
    @MethodSource("refused")
    void refusedBeforeAnythingIsCalled(Class<? extends Throwable> type, String message,
                                       Executable call) {
        Throwable t = assertThrows(type, call);
        assertEquals(message, t.getMessage());
        assertEquals(0, backend.requests().size());
        // The library saw nothing: the host and the backend are as they were.
        Dvmovie.getBasic("tt1");
        assertEquals(1, backend.requests().size());
        assertTrue(backend.requests().get(0).url.startsWith(JavaBackendTest.HOST + "/"));
    }

    // Surrogate pairs are characters like others; what the library judges
    // (null, empty) is still its own to judge.
    @Test
    void wholeTextsAndAbsentOnesGoThrough() {
        Dvmovie.getBasic("tt\uD83C\uDFAC");
        assertEquals(JavaBackendTest.HOST + "/api/AAA/GetMovieBasic?imdbId=tt%F0%9F%8E%AC"
                     + "&language=en-US", backend.requests().get(0).url);
        for (Executable call : Arrays.<Executable>asList(
                () -> Dvmovie.getBasic(null), () -> Dvmovie.getBasic(""),
                () -> Dvmovie.getBasics(null), () -> Dvmovie.getBasics(new ArrayList<>()))) {
            assertEquals(ResultCode.ARG, assertThrows(DvmovieException.class, call).code());
        }
        assertEquals(1, backend.requests().size());
        assertEquals(false, Dvmovie.cacheState(null).present());
    }

    @Test
    void aCannedDirectoryMustBeOne() throws Exception {
        Path file = Files.createTempFile("dvmovie-args-", ".json");
        try {
            String[] bad = {"/nonexistent/canned", file.toString(), "dir\u0000"};
            for (String dir : bad) {
                assertThrows(IllegalArgumentException.class, () -> Dvmovie.useCanned(dir), dir);
            }
            StringBuilder deep = new StringBuilder(CannedDataTest.CANNED);
            while (deep.length() <= Dvmovie.MAX_CANNED_DIR_BYTES) deep.append("/.");
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> Dvmovie.useCanned(deep.toString()));
            assertTrue(e.getMessage().contains("more than 511"), e.getMessage());
            assertTrue(new File(deep.toString()).isDirectory(), "a directory, just too long");
            // The backend before stays.
            Dvmovie.getBasic("tt1");
            assertEquals(1, backend.requests().size());
        } finally {
            Files.delete(file);
        }
    }

    static Stream<Arguments> badOptions() {
        PolicyOptions p = PolicyOptions.defaults();
        StoreOptions s = StoreOptions.at("/tmp/answers.db");
        return Stream.of(
            option("rate 0.0 is not a positive number of requests a second", () -> p.rate(0, 1)),
            option("rate -1.0 is not a positive number of requests a second", () -> p.rate(-1, 1)),
            option("rate NaN is not a positive number of requests a second",
                   () -> p.rate(Double.NaN, 1)),
            option("rate Infinity is not a positive number of requests a second",
                   () -> p.rate(Double.POSITIVE_INFINITY, 1)),
            option("burst 0 < 1", () -> p.rate(5, 0)),
            option("retries -1 is not within 0..10", () -> p.retries(-1)),
            option("retries 11 is not within 0..10", () -> p.retries(11)),
            option("retries 11 is not within 0..10", () -> p.retries(11, 100, 1000)),
            option("retry base 0 ms is not within 1..1000", () -> p.retries(3, 0, 1000)),
            option("retry base 1001 ms is not within 1..1000", () -> p.retries(3, 1001, 1000)),
            option("longest retry wait 0 ms is not within 1..300000", () -> p.retries(3, 1, 0)),
            option("longest retry wait 300001 ms is not within 1..300000",
                   () -> p.retries(3, 1, 300_001)),
            option("deadline -1 ms < 0", () -> p.deadlineMillis(-1)),
            option("breaker failures -1 < 0", () -> p.breaker(-1, 1000)),
            option("breaker cool-down 0 ms < 1", () -> p.breaker(5, 0)),
            option("the store's path is empty", () -> StoreOptions.at("")),
            option("path holds U+0000 at 4", () -> StoreOptions.at("/tmp\u0000/a.db")),
            option("path holds a lone surrogate at 1", () -> StoreOptions.at("/\uD800.db")),
            option("store size 0 bytes < 1", () -> s.maxBytes(0)),
            option("isMovie lifetime -1 s < 0", () -> s.isMovieLifetimeSeconds(-1)),
            option("basic lifetime -2 s < 0", () -> s.basicLifetimeSeconds(-2)),
            option("detail lifetime -1 s < 0", () -> s.detailLifetimeSeconds(-1)),
            option("translations lifetime -1 s < 0", () -> s.translationsLifetimeSeconds(-1)),
            option("max stale -1 s < 0", () -> s.maxStaleSeconds(-1)),
            option("busy time-out -1 ms < 0", () -> s.busyTimeoutMillis(-1)),
            option("more than 8 layers", () -> {
                Layers l = Layers.overStub();
                for (int i = 0; i <= Layers.MAX_LAYERS; i++) l = l.policy(p);
            }));
    }

    static Arguments option(String message, Executable call) {
        return Arguments.of(message, call);
    }

    // Options of the layers are refused when they are made, naming the value.
    @ParameterizedTest
    @MethodSource("badOptions")
    void layerOptionsOutOfRangeAreRefused(String message, Executable call) {
        assertEquals(message, assertThrows(IllegalArgumentException.class, call).getMessage());
    }

    @Test
    void layerOptionsAtTheEdgesOfTheirRanges() {
        PolicyOptions.defaults().rate(Double.MIN_VALUE, 1).retries(0).retries(10, 1, 1)
                .retries(10, 300_000, 300_000).deadlineMillis(0).breaker(0, 1);
        StoreOptions.at("a.db").maxBytes(1).isMovieLifetimeSeconds(0).basicLifetimeSeconds(0)
                .detailLifetimeSeconds(0).translationsLifetimeSeconds(Long.MAX_VALUE)
                .maxStaleSeconds(0).busyTimeoutMillis(0).offline(true);
        assertThrows(NullPointerException.class, () -> StoreOptions.at((String) null));
        assertThrows(NullPointerException.class, () -> Layers.over(null));
        assertThrows(NullPointerException.class, () -> Layers.overStub().store(null));
        assertThrows(NullPointerException.class, () -> Layers.overStub().policy(null));
        assertThrows(NullPointerException.class, () -> Dvmovie.install(null));
        assertEquals(0, backend.requests().size());
    }

    @Test
    void aUserAgentThatWouldEndItsHeaderIsRefusedAtOnce() {
        for (String agent : new String[] {"a\r\nX: 1", "a\nb", "a\rb", "a\u0000b", "a\uD800"}) {
            assertThrows(IllegalArgumentException.class,
                         () -> CurlOptions.defaults().withUserAgent(agent), agent);
        }
        CurlOptions.defaults().withUserAgent("dvmovie-test/1 (\u00e4)").withUserAgent(null);
    }

    @Test
    void anExceptionNeedsItsCode() {
        NullPointerException e = assertThrows(NullPointerException.class,
                () -> new DvmovieException(null, "x", 0, null));
        assertEquals("code", e.getMessage());
        DvmovieException d = new DvmovieException(ResultCode.HTTP, null, 500, null);
        assertEquals("HTTP status outside 200..299", d.getMessage());
        assertEquals("", d.errorText());
        assertTrue(d.headers().isEmpty());
        assertNull(d.getCause());
    }

    // What a backend answers with: a nameless header is left out, and a body
    // of no bytes is no body, as null is.
    @Test
    void namelessHeadersAndEmptyBodies() {
        Dvmovie.setBackend(RecordingBackend.always(200, "", new Header("", "x"),
                                                   new Header(null, "y"), new Header("A", "1")));
        DvmovieException e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasic("tt1"));
        assertEquals(ResultCode.EMPTY, e.code());
        assertEquals("empty body", e.errorText());
        assertEquals(Collections.singletonList(new Header("A", "1")), e.headers());
        assertEquals("1", e.responseHeader("a"));
        assertNull(Dvmovie.lastResponseHeader(""));
    }
}
