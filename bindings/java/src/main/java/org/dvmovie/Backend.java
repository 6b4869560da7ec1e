package org.dvmovie;

import java.util.ArrayList;
import java.util.List;
import org.jetbrains.annotations.NotNull;

/**
 * An IO backend written in Java: the library makes every request of a fetch
 * through it once it is installed with {@link Dvmovie#setBackend(Backend)}.
 *
 * <p>Its methods run synchronously on the thread that called the fetch, while
 * that fetch holds the binding's lock: other threads wait meanwhile, and a
 * call into {@link Dvmovie} from inside them fails with an
 * {@link IllegalStateException}.
 *
 * <p>A backend that can run several requests at once overrides
 * {@link #send(List)}: a batch fetch then hands it up to
 * {@link Dvmovie#parallel()} requests in one call, and reads the answers in
 * order. A backend that does not is asked one request at a time through
 * {@link #get} and {@link #post}, each only once the answer before it was
 * read.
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

    /**
     * Performs several requests, concurrently if the backend can, and hands
     * back one outcome per request, in the requests' order: the server's
     * {@link Response}, or what a transport failure threw (as {@link #get}
     * would throw it). Everything of one call runs before it returns. The
     * default runs them one after another through {@link #get} and
     * {@link #post}; a backend that keeps it is asked one request at a time.
     *
     * @param requests the requests, at most {@link Dvmovie#parallel()}
     * @return their outcomes, as many as there are requests, none null
     */
    default @NotNull List<Outcome> send(@NotNull List<Request> requests) {
        List<Outcome> out = new ArrayList<>(requests.size());
        for (Request r : requests) {
            try {
                out.add(Outcome.of(r.isPost() ? post(r.url(), r.bodyShared(), r.contentType())
                                              : get(r.url())));
            } catch (Throwable t) {
                out.add(Outcome.failed(t));
            }
        }
        return out;
    }
}
