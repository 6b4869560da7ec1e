package org.dvmovie;

import org.jetbrains.annotations.NotNull;

/**
 * An IO backend written in Java: the library makes every request of a fetch
 * through it once it is installed with {@link Dvmovie#setBackend(Backend)}.
 *
 * <p>Both methods run synchronously on the thread that called the fetch, while
 * that fetch holds the binding's lock: other threads wait meanwhile, and a
 * call into {@link Dvmovie} from inside them fails with an
 * {@link IllegalStateException}.
 *
 * <p>Return a {@link Response} whenever the server answered, whatever its
 * status. Throw for a transport failure (no connection, time-out, a body too
 * large): whatever is thrown, an {@code IOException} or another, becomes the
 * library's transport failure ({@link ResultCode#TRANSPORT}), whose message is
 * the throwable's message, or its class name when it has none; the fetch's
 * {@link DvmovieException} carries the throwable as its cause. A
 * {@link VirtualMachineError} is thrown again as it is once the library has
 * returned, and an {@link InterruptedException} or an interrupted I/O
 * operation's exception ends the fetch with a
 * {@link DvmovieInterruptedException}, the thread's interrupt status set.
 */
public interface Backend {
    /**
     * Performs a GET.
     *
     * @param url the whole URL, base URL included
     * @return the answer
     * @throws Exception a transport failure
     */
    @NotNull Response get(@NotNull String url) throws Exception;

    /**
     * Performs a POST.
     *
     * @param url the whole URL, base URL included
     * @param body the request body, a comma-separated id list in UTF-8
     * @param contentType the body's content type, always {@code "text/plain"}
     * @return the answer
     * @throws Exception a transport failure
     */
    @NotNull Response post(@NotNull String url, @NotNull byte[] body, @NotNull String contentType)
            throws Exception;
}
