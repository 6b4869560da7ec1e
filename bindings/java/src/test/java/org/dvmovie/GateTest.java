package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The way into the library under stress: calls that run out of stack at
 * every point, waits that are interrupted, and many threads whose status must
 * stay their own.
 */
class GateTest {
    private ExecutorService pool;

    @BeforeEach
    void start() {
        pool = Executors.newCachedThreadPool();
        Dvmovie.shutdown();
        Dvmovie.setHost(JavaBackendTest.HOST);
        Dvmovie.setBatchCeiling(0);
    }

    @AfterEach
    void stop() throws InterruptedException {
        pool.shutdownNow();
        assertTrue(pool.awaitTermination(30, TimeUnit.SECONDS));
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
    }

    // MARK: running out of stack

    private static int overflows;

    // Calls `call` at every depth from here down to the end of the stack: near
    // the end the overflow comes at every point of the call, one depth after
    // another, and is caught there. Ends with the overflow of the descent.
    private static void descend(Runnable call) {
        try {
            call.run();
        } catch (StackOverflowError e) {
            overflows++;
        } catch (DvmovieException e) {
            // An overflow inside a Java backend is the fetch's transport failure
            // when the bridge can still report it, and thrown as itself otherwise.
        }
        descend(call);
    }

    // On a thread with a stack of its own size, so that JIT and interpreter
    // frames meet the end at different points.
    private void overflowEverywhere(Runnable call, long stackSize) throws Exception {
        AtomicReference<Throwable> failed = new AtomicReference<>();
        Thread t = new Thread(null, () -> {
            for (int round = 0; round < 3; round++) {
                overflows = 0;
                try {
                    descend(call);
                } catch (StackOverflowError expected) {
                    // the descent's own
                }
                if (overflows == 0) failed.set(new AssertionError("no call overflowed"));
                // This thread is not left inside: its next call is served.
                try {
                    assertFalse(Gate.inside());
                    call.run();
                } catch (Throwable e) {
                    failed.set(e);
                }
            }
        }, "overflow", stackSize);
        // Another thread keeps calling meanwhile, so that waiters are there to be
        // woken whenever the lock is given back.
        AtomicBoolean done = new AtomicBoolean();
        Future<Integer> other = pool.submit(() -> {
            int calls = 0;
            while (!done.get()) {
                Dvmovie.batchCeiling();
                calls++;
            }
            return calls;
        });
        t.start();
        t.join(120_000);
        done.set(true);
        assertFalse(t.isAlive(), "the overflowing thread is stuck");
        if (failed.get() != null) throw new AssertionError(failed.get());
        assertTrue(other.get(30, TimeUnit.SECONDS) > 0, "the other thread was served");
        // And any thread is served afterwards.
        assertEquals(Long.valueOf(24), pool.submit(Dvmovie::batchCeiling).get(30, TimeUnit.SECONDS));
    }

    @Test
    void anOverflowAnywhereInACallLeavesNothingTaken() throws Exception {
        Dvmovie.useCanned(CannedDataTest.CANNED);
        Dvmovie.getBasic("tt0111161");
        for (long stack : new long[] {256 << 10, 1 << 20}) {
            overflowEverywhere(() -> Dvmovie.cacheState("tt0111161"), stack);
            overflowEverywhere(() -> Dvmovie.getBasic("tt0111161"), stack);
        }
        overflowEverywhere(() -> Dvmovie.getDetails(Arrays.asList("tt0111161", "tt0068646"),
                                                    null), 512 << 10);
    }

    @Test
    void anOverflowInsideAJavaBackendLeavesNothingTaken() throws Exception {
        Dvmovie.setBackend(RecordingBackend.always(200, JavaBackendTest.basic("tt1")));
        overflowEverywhere(() -> Dvmovie.getBasic("tt1"), 512 << 10);
        // A backend that overflows of its own: the error goes on as itself.
        Dvmovie.setBackend(new RecordingBackend(r -> {
            recurse(0);
            return null;
        }));
        assertThrows(StackOverflowError.class, () -> Dvmovie.getBasic("tt2"));
        assertFalse(Gate.inside());
        assertEquals(Long.valueOf(24), pool.submit(Dvmovie::batchCeiling).get(30, TimeUnit.SECONDS));
    }

    private static int recurse(int n) {
        return recurse(n + 1) + 1;
    }

    // MARK: waiting

