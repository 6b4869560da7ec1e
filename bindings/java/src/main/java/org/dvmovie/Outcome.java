package org.dvmovie;

import java.util.Objects;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * What one request of a {@link Backend#send(List)} call came to: the
 * server's {@link Response}, or what was thrown for a transport failure.
 * Immutable.
 */
public final class Outcome {
    private final Response response;
    private final Throwable failure;

    private Outcome(Response response, Throwable failure) {
        this.response = response;
        this.failure = failure;
    }

    /**
     * @param response the server's answer
     * @return the outcome of a request the server answered
     * @throws NullPointerException for null
     */
    public static @NotNull Outcome of(@NotNull Response response) {
        return new Outcome(Objects.requireNonNull(response, "response"), null);
    }

    /**
     * @param failure what the transport failure threw, as {@link Backend#get}
     *     would throw it
     * @return the outcome of a request that failed
     * @throws NullPointerException for null
     */
    public static @NotNull Outcome failed(@NotNull Throwable failure) {
        return new Outcome(null, Objects.requireNonNull(failure, "failure"));
    }

    /** @return the answer, or null for a transport failure */
    public @Nullable Response response() {
        return response;
    }

    /** @return what the transport failure threw, or null when the server answered */
    public @Nullable Throwable failure() {
        return failure;
    }
}
