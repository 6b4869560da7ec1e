package org.dvmovie;

import java.util.Objects;

/** One response header, as a {@link Backend} reports it. Immutable. */
public final class Header {
    private final String name;
    private final String value;

    /**
     * @param name the header name, such as {@code "Retry-After"}; the library
     *     keeps at most 63 bytes of its UTF-8 form
     * @param value the value; the library keeps at most 255 bytes, and null
     *     stands for an empty value
     */
    public Header(String name, String value) {
        this.name = name;
        this.value = value;
    }

    /** @return the header name */
    public String name() {
        return name;
    }

    /** @return the value */
    public String value() {
        return value;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof Header)) return false;
        Header h = (Header) o;
        return Objects.equals(name, h.name) && Objects.equals(value, h.value);
    }

    @Override
    public int hashCode() {
        return Objects.hash(name, value);
    }

    @Override
    public String toString() {
        return name + ": " + value;
    }
}
