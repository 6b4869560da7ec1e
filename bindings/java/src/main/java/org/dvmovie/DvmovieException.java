package org.dvmovie;

import java.util.Collections;
import java.util.List;
import java.util.Objects;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * A fetch that did not succeed: its result code, the library's message
 * ({@code dvmovie_last_error()}), the HTTP status and response headers of its
 * last request, and what a {@link Backend} threw, as the cause. A batch fetch
 * that failed part-way also carries the records of the batches before the
 * failing one.
 */
public class DvmovieException extends RuntimeException {
    private static final long serialVersionUID = 2L;

    /** The result code. */
    private final ResultCode code;
    /** The library's message, possibly empty. */
    private final String errorText;
    /** The HTTP status of the fetch's last request, 0 when none was made. */
    private final long httpStatus;
    private final transient List<Header> headers;
    private final transient List<?> partialResults;

    /**
     * As {@link #DvmovieException(ResultCode, String, long, List, List, Throwable)}
     * without headers or cause.
     *
     * @param code the result code, not {@link ResultCode#OK}
     * @param errorText the library's message, possibly empty; null stands for empty
     * @param httpStatus the HTTP status of the last request, 0 when none was made
     * @param partialResults the records fetched before the failure; null for none
     * @throws NullPointerException when code is null
     */
    public DvmovieException(@NotNull ResultCode code, @Nullable String errorText,
                            long httpStatus, @Nullable List<?> partialResults) {
        this(code, errorText, httpStatus, null, partialResults, null);
    }

    /**
     * @param code the result code, not {@link ResultCode#OK}
     * @param errorText the library's message, possibly empty; null stands for empty
     * @param httpStatus the HTTP status of the last request, 0 when none was made
     * @param headers the response headers of the last request; null for none
     * @param partialResults the records fetched before the failure; null for none
     * @param cause what the backend threw, or null
     * @throws NullPointerException when code is null
     */
    public DvmovieException(@NotNull ResultCode code, @Nullable String errorText,
                            long httpStatus, @Nullable List<Header> headers,
                            @Nullable List<?> partialResults, @Nullable Throwable cause) {
        super(message(code, errorText), cause);
        this.code = code;
        this.errorText = errorText == null ? "" : errorText;
        this.httpStatus = httpStatus;
        this.headers = headers == null ? Collections.<Header>emptyList()
                                       : Collections.unmodifiableList(headers);
        this.partialResults = partialResults == null
                ? Collections.emptyList()
                : Collections.unmodifiableList(partialResults);
    }

    private static String message(ResultCode code, String errorText) {
        Objects.requireNonNull(code, "code");
        return errorText == null || errorText.isEmpty() ? code.description() : errorText;
    }

    /** @return the result code */
    public @NotNull ResultCode code() {
        return code;
    }

    /**
     * @return the library's message exactly, such as {@code "HTTP 404"}; empty
     *     where the library leaves it so (out of memory, an answer without a
     *     record), while {@link #getMessage()} then describes the code
     */
    public @NotNull String errorText() {
        return errorText;
    }

    /**
     * @return the HTTP status of the fetch's last request, also after a
     *     transport failure (as the backend left it, often 0); 0 when no request
     *     was made
     */
    public long httpStatus() {
        return httpStatus;
    }

    /**
     * @return the response headers of the fetch's last request, in the order
     *     the backend gave them (at most 32, as the library keeps them); empty
     *     when it made none or they had none; never null
     */
    public @NotNull List<Header> headers() {
        // Both lists are transient: a deserialized copy comes without them.
        return headers != null ? headers : Collections.<Header>emptyList();
    }

    /**
     * @param name a header name, such as {@code "Retry-After"}, compared
     *     ignoring ASCII case; null names none
     * @return the value of the first header of that name in {@link #headers()},
     *     or null when there is none
     */
    public @Nullable String responseHeader(@Nullable String name) {
        return Header.find(headers, name);
    }

    /**
     * @return the records a batch fetch appended before it failed
     *     ({@link BasicRecord}s of {@code getBasics}, {@link DetailRecord}s of
     *     {@code getDetails}); empty for every other fetch, never null
     */
    public @NotNull List<?> partialResults() {
        return partialResults != null ? partialResults : Collections.emptyList();
    }
}
