package org.dvmovie;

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
    public String name() {
        return name;
    }

    /** @return the service's id or name of the person */
    public String id() {
        return id;
    }

    /** @return the picture address */
    public String poster() {
        return poster;
    }

    /** @return the character or role played */
    public String role() {
        return role;
    }

    /** @return the birth date, as the service writes it */
    public String birthday() {
        return birthday;
    }

    @Override
    Object[] values() {
        return new Object[] {name, id, poster, role, birthday};
    }
}
