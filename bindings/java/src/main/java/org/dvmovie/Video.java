package org.dvmovie;

import org.jetbrains.annotations.Nullable;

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

    Video(Flat in) {
        id = in.text();
        key = in.text();
        name = in.text();
        site = in.text();
        type = in.text();
        lang = in.text();
        region = in.text();
        size = in.i32();
    }

    /** @return the service's video id */
    public @Nullable String id() {
        return id;
    }

    /** @return the video's key on its site */
    public @Nullable String key() {
        return key;
    }

    /** @return the name */
    public @Nullable String name() {
        return name;
    }

    /** @return the hosting site */
    public @Nullable String site() {
        return site;
    }

    /** @return the kind of video */
    public @Nullable String type() {
        return type;
    }

    /** @return the language, ISO 639-1 */
    public @Nullable String lang() {
        return lang;
    }

    /** @return the country, ISO 3166-1 */
    public @Nullable String region() {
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
