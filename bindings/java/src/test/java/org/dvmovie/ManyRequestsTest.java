package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.net.httpserver.HttpServer;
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
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.function.Function;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Backends that run several requests at once: a batch fetch hands them its
 * batches together and reads them in order, and what the application sees is
 * what one batch after another gives.
 */
class ManyRequestsTest {
    @BeforeEach
    void reset() {
        Dvmovie.shutdown();
        Dvmovie.setHost(JavaBackendTest.HOST);
        Dvmovie.setBatchCeiling(5);
        Dvmovie.setParallel(0);
    }

    @AfterEach
    void restore() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        Dvmovie.setBatchCeiling(0);
        Dvmovie.setParallel(0);
    }

    static List<String> ids(int n) {
        List<String> out = new ArrayList<>();
        for (int i = 1; i <= n; i++) out.add("tt" + i);
        return out;
    }

    // A backend whose every request comes through send, never get or post.
    static Backend sendOnly(Function<List<Request>, List<Outcome>> send) {
        return new Backend() {
            @Override
            public Response get(String url) {
                throw new AssertionError();
            }

            @Override
            public Response post(String url, byte[] body, String contentType) {
                throw new AssertionError();
            }

            @Override
            public List<Outcome> send(List<Request> requests) {
                return send.apply(requests);
            }
        };
    }

    static String records(String body) {
        StringBuilder b = new StringBuilder("[");
        for (String id : body.split(",")) {
            if (b.length() > 1) b.append(',');
            b.append(JavaBackendTest.basic(id));
        }
        return b.append(']').toString();
    }

    // Answers each request by a rule; counts the calls of send when it is
    // the kind that runs several at once.
    static final class Scripted implements Backend {
        final Function<RecordingBackend.Request, Response> rule;
        final List<Integer> calls = Collections.synchronizedList(new ArrayList<>());
        final List<String> bodies = Collections.synchronizedList(new ArrayList<>());

        Scripted(Function<RecordingBackend.Request, Response> rule) {
            this.rule = rule;
        }

        Response answer(String method, String url, byte[] body) {
            String text = body == null ? null : new String(body, StandardCharsets.UTF_8);
            bodies.add(text);
            return rule.apply(new RecordingBackend.Request(method, url, body, null));
        }

        @Override
        public Response get(String url) {
            return answer("GET", url, null);
        }

        @Override
        public Response post(String url, byte[] body, String contentType) {
            return answer("POST", url, body);
        }
    }

    static final class ScriptedMany implements Backend {
        final Scripted inner;

        ScriptedMany(Scripted inner) {
            this.inner = inner;
        }

        @Override
        public Response get(String url) {
            throw new AssertionError("a many-request backend is asked through send");
        }

        @Override
        public Response post(String url, byte[] body, String contentType) {
            throw new AssertionError("a many-request backend is asked through send");
        }

        // The requests answered last first, to show the order is the library's.
        @Override
        public List<Outcome> send(List<Request> requests) {
            inner.calls.add(requests.size());
            Outcome[] out = new Outcome[requests.size()];
            for (int i = requests.size() - 1; i >= 0; i--) {
                Request r = requests.get(i);
                try {
                    out[i] = Outcome.of(inner.answer(r.method(), r.url(), r.body()));
                } catch (RuntimeException e) {
                    out[i] = Outcome.failed(e);
                }
            }
            return Arrays.asList(out);
        }
    }

    // What the application sees after a batch fetch.
    static List<Object> seen(List<String> ids) {
        List<Object> out = new ArrayList<>();
        try {
            out.add(Dvmovie.getBasics(ids));
        } catch (DvmovieException e) {
            out.add(e.code());
            out.add(e.errorText());
            out.add(e.httpStatus());
            out.add(e.headers());
            out.add(e.partialResults());
            out.add(e.getCause() == null ? null : e.getCause().getMessage());
        }
        for (String id : ids) out.add(Dvmovie.cacheState(id).present());
        out.add(Dvmovie.lastResponseHeaders());
        return out;
    }

    @Test
    void eachScenarioGivesWhatOneBatchAfterAnotherGives() {
        List<String> ids = ids(21);
        // Batches by their first id: tt1, tt6, tt11, tt16, tt21.
        List<Function<RecordingBackend.Request, Response>> rules = Arrays.asList(
            r -> JavaBackendTest.ok(records(r.bodyText())),
            r -> r.bodyText().startsWith("tt11,") ? new Response(500, null, null)
                                                  : JavaBackendTest.ok(records(r.bodyText())),
            r -> {
                if (r.bodyText().startsWith("tt6,")) throw new IllegalStateException("down");
                return JavaBackendTest.ok(records(r.bodyText()));
            },
            r -> r.bodyText().equals("tt21")
                 ? new Response(503, "busy".getBytes(StandardCharsets.UTF_8),
                                Arrays.asList(new Header("Retry-After", "9")))
                 : new Response(200, records(r.bodyText()).getBytes(StandardCharsets.UTF_8),
                                Arrays.asList(new Header("X-First", r.bodyText()))));
        for (int k = 0; k < rules.size(); k++) {
            Dvmovie.shutdown();
            Dvmovie.setBackend(new Scripted(rules.get(k)));
            List<Object> oneByOne = seen(ids);
            for (long parallel : new long[] {16, 2}) {
                Dvmovie.shutdown();
                Scripted inner = new Scripted(rules.get(k));
                Dvmovie.setBackend(new ScriptedMany(inner));
                Dvmovie.setParallel(parallel);
                assertEquals(oneByOne, seen(ids), "rule " + k + ", " + parallel + " in flight");
                if (parallel == 16) {
                    assertEquals(Collections.singletonList(5), inner.calls);
                } else {
                    assertEquals(2, (int) inner.calls.get(0));
                }
            }
        }
    }

    @Test
    void aBackendThatKeepsTheDefaultIsAskedOneRequestAtATime() {
        Scripted b = new Scripted(r -> r.bodyText().startsWith("tt6,")
                                       ? new Response(500, null, null)
                                       : JavaBackendTest.ok(records(r.bodyText())));
        Dvmovie.setBackend(b);
        assertThrows(DvmovieException.class, () -> Dvmovie.getBasics(ids(21)));
        // The one-by-one path: nothing after the failing batch went out.
        assertEquals(Arrays.asList("tt1,tt2,tt3,tt4,tt5", "tt6,tt7,tt8,tt9,tt10"), b.bodies);
    }

    @Test
    void whatASendCallDoesWrongIsATransportFailure() {
        // Fewer outcomes than requests, and a send that throws.
        Dvmovie.setBackend(sendOnly(requests -> Collections.singletonList(
                Outcome.of(JavaBackendTest.ok(records("tt1,tt2,tt3,tt4,tt5"))))));
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getBasics(ids(12)));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertTrue(e.errorText().contains("gave no outcome for POST"), e.errorText());
        assertEquals(5, e.partialResults().size());

        IllegalStateException thrown = new IllegalStateException("no threads");
        Dvmovie.setBackend(sendOnly(requests -> {
            throw thrown;
        }));
        e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasics(ids(12)));
        assertEquals("transport: no threads", e.errorText());
        assertSame(thrown, e.getCause());
        assertTrue(e.partialResults().isEmpty());
    }

    // HttpUrlConnectionBackend runs a call's requests on threads of its own:
    // against a server that takes its time, the batches arrive together.
    @Test
    void theHttpBackendSendsTheBatchesTogether() throws Exception {
        HttpServer server = HttpServer.create(
                new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 64);
        ExecutorService serving = Executors.newFixedThreadPool(16);
        List<Long> arrived = Collections.synchronizedList(new ArrayList<>());
        server.createContext("/", x -> {
            arrived.add(System.nanoTime());
            byte[] body;
            try (InputStream in = x.getRequestBody()) {
                body = readAll(in);
            }
            try {
                Thread.sleep(300);
            } catch (InterruptedException ie) {
                Thread.currentThread().interrupt();
            }
            byte[] answer = records(new String(body, StandardCharsets.UTF_8))
                    .getBytes(StandardCharsets.UTF_8);
            x.sendResponseHeaders(200, answer.length);
            try (OutputStream out = x.getResponseBody()) {
                out.write(answer);
            }
        });
        server.setExecutor(serving);
        server.start();
        try {
            Dvmovie.setHost("http://127.0.0.1:" + server.getAddress().getPort());
            HttpUrlConnectionBackend http = new HttpUrlConnectionBackend();
            Dvmovie.setBackend(http);
            List<String> ids = ids(40);
            assertEquals(ids.size(), Dvmovie.getBasics(ids).size());
            assertEquals(8, arrived.size());
            long spread = Collections.max(arrived) - Collections.min(arrived);
            assertTrue(spread < 300_000_000L, "the batches arrived " + spread / 1e6
                                              + " ms apart, not within one answer's wait");
            // One at a time, they do not overlap.
            arrived.clear();
            Dvmovie.setParallel(1);
            Dvmovie.cacheClear();
            assertEquals(10, Dvmovie.getBasics(ids.subList(0, 10)).size());
            assertTrue(Collections.max(arrived) - Collections.min(arrived) >= 290_000_000L);
            // Its threads end with the library's shutdown.
            assertTrue(threadsNamed("dvmovie-http") > 0);
            Dvmovie.shutdown();
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (threadsNamed("dvmovie-http") > 0 && System.nanoTime() < deadline)
                Thread.sleep(20);
            assertEquals(0, threadsNamed("dvmovie-http"));
            assertNull(Dvmovie.lastResponseHeader("X-None"));
        } finally {
            server.stop(0);
            serving.shutdownNow();
        }
    }

    static int threadsNamed(String name) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet())
            if (t.getName().equals(name) && t.isAlive()) n++;
        return n;
    }

    static byte[] readAll(InputStream in) throws IOException {
        java.io.ByteArrayOutputStream b = new java.io.ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return b.toByteArray();
    }
}
