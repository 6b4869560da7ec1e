package org.dvmovie;

import org.jetbrains.annotations.Nullable;

/** One cast member of a {@link DetailRecord}. Immutable; absent texts are null. */
public final class CastMember extends Value {
    private final String name;
    private final String id;
    private final String poster;
    private final String role;
    private final String birthday;

    CastMember(Flat in) {
        name = in.text();
        id = in.text();
        poster = in.text();
        role = in.text();
        birthday = in.text();
    }

    /** @return the person's name */
    public @Nullable String name() {
        return name;
    }

    /** @return the service's id or name of the person */
    public @Nullable String id() {
        return id;
    }

    /** @return the picture address */
    public @Nullable String poster() {
        return poster;
    }

    /** @return the character or role played */
    public @Nullable String role() {
        return role;
    }

    /** @return the birth date, as the service writes it */
    public @Nullable String birthday() {
        return birthday;
    }

    @Override
    Object[] values() {
        return new Object[] {name, id, poster, role, birthday};
    }
}
