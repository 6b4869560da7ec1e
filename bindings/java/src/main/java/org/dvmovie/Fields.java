package org.dvmovie;

import java.util.Collections;
import java.util.HashMap;
import java.util.Map;

// The one list of every value class's fields, in the order of the native
// record schema, which is also the order of each class's constructor and of
// its values(). Each name is the class's accessor: the schema's field name in
// camel case. Native code builds each constructor's signature from the schema
// when it loads, so a field added there and not here fails the load; the
// tests compare these names with the schema's.
final class Fields {
    private Fields() {}

    static final Map<Class<? extends Value>, String[]> BY_CLASS;

    static {
        Map<Class<? extends Value>, String[]> m = new HashMap<>();
        m.put(Rating.class, new String[] {"source", "value"});
        m.put(BasicRecord.class, new String[] {
            "imdbId", "title", "tagline", "plot", "posterUrl", "pictureUrl", "id", "year",
            "duration", "isTv", "directors", "genres", "ratings"});
        m.put(CastMember.class, new String[] {"name", "id", "poster", "role", "birthday"});
        m.put(Picture.class, new String[] {"lang", "url", "w", "h"});
        m.put(Provider.class, new String[] {
            "country", "providerId", "name", "logo", "type", "displayPriority"});
        m.put(Video.class, new String[] {
            "id", "key", "name", "site", "type", "lang", "region", "size"});
        m.put(DetailRecord.class, new String[] {
            "imdbId", "title", "originalTitle", "tagline", "plot", "posterUrl", "pictureUrl",
            "titleType", "genres", "directors", "trailerUrl", "extension1", "logoBase64", "id",
            "startYear", "endYear", "runtime", "isTv", "imdbRating", "cast", "pictures",
            "providers", "videos", "related"});
        m.put(TranslationItem.class, new String[] {
            "title", "tagline", "plot", "directors", "actors", "lang", "region"});
        m.put(Translation.class, new String[] {"imdbId", "items"});
        BY_CLASS = Collections.unmodifiableMap(m);
    }

    static String[] of(Class<? extends Value> c) {
        return BY_CLASS.get(c);
    }
}
