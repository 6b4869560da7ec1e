package org.dvmovie;

import java.util.concurrent.locks.ReentrantLock;

// The one way into the library: it serves one caller at a time, so every
// native call runs inside run(), under one process-wide lock. What a Backend
// threw during the call is handed to the calling thread's CallState.
//
// Whatever is thrown, wherever, the lock is left as it was found. The lock is
// taken inside the try whose finally gives it back, and the finally asks the
// lock whether this thread holds it: the JDK's lock code runs in the stack's
// reserved area and delays a StackOverflowError to the moment it returns,
// which may be with the lock taken. Before the lock is touched, the stack is
// made to show it has room for more than the lock's own calls, so an
// overflow that is coming comes there, with nothing taken, and the finally
// never runs short of stack for the unlock.
final class Gate {
    private Gate() {}

    private static final ReentrantLock LOCK = new ReentrantLock();

    // Frames of headroom(): each at least as large as one of the lock's, and
    // more of them than its deepest call (unlock waking a waiter) makes.
    private static final int HEADROOM_FRAMES = 16;

    interface Body<T> {
        T run();
    }

    static <T> T run(Body<T> body) {
        // A backend runs under the lock of the call that made its request:
        // taking it again would start a second native call inside the first.
        if (LOCK.isHeldByCurrentThread()) {
            throw new IllegalStateException(
                    "dvmovie: called from inside a Backend request on the same thread; the"
                    + " library serves one call at a time, so a backend must not call Dvmovie");
        }
        Native.ensureLoaded();
        headroom(HEADROOM_FRAMES, 0, 0, 0, 0);
        try {
            LOCK.lockInterruptibly();
            BackendBridge.failure = null;
            T result = body.run();
            Throwable thrown = BackendBridge.failure;
            if (thrown != null) {
                BackendBridge.failure = null;
                CallState.mine().thrown = thrown;
            }
            return result;
        } catch (InterruptedException e) {
            // Thrown by the wait for the lock, before anything was called.
            Thread.currentThread().interrupt();
            throw new DvmovieInterruptedException(
                    "dvmovie: interrupted while waiting for another thread's call", e);
        } finally {
            if (LOCK.isHeldByCurrentThread()) LOCK.unlock();
        }
    }

    /** Whether the current thread is inside run(), as a Backend called from there is. */
    static boolean inside() {
        return LOCK.isHeldByCurrentThread();
    }

    // The arguments give each frame the size of a frame with a few locals.
    private static long headroom(int frames, long a, long b, long c, long d) {
        return frames == 0 ? a ^ b ^ c ^ d : headroom(frames - 1, b, c, d, a + frames);
    }
}
