package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Many threads sharing the binding, and backends that call back into it. */
class ThreadSafetyTest {
    static final int THREADS = 8;
    static final int ROUNDS = 150;
    static final List<String> TITLES = CannedDataTest.TITLES;

    private ExecutorService pool;

    @BeforeEach
    void start() {
        pool = Executors.newFixedThreadPool(THREADS);
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        Dvmovie.setBatchCeiling(0);
    }

    @AfterEach
    void stop() throws InterruptedException {
        pool.shutdownNow();
        assertTrue(pool.awaitTermination(30, TimeUnit.SECONDS));
        Dvmovie.shutdown();
    }

    /** Runs body(thread, round) on every thread, all starting together. */
    interface Round {
        void run(int thread, int round) throws Exception;
    }

    void onAllThreads(Round body) throws Exception {
        CountDownLatch go = new CountDownLatch(1);
        List<Future<?>> done = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int thread = t;
            done.add(pool.submit((Callable<Void>) () -> {
                go.await();
                for (int round = 0; round < ROUNDS; round++) body.run(thread, round);
                return null;
            }));
        }
        go.countDown();
        for (Future<?> f : done) f.get(120, TimeUnit.SECONDS);
    }

    @Test
    void threadsShareTheCannedBackend() throws Exception {
        Dvmovie.useCanned(CannedDataTest.CANNED);
        // What each operation gives on one thread.
        Map<String, BasicRecord> basic = new HashMap<>();
        Map<String, DetailRecord> detail = new HashMap<>();
        Map<String, Boolean> movie = new HashMap<>();
        for (String id : TITLES) {
            basic.put(id, Dvmovie.getBasic(id, null));
            detail.put(id, Dvmovie.getDetail(id, null, null));
            movie.put(id, Dvmovie.isMovie(id));
        }
        List<BasicRecord> basics = Dvmovie.getBasics(TITLES);
        List<Translation> translations = Dvmovie.getTranslations(TITLES, null, null);
        assertFalse(translations.isEmpty());

        onAllThreads((thread, round) -> {
            String id = TITLES.get((thread + round) % TITLES.size());
            switch ((thread * 3 + round) % 7) {
            case 0:
                assertEquals(basic.get(id), Dvmovie.getBasic(id, "de-DE"));
                break;
            case 1:
                assertEquals(detail.get(id), Dvmovie.getDetail(id, null, null));
                break;
            case 2:
                assertEquals(basics, Dvmovie.getBasics(TITLES));
                break;
            case 3: {
                List<String> two = Arrays.asList(id, TITLES.get(round % TITLES.size()));
                List<DetailRecord> got = Dvmovie.getDetails(two, null);
                assertEquals(Arrays.asList(detail.get(two.get(0)), detail.get(two.get(1))), got);
                break;
            }
            case 4:
                assertEquals(translations, Dvmovie.getTranslations(TITLES, null, null));
                break;
            case 5:
                assertEquals(movie.get(id), Dvmovie.isMovie(id));
                assertTrue(Dvmovie.cacheState(id).present());
                break;
            default: {
                DvmovieException e = assertThrows(DvmovieException.class,
                                                  () -> Dvmovie.getBasic("tt0000001", null));
                assertEquals("transport: fake: basic not found", e.errorText());
                assertEquals(404, e.httpStatus());
            }
            }
        });
    }

    // A record reads its fields when first asked: threads that ask at once
    // all see the whole record.
    @Test
    void threadsReadingOneRecordAtOnceSeeItWhole() throws Exception {
        Dvmovie.useCanned(CannedDataTest.CANNED);
        Map<String, List<Object>> want = new HashMap<>();
        for (String id : TITLES) want.put(id, Arrays.asList(Dvmovie.getDetail(id).values()));
        for (int round = 0; round < 40; round++) {
            Dvmovie.cacheClear();
            List<DetailRecord> fresh = Dvmovie.getDetails(TITLES, null);
            CountDownLatch go = new CountDownLatch(1);
            List<Future<?>> done = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                done.add(pool.submit((Callable<Void>) () -> {
                    go.await();
                    for (DetailRecord r : fresh) {
                        assertEquals(want.get(r.imdbId()), Arrays.asList(r.values()));
                        assertEquals(r.cast().size(), r.cast().size());
                    }
                    return null;
                }));
            }
            go.countDown();
            for (Future<?> f : done) f.get(60, TimeUnit.SECONDS);
        }
    }

    @Test
    void aJavaBackendServesOneRequestAtATime() throws Exception {
        AtomicInteger inFlight = new AtomicInteger();
        AtomicInteger mostInFlight = new AtomicInteger();
        Dvmovie.setBackend(new Backend() {
            Response answer(String body) {
                mostInFlight.accumulateAndGet(inFlight.incrementAndGet(), Math::max);
                Thread.yield();
                inFlight.decrementAndGet();
                return new Response(200, body.getBytes(StandardCharsets.UTF_8), null);
            }

            @Override
            public Response get(String url) throws Exception {
                String id = url.substring(url.indexOf("imdbId=") + 7).split("&")[0];
                if (id.startsWith("fail")) throw new IOException("no " + id);
                if (url.contains("IsMovie")) return answer(id.length() % 2 == 0 ? "true" : "false");
                return answer(JavaBackendTest.basic(id));
            }

            @Override
            public Response post(String url, byte[] body, String contentType) throws Exception {
                StringBuilder b = new StringBuilder("[");
                for (String id : new String(body, StandardCharsets.UTF_8).split(",")) {
                    if (b.length() > 1) b.append(',');
                    b.append(JavaBackendTest.basic(id));
                }
                return answer(b.append(']').toString());
            }
        });
        onAllThreads((thread, round) -> {
            // Ids of their own, so that every fetch makes a request.
            String id = "tt" + thread + "x" + round;
            switch (round % 4) {
            case 0:
                assertEquals("Title " + id, Dvmovie.getBasic(id, null).title());
                break;
            case 1: {
                List<BasicRecord> got = Dvmovie.getBasics(Arrays.asList(id, id + "b"));
                assertEquals(2, got.size());
                assertEquals(id, got.get(0).imdbId());
                assertEquals(id + "b", got.get(1).imdbId());
                break;
            }
            case 2:
                assertEquals(id.length() % 2 == 0, Dvmovie.isMovie(id));
                break;
            default: {
                DvmovieException e = assertThrows(DvmovieException.class,
                                                  () -> Dvmovie.getBasic("fail" + id, null));
                assertEquals("transport: no fail" + id, e.errorText());
            }
            }
        });
        assertEquals(1, mostInFlight.get());
    }

    /**
     * Every call into the library a backend might try, each refused from
     * inside a request. The status readers and version() read no library
     * state, and are not refused.
     */
    static final List<Runnable> CALLS = Arrays.asList(
            () -> Dvmovie.getBasic("tt1", null),
            () -> Dvmovie.getDetails(Arrays.asList("tt1"), null),
            () -> Dvmovie.isMovie("tt1"),
            () -> Dvmovie.cacheState("tt1"),
            () -> Dvmovie.cacheClear(),
            () -> Dvmovie.setBackend(null),
            () -> Dvmovie.useStub(),
            () -> Dvmovie.setBatchCeiling(3),
            () -> Dvmovie.shutdown());

    @Test
    void aBackendThatCallsBackInIsRefused() {
        List<Throwable> seen = new ArrayList<>();
        Dvmovie.setBackend(new RecordingBackend(r -> {
            for (Runnable call : CALLS) {
                try {
                    call.run();
                } catch (Throwable t) {
                    seen.add(t);
                }
            }
            return JavaBackendTest.ok(JavaBackendTest.basic("tt1"));
        }));
        // The outer call is undisturbed.
        assertEquals("tt1", Dvmovie.getBasic("tt1", null).imdbId());
        assertEquals(CALLS.size(), seen.size());
        for (Throwable t : seen) {
            assertEquals(IllegalStateException.class, t.getClass());
            assertTrue(t.getMessage().contains("inside a Backend request"), t.getMessage());
        }
        // The backend is still the one installed: nothing of the refused calls happened.
        assertEquals(24, Dvmovie.batchCeiling());

        // Left uncaught, the refusal is the outer call's transport failure.
        Dvmovie.setBackend(new RecordingBackend(r -> {
            Dvmovie.getBasic("tt2", null);
            return null;
        }));
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getBasic("tt3", null));
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("transport: " + seen.get(0).getMessage(), e.errorText());
    }

    @Test
    void otherThreadsWaitForACallInProgress() throws Exception {
        CountDownLatch inRequest = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Dvmovie.setBackend(new RecordingBackend(r -> {
            inRequest.countDown();
            assertTrue(release.await(30, TimeUnit.SECONDS));
            return JavaBackendTest.ok(JavaBackendTest.basic("tt1"));
        }));
        Future<BasicRecord> first = pool.submit(() -> Dvmovie.getBasic("tt1", null));
        assertTrue(inRequest.await(30, TimeUnit.SECONDS));
        // A second thread is not refused: it waits for the lock.
        Future<Long> second = pool.submit(Dvmovie::batchCeiling);
        Thread.sleep(100);
        assertFalse(second.isDone());
        release.countDown();
        assertEquals(Long.valueOf(24), second.get(30, TimeUnit.SECONDS));
        assertNotNull(first.get(30, TimeUnit.SECONDS));
    }
}
