package org.dvmovie;

import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * A call given up because its thread was interrupted: while it waited for
 * another thread's call to finish, or while its {@link Backend} was waiting
 * (the backend threw an {@link InterruptedException}, or an interrupted I/O
 * operation's exception). The thread's interrupt status is set again when
 * this is thrown, and {@link #getCause()} is the interruption. Like
 * {@link java.io.InterruptedIOException} among I/O failures, it is one kind
 * of the binding's failure: {@link #code()} is
 * {@link ResultCode#TRANSPORT}.
 */
public class DvmovieInterruptedException extends DvmovieException {
    private static final long serialVersionUID = 1L;

    /**
     * @param message what was interrupted
     * @param cause the interruption
     */
    public DvmovieInterruptedException(@Nullable String message, @Nullable Throwable cause) {
        super(ResultCode.TRANSPORT, message, 0, null, null, cause);
    }

    /**
     * An interrupted fetch, with what the library reported of it.
     *
     * @param errorText the library's message
     * @param httpStatus the HTTP status of the last request, 0 when none was made
     * @param headers the response headers of the last request; null for none
     * @param partialResults the records fetched before the failure; null for none
     * @param cause the interruption
     */
    public DvmovieInterruptedException(@Nullable String errorText, long httpStatus,
                                       @Nullable List<Header> headers,
                                       @Nullable List<?> partialResults,
                                       @Nullable Throwable cause) {
        super(ResultCode.TRANSPORT, errorText, httpStatus, headers, partialResults, cause);
    }
}
