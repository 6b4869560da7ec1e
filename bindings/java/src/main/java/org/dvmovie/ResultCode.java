package org.dvmovie;

import org.jetbrains.annotations.NotNull;

/** The library's result codes; {@link #value()} is the number the C API returns. */
public enum ResultCode {
    /** Success. */
    OK(0, "success"),
    /** The backend reported a transport failure. */
    TRANSPORT(1, "transport failure"),
    /** The server answered with a status outside 200..299. */
    HTTP(2, "HTTP status outside 200..299"),
    /** The answer is not JSON, of the wrong shape, or not a known word. */
    BAD_ANSWER(3, "unreadable answer"),
    /** The request succeeded but carried no usable payload. */
    EMPTY(4, "no usable payload"),
    /** A required argument is missing. */
    ARG(6, "required argument missing"),
    /** No backend is installed, or it lacks the callback the request needs. */
    NO_BACKEND(7, "no backend"),
    /** Memory ran out. */
    NO_MEMORY(8, "out of memory");

    private final int value;
    private final String description;

    ResultCode(int value, String description) {
        this.value = value;
        this.description = description;
    }

    /** @return the C API's number of the code */
    public int value() {
        return value;
    }

    /** @return a short description, for messages the library leaves empty */
    public @NotNull String description() {
        return description;
    }

    /**
     * @param value a number the C API returned
     * @return its code
     * @throws IllegalArgumentException for a number that is no result code
     */
    public static @NotNull ResultCode of(int value) {
        for (ResultCode c : values()) {
            if (c.value == value) return c;
        }
        throw new IllegalArgumentException("no dvmovie result code " + value);
    }
}
