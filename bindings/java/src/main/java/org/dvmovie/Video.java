package org.dvmovie;

/** One video of a {@link DetailRecord}. Immutable; absent texts are null. */
public final class Video extends Value {
    private final String id;
    private final String key;
    private final String name;
    private final String site;
    private final String type;
    private final String lang;
    private final String region;
    private final int size;

    Video(byte[] pool, long id, long key, long name, long site, long type, long lang,
          long region, int size) {
        this.id = Texts.slice(pool, id);
        this.key = Texts.slice(pool, key);
        this.name = Texts.slice(pool, name);
        this.site = Texts.slice(pool, site);
        this.type = Texts.slice(pool, type);
        this.lang = Texts.slice(pool, lang);
        this.region = Texts.slice(pool, region);
        this.size = size;
    }

    /** @return the service's video id */
    public String id() {
        return id;
    }

    /** @return the video's key on its site */
    public String key() {
        return key;
    }

    /** @return the name */
    public String name() {
        return name;
    }

    /** @return the hosting site */
    public String site() {
        return site;
    }

    /** @return the kind of video */
    public String type() {
        return type;
    }

    /** @return the language, ISO 639-1 */
    public String lang() {
        return lang;
    }

    /** @return the country, ISO 3166-1 */
    public String region() {
        return region;
    }

    /** @return the service's size value; 0 when absent */
    public int size() {
        return size;
    }

    @Override
    Object[] values() {
        return new Object[] {id, key, name, site, type, lang, region, size};
    }
}
