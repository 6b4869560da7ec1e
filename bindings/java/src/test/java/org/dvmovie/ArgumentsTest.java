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
