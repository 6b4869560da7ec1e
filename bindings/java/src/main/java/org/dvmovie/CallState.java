package org.dvmovie;

import java.util.Collections;
import java.util.List;

// What one thread's calls leave, kept per thread: the status of its last
// fetch, what its backend threw in its last call, and the array its fetches'
// blocks come back in (Flat.Outcome), reused from call to call.
final class CallState {
    private CallState() {}

    private static final ThreadLocal<CallState> MINE = new ThreadLocal<>();

    // A block this large or smaller is kept for the next call.
    private static final int KEPT_BLOCK = 64 * 1024;

    long httpStatus;
    String error = "";
    List<Header> headers = Collections.emptyList();
    Throwable thrown;
    private byte[] scratch;

    static CallState mine() {
        CallState s = MINE.get();
        if (s == null) MINE.set(s = new CallState());
        return s;
    }

    /** Null when the thread has made no fetch. */
    static CallState peek() {
        return MINE.get();
    }

    static void forget() {
        MINE.remove();
    }

    byte[] scratch() {
        if (scratch == null) scratch = new byte[8 * 1024];
        return scratch;
    }

    // A block larger than the scratch array came back in its own: it becomes
    // the scratch array while it is not too large to keep.
    void cameBack(byte[] block) {
        if (block != scratch && block.length <= KEPT_BLOCK) scratch = block;
    }
}
