package org.dvmovie;

/** One cast member of a {@link DetailRecord}. Immutable; absent texts are null. */
public final class CastMember extends Value {
    private final String name;
    private final String id;
    private final String poster;
    private final String role;
    private final String birthday;

    CastMember(byte[] pool, long name, long id, long poster, long role, long birthday) {
        this.name = Texts.slice(pool, name);
        this.id = Texts.slice(pool, id);
        this.poster = Texts.slice(pool, poster);
        this.role = Texts.slice(pool, role);
        this.birthday = Texts.slice(pool, birthday);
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
