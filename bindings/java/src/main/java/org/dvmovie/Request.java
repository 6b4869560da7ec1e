package org.dvmovie;

import java.util.Collections;
import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * One request of a {@link Backend#send(List)} call, as the library makes it.
 * Immutable.
 */
public final class Request {
    private final String method;
    private final String url;
    private final byte[] body;
    private final String contentType;
    private final List<String> headerLines;

    Request(String method, String url, byte[] body, String contentType,
            List<String> headerLines) {
        this.method = method;
        this.url = url;
        this.body = body;
        this.contentType = contentType;
        this.headerLines = headerLines == null ? Collections.<String>emptyList()
                                               : Collections.unmodifiableList(headerLines);
    }

    /** @return {@code "GET"} or {@code "POST"} */
    public @NotNull String method() {
        return method;
    }

    /** @return whether this is a POST, which has a body */
    public boolean isPost() {
        return "POST".equals(method);
    }

    /** @return the whole URL, base URL included */
    public @NotNull String url() {
        return url;
    }

    /** @return a copy of a POST's body (a comma-separated id list in UTF-8), or null for a GET */
    public @Nullable byte[] body() {
        return body == null ? null : body.clone();
    }

    /** @return a POST's content type, {@code "text/plain"}, or null for a GET */
    public @Nullable String contentType() {
        return contentType;
    }

    /**
     * @return extra request header lines, each {@code "Name: value"}; empty
     *     for the library's own fetches, never null
     */
    public @NotNull List<String> headerLines() {
        return headerLines;
    }

    // The body without a copy, for the default send.
    byte[] bodyShared() {
        return body;
    }

    @Override
    public @NotNull String toString() {
        return method + " " + url;
    }
}
