package org.dvmovie;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * What a {@link Backend} hands back when the server answered. Immutable: the
 * body and the header list are copied on the way in and the body again on the
 * way out.
 *
 * <p>The library reads a body up to its first NUL byte, as it does for every
 * backend; a body of no bytes is no body. Of the headers it keeps the first
 * 32 that have a name (a null or empty name is left out), each name cut at 63
 * bytes and each value at 255 bytes of their UTF-8 form.
 */
public final class Response {
    private final int status;
    private final byte[] body;
    private final List<Header> headers;

    /**
     * @param status the HTTP status
     * @param body the body bytes; null or empty when the answer has none,
     *     which the library reports as {@link ResultCode#EMPTY}
     * @param headers the response headers in the order received; null for none
     */
    public Response(int status, @Nullable byte[] body, @Nullable List<Header> headers) {
        this(status, body, headers, true);
    }

    // A backend's own answer: the body and the (unmodifiable) header list are
    // nobody else's, so they are taken as they are instead of copied.
    static Response taking(int status, byte[] body, List<Header> headers) {
        return new Response(status, body, headers, false);
    }

    private Response(int status, byte[] body, List<Header> headers, boolean copy) {
        this.status = status;
        this.body = body == null || !copy ? body : body.clone();
        this.headers = headers == null || headers.isEmpty()
                ? Collections.<Header>emptyList()
                : copy ? Collections.unmodifiableList(new ArrayList<>(headers)) : headers;
    }

    /** @return the HTTP status */
    public int status() {
        return status;
    }

    /**
     * @return a copy of the body as it was given: null for null, and an empty
     *     array for an empty one
     */
    public @Nullable byte[] body() {
        return body == null ? null : body.clone();
    }

    /** @return the headers, never null */
    public @NotNull List<Header> headers() {
        return headers;
    }

    // The bridge hands the body to native code, which copies it at once: no
    // second copy of what may be a large array.
    byte[] bodyShared() {
        return body;
    }
}
