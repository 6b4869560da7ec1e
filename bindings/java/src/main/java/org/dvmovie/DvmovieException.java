package org.dvmovie;

import java.util.Collections;
import java.util.List;

/**
 * A fetch that did not succeed: its result code, the library's message
 * ({@code dvmovie_last_error()}) and the HTTP status of its last request. A
 * batch fetch that failed part-way also carries the records of the batches
 * before the failing one.
 */
public class DvmovieException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final ResultCode code;
    private final String errorText;
    private final long httpStatus;
    private final transient List<?> partialResults;

    /**
     * @param code the result code, not {@link ResultCode#OK}
     * @param errorText the library's message, possibly empty
     * @param httpStatus the HTTP status of the last request, 0 when none was made
     * @param partialResults the records fetched before the failure; null for none
     */
    public DvmovieException(ResultCode code, String errorText, long httpStatus,
                            List<?> partialResults) {
        super(errorText == null || errorText.isEmpty() ? code.description() : errorText);
        this.code = code;
        this.errorText = errorText == null ? "" : errorText;
        this.httpStatus = httpStatus;
        this.partialResults = partialResults == null
                ? Collections.emptyList()
                : Collections.unmodifiableList(partialResults);
    }

    /** @return the result code */
    public ResultCode code() {
        return code;
    }

    /**
     * @return the library's message exactly, such as {@code "HTTP 404"}; empty
     *     where the library leaves it so (out of memory, an answer without a
     *     record), while {@link #getMessage()} then describes the code
     */
    public String errorText() {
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
     * @return the records a batch fetch appended before it failed
     *     ({@link BasicRecord}s of {@code getBasics}, {@link DetailRecord}s of
     *     {@code getDetails}); empty for every other fetch, never null
     */
    public List<?> partialResults() {
        return partialResults;
    }
}
