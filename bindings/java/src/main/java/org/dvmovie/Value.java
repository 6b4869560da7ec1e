package org.dvmovie;

import java.util.Arrays;

/**
 * The common ground of the value classes: equality, hash code and text form
 * over their fields, in the order {@link Fields} lists them.
 */
abstract class Value {
    Value() {}

    // The fields' values, one per name of Fields.of(getClass()).
    abstract Object[] values();

    @Override
    public final boolean equals(Object o) {
        return o != null && o.getClass() == getClass()
                && Arrays.equals(values(), ((Value) o).values());
    }

    @Override
    public final int hashCode() {
        return Arrays.hashCode(values());
    }

    @Override
    public String toString() {
        String[] names = Fields.of(getClass());
        Object[] values = values();
        StringBuilder b = new StringBuilder(getClass().getSimpleName()).append('{');
        for (int i = 0; i < names.length; i++) {
            if (i > 0) b.append(", ");
            b.append(names[i]).append('=');
            if (values[i] instanceof String) {
                b.append('"').append(values[i]).append('"');
            } else {
                b.append(values[i]);
            }
        }
        return b.append('}').toString();
    }
}
