package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The library's own backends installed from Java, and the switching between backends. */
class NativeBackendsTest {
    private HttpServer server;
    private final List<String> seen = Collections.synchronizedList(new ArrayList<>());

    @BeforeEach
    void reset() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        Dvmovie.setBatchCeiling(0);
    }

    @AfterEach
    void stop() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        if (server != null) server.stop(0);
    }

    @Test
    void theStubFailsEveryRequest() {
        Dvmovie.useStub();
        DvmovieException e = assertThrows(DvmovieException.class,
                () -> Dvmovie.getTranslations(Arrays.asList("tt1"), "de", "DE"));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: stub IO: not implemented (plug in platform backend)",
                     e.errorText());
        assertEquals(0, e.httpStatus());
    }

    @Test
    void eachBackendReplacesTheOneBefore() {
        Dvmovie.setBackend(RecordingBackend.always(200, JavaBackendTest.basic("tt0111161")));
        assertEquals("Title tt0111161", Dvmovie.getBasic("tt0111161", null).title());
        Dvmovie.cacheClear();
        Dvmovie.useCanned(CannedDataTest.CANNED);
        assertEquals("The Shawshank Redemption", Dvmovie.getBasic("tt0111161", null).title());
        Dvmovie.useStub();
        assertEquals(ResultCode.TRANSPORT,
                     assertThrows(DvmovieException.class, () -> Dvmovie.isMovie("tt1")).code());
        Dvmovie.setBackend(null);
        assertEquals(ResultCode.NO_BACKEND,
                     assertThrows(DvmovieException.class, () -> Dvmovie.isMovie("tt1")).code());
    }

    @Test
    void theCurlBackendAsksTheServer() throws IOException {
        assumeTrue(Dvmovie.curlAvailable(), "this build has no libcurl backend");
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        server.createContext("/api/AAA/", this::serve);
        server.start();
        Dvmovie.setHost("http://127.0.0.1:" + server.getAddress().getPort());
        Dvmovie.useCurl(CurlOptions.defaults().withTotalTimeoutMillis(10_000)
                                .withUserAgent("dvmovie-test"));

        assertEquals("Title tt1", Dvmovie.getBasic("tt1", null).title());
        assertEquals("served", Dvmovie.lastResponseHeader("x-test"));
        List<BasicRecord> got = Dvmovie.getBasics(Arrays.asList("tt2", "tt3"));
        assertEquals("tt2", got.get(0).imdbId());
        assertEquals(Arrays.asList(
                "GET /api/AAA/GetMovieBasic?imdbId=tt1&language=en-US dvmovie-test ",
                "POST /api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false dvmovie-test"
                        + " text/plain tt2,tt3"), seen);
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getDetail("tt404", null, null));
        assertEquals("HTTP 404", e.errorText());

        // Options the table cannot be set up with are refused when they are
        // given, and the table before stays in place.
        assertThrows(IllegalArgumentException.class,
                     () -> Dvmovie.useCurl(CurlOptions.defaults().withUserAgent("a\nb")));
        Dvmovie.cacheClear();
        assertEquals("Title tt1", Dvmovie.getBasic("tt1", null).title());
        // Replacing it releases it.
        Dvmovie.useCurl();
        Dvmovie.useStub();
    }

    @Test
    void withoutLibcurlTheCurlBackendIsUnsupported() {
        assumeTrue(!Dvmovie.curlAvailable(), "this build has the libcurl backend");
        assertThrows(UnsupportedOperationException.class, Dvmovie::useCurl);
    }

    private void serve(HttpExchange x) throws IOException {
        String uri = x.getRequestURI().toString();
        String body = read(x.getRequestBody());
        String type = x.getRequestHeaders().getFirst("Content-Type");
        String agent = x.getRequestHeaders().getFirst("User-Agent");
        seen.add(x.getRequestMethod() + " " + uri + " " + agent + " "
                 + (type == null ? "" : type + " " + body));
        String answer;
        int status = 200;
        if (uri.contains("tt404")) {
            status = 404;
            answer = "{}";
        } else if (x.getRequestMethod().equals("POST")) {
            StringBuilder b = new StringBuilder("[");
            for (String id : body.split(",")) {
                if (b.length() > 1) b.append(',');
                b.append(JavaBackendTest.basic(id));
            }
            answer = b.append(']').toString();
        } else {
            answer = JavaBackendTest.basic(uri.replaceAll(".*imdbId=([^&]*).*", "$1"));
        }
        byte[] bytes = answer.getBytes(StandardCharsets.UTF_8);
        x.getResponseHeaders().add("X-Test", "served");
        x.sendResponseHeaders(status, bytes.length);
        try (OutputStream out = x.getResponseBody()) {
            out.write(bytes);
        }
    }

    private static String read(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return new String(b.toByteArray(), StandardCharsets.UTF_8);
    }
}
