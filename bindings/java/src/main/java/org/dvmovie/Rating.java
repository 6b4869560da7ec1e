package org.dvmovie;

import org.jetbrains.annotations.Nullable;

/** One rating of a {@link BasicRecord}: a source and its value. Immutable. */
public final class Rating extends Value {
    private final String source;
    private final double value;

    Rating(Flat in) {
        source = in.text();
        value = in.f64();
    }

    /** @return the rating source's name, such as {@code "imDb"}; null when absent */
    public @Nullable String source() {
        return source;
    }

    /** @return the rating; 0 when the answer gives no number */
    public double value() {
        return value;
    }

    @Override
    Object[] values() {
        return new Object[] {source, value};
    }
}
