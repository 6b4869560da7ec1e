package org.dvmovie;

import java.util.ArrayList;
import java.util.Collections;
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
    // the call in request order (a VM error before any other), set here or by
    // the glue when one escapes this class. Read and written only under Gate's
    // lock.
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

    // Whether the backend overrides send, and so can run several requests at
    // once: the glue then installs it as a many-request table.
    static boolean sendsMany(Backend backend) {
        try {
            return backend.getClass().getMethod("send", List.class)
                           .getDeclaringClass() != Backend.class;
        } catch (NoSuchMethodException e) {
            return false;
        }
    }

    // The requests of one send call, each as the glue hands it over: a null
    // body for a GET.
    static Answer[] send(Backend backend, byte[][] urls, byte[][] bodies, byte[][][] lines) {
        int n = urls.length;
        Answer[] out = new Answer[n];
        try {
            List<Request> requests = new ArrayList<>(n);
            for (int i = 0; i < n; i++) {
                List<String> header = null;
                if (lines[i] != null && lines[i].length > 0) {
                    header = new ArrayList<>(lines[i].length);
                    for (byte[] l : lines[i]) header.add(Texts.decode(l));
                }
                requests.add(new Request(bodies[i] != null ? "POST" : "GET",
                                         Texts.decode(urls[i]), bodies[i],
                                         bodies[i] != null ? "text/plain" : null, header));
            }
            List<Outcome> outcomes =
                    backend.send(Collections.unmodifiableList(requests));
            // What each request came to, in order; the first thing thrown is
            // kept for the facade, a VM error before any other.
            for (int i = 0; i < n; i++) {
                Outcome o = outcomes != null && i < outcomes.size() ? outcomes.get(i) : null;
                if (o == null) {
                    out[i] = new Answer(0, null, null, null, Texts.encodeLossy(
                            backend.getClass().getName() + " gave no outcome for "
                            + requests.get(i)));
                } else if (o.failure() != null) {
                    out[i] = failure(o.failure());
                } else {
                    out[i] = answer(o.response(), backend);
                }
            }
        } catch (Throwable t) {
            // The call as a whole failed: what is not answered yet fails with it.
            Answer failed = failure(t);
            for (int i = 0; i < n; i++) if (out[i] == null) out[i] = failed;
        }
        return out;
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
        if (failure == null || (t instanceof VirtualMachineError
                                && !(failure instanceof VirtualMachineError)))
            failure = t;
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