    @Test
    void waitingForAnotherThreadsCallCanBeInterrupted() throws Exception {
        CountDownLatch inRequest = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Dvmovie.setBackend(new RecordingBackend(r -> {
            inRequest.countDown();
            assertTrue(release.await(60, TimeUnit.SECONDS));
            return JavaBackendTest.ok(JavaBackendTest.basic("tt1"));
        }));
        Future<BasicRecord> slow = pool.submit(() -> Dvmovie.getBasic("tt1"));
        assertTrue(inRequest.await(30, TimeUnit.SECONDS));

        AtomicReference<Thread> waiter = new AtomicReference<>();
        CountDownLatch waiting = new CountDownLatch(1);
        Future<Boolean> waited = pool.submit((Callable<Boolean>) () -> {
            waiter.set(Thread.currentThread());
            waiting.countDown();
            DvmovieInterruptedException e = assertThrows(DvmovieInterruptedException.class,
                                                         () -> Dvmovie.cacheState("tt1"));
            assertTrue(e.getCause() instanceof InterruptedException, String.valueOf(e));
            assertEquals(ResultCode.TRANSPORT, e.code());
            return Thread.currentThread().isInterrupted();
        });
        assertTrue(waiting.await(30, TimeUnit.SECONDS));
        Thread.sleep(100);  // into the wait
        waiter.get().interrupt();
        assertTrue(waited.get(10, TimeUnit.SECONDS), "the interrupt status is kept");

        // A thread interrupted before it calls gives up at once, its status kept.
        Future<Boolean> early = pool.submit((Callable<Boolean>) () -> {
            Thread.currentThread().interrupt();
            assertThrows(DvmovieInterruptedException.class, Dvmovie::batchCeiling);
            return Thread.interrupted();
        });
        assertTrue(early.get(10, TimeUnit.SECONDS));

        release.countDown();
        assertEquals("tt1", slow.get(30, TimeUnit.SECONDS).imdbId());
    }

    // MARK: status per thread

    static final int THREADS = 16;
    static final int ROUNDS = 100;

    // Ids "f<thread>-<round>" fail with 503 and a Retry-After of their own;
    // "ok<thread>" succeed with an X-Thread header of their own.
    private static Response answer(RecordingBackend.Request r) {
        String id = r.url.substring(r.url.indexOf("imdbId=") + 7).split("&")[0];
        if (id.startsWith("f")) {
            return new Response(503, "busy".getBytes(StandardCharsets.UTF_8),
                                Arrays.asList(new Header("Retry-After", id)));
        }
        Thread.yield();
        return new Response(200, JavaBackendTest.basic(id).getBytes(StandardCharsets.UTF_8),
                            Arrays.asList(new Header("X-Thread", id)));
    }

    @Test
    void eachThreadReadsWhatItsOwnCallsLeft() throws Exception {
        Dvmovie.setBackend(new RecordingBackend(GateTest::answer));
        CountDownLatch go = new CountDownLatch(1);
        List<Future<?>> done = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int thread = t;
            done.add(pool.submit((Callable<Void>) () -> {
                go.await();
                String mine = "ok" + thread;
                for (int round = 0; round < ROUNDS; round++) {
                    String id = "f" + thread + "-" + round;
                    DvmovieException e = assertThrows(DvmovieException.class,
                                                      () -> Dvmovie.getBasic(id));
                    assertEquals(id, e.responseHeader("retry-after"));
                    assertEquals(503, e.httpStatus());
                    assertEquals(id, Dvmovie.lastResponseHeader("Retry-After"));
                    assertEquals(503, Dvmovie.lastHttpStatus());
                    assertEquals("HTTP 503", Dvmovie.lastError());

                    Dvmovie.getBasic(mine);  // a request the first time, a hit after
                    assertEquals(0, Dvmovie.lastHttpStatus() % 200);
                    assertEquals("", Dvmovie.lastError());
                    if (round == 0) {
                        assertEquals(mine, Dvmovie.lastResponseHeader("X-Thread"));
                    } else {
                        // A hit made no request: what this thread's last request
                        // left stays, whatever other threads fetched since.
                        assertEquals(0, Dvmovie.lastHttpStatus());
                        assertEquals(id, Dvmovie.lastResponseHeader("Retry-After"));
                        assertNull(Dvmovie.lastResponseHeader("X-Thread"));
                    }
                }
                return null;
            }));
        }
        go.countDown();
        for (Future<?> f : done) f.get(120, TimeUnit.SECONDS);
        // A thread that fetched nothing has nothing.
        AtomicReference<Object[]> fresh = new AtomicReference<>();
        Thread t = new Thread(() -> fresh.set(new Object[] {
            Dvmovie.lastResponseHeader("Retry-After"), Dvmovie.lastHttpStatus(),
            Dvmovie.lastError(), Dvmovie.lastResponseHeaders()}));
        t.start();
        t.join(10_000);
        assertEquals(Arrays.asList(null, 0L, "", new ArrayList<Header>()),
                     Arrays.asList(fresh.get()));
        if (Dvmovie.lastHttpStatus() != 0) fail("this thread fetched nothing");
    }
}
