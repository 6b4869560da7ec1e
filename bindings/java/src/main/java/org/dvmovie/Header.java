package org.dvmovie;

import java.util.List;
import java.util.Objects;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/** One response header, as a {@link Backend} reports it. Immutable. */
public final class Header {
    private final String name;
    private final String value;

    /**
     * @param name the header name, such as {@code "Retry-After"}; the library
     *     keeps at most 63 bytes of its UTF-8 form, and leaves out a header
     *     whose name is null or empty
     * @param value the value; the library keeps at most 255 bytes, and null
     *     stands for an empty value
     */
    public Header(@Nullable String name, @Nullable String value) {
        this.name = name;
        this.value = value;
    }

    /** @return the header name as it was given, possibly null */
    public @Nullable String name() {
        return name;
    }

    /** @return the value as it was given, possibly null */
    public @Nullable String value() {
        return value;
    }

    // The first of `headers` named `name`, ignoring ASCII case as the library
    // does: its value, or null.
    static String find(List<Header> headers, String name) {
        if (name == null || headers == null) return null;
        for (Header h : headers) {
            if (h.name != null && sameIgnoringAsciiCase(h.name, name)) {
                return h.value == null ? "" : h.value;
            }
        }
        return null;
    }

    private static boolean sameIgnoringAsciiCase(String a, String b) {
        if (a.length() != b.length()) return false;
        for (int i = 0; i < a.length(); i++) {
            char x = a.charAt(i), y = b.charAt(i);
            if (x == y) continue;
            if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
            if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
            if (x != y) return false;
        }
        return true;
    }

    @Override
    public boolean equals(@Nullable Object o) {
        if (!(o instanceof Header)) return false;
        Header h = (Header) o;
        return Objects.equals(name, h.name) && Objects.equals(value, h.value);
    }

    @Override
    public int hashCode() {
        return Objects.hash(name, value);
    }

    @Override
    public @NotNull String toString() {
        return name + ": " + value;
    }
}
