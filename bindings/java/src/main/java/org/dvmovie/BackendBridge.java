package org.dvmovie;

import java.util.List;

// What native code calls to run a request on a Java Backend. Everything that
// needs Java is done here: the URL decoded, the backend called, what it threw
// kept and described, the response flattened into bytes. The glue then only
// copies arrays.
final class BackendBridge {
    private BackendBridge() {}

    /** The most headers the library's table holds. */
    static final int MAX_HEADERS = 32;

    // What the backend threw during the current call, for the facade to give
    // its caller once the native call has returned: the first throwable of
    // the call, set here or by the glue when one escapes this class. Read and
    // written only under Gate's lock.
    static Throwable failure;

    // A request's outcome: error is non-null for a transport failure, and
    // then nothing else counts.
    static final class Answer {
        final int status;
        final byte[] body;
        final byte[][] headerNames;
        final byte[][] headerValues;
        final byte[] error;

        Answer(int status, byte[] body, byte[][] headerNames, byte[][] headerValues,
               byte[] error) {
            this.status = status;
            this.body = body;
            this.headerNames = headerNames;
            this.headerValues = headerValues;
            this.error = error;
        }
    }

    static Answer get(Backend backend, byte[] url) {
        try {
            return answer(backend.get(Texts.decode(url)), backend);
        } catch (Throwable t) {
            return failure(t);
        }
    }

    static Answer post(Backend backend, byte[] url, byte[] body, byte[] contentType) {
        try {
            return answer(backend.post(Texts.decode(url), body, Texts.decode(contentType)),
                          backend);
        } catch (Throwable t) {
            return failure(t);
        }
    }

    // The message of a throwable, or its class name when it has none: what
    // the library reports after "transport: ".
    static byte[] describe(Throwable t) {
        String m = t.getMessage();
        return Texts.encodeLossy(m == null || m.isEmpty() ? t.getClass().getName() : m);
    }

    private static Answer failure(Throwable t) {
        if (failure == null) failure = t;
        // The request is abandoned, not the thread: keep its interrupt for
        // whoever waits further up.
        if (t instanceof InterruptedException) Thread.currentThread().interrupt();
        return new Answer(0, null, null, null, describe(t));
    }

    private static boolean named(Header h) {
        return h != null && h.name() != null && !h.name().isEmpty();
    }

    private static Answer answer(Response r, Backend backend) {
        if (r == null) {
            return new Answer(0, null, null, null, Texts.encodeLossy(
                    backend.getClass().getName() + " returned no Response"));
        }
        List<Header> headers = r.headers();
        int n = 0;
        for (Header h : headers) {
            if (n < MAX_HEADERS && named(h)) n++;
        }
        byte[][] names = new byte[n][];
        byte[][] values = new byte[n][];
        int k = 0;
        for (Header h : headers) {
            if (k == n) break;
            if (!named(h)) continue;
            names[k] = Texts.encodeLossy(h.name());
            values[k] = h.value() == null ? new byte[0] : Texts.encodeLossy(h.value());
            k++;
        }
        // No bytes is no body, whichever way the backend says it.
        byte[] body = r.bodyShared();
        return new Answer(r.status(), body != null && body.length == 0 ? null : body, names,
                          values, null);
    }
}
