package org.dvmovie;

import java.util.Collections;
import java.util.HashMap;
import java.util.Map;
import java.util.function.Function;


// The one list of every value class's fields, in the order of the native
// record schema, which is also the order in which each class reads them and
// of its values(). Each name is the class's accessor, the
// schema's field name in camel case, and each kind says how the field crosses
// from the glue (dvmovie_jni_records.h):
//   T text: String          I int: Integer, never null   i int: Integer or null
//   B tri-state: Boolean    D real: Double, never null   d real: Double or null
//   S texts: List<String>   L a list of the element class that follows it
// When the glue loads, check() compares these with the schema the glue was
// built from, so a field added there and not here fails the load, naming it.
final class Fields {
    private Fields() {}

    /**
     * One value class: its fields, and how it is made: an element reads its
     * fields from the block at once (read), a Record keeps its own bytes and
     * reads them when asked (wrap).
     */
    static final class Schema<T extends Value> {
        final Class<T> type;
        final String[] names;
        final char[] kinds;
        final Schema<?>[] elements;  // per field, the element class of an L
        final Function<Flat, T> read;
        final Function<byte[], T> wrap;

        static <T extends Record> Schema<T> record(Class<T> type, Function<byte[], T> wrap,
                                                  String fields, Schema<?>... lists) {
            return new Schema<>(type, null, wrap, fields, lists);
        }

        static <T extends Value> Schema<T> element(Class<T> type, Function<Flat, T> read,
                                                   String fields) {
            return new Schema<>(type, read, null, fields);
        }

        private Schema(Class<T> type, Function<Flat, T> read, Function<byte[], T> wrap,
                       String fields, Schema<?>... lists) {
            this.type = type;
            this.read = read;
            this.wrap = wrap;
            String[] parts = fields.split(" ");
            names = new String[parts.length];
            kinds = new char[parts.length];
            elements = new Schema<?>[parts.length];
            int list = 0;
            for (int k = 0; k < parts.length; k++) {
                int colon = parts[k].indexOf(':');
                names[k] = parts[k].substring(0, colon);
                kinds[k] = parts[k].charAt(colon + 1);
                if (kinds[k] == 'L') elements[k] = lists[list++];
            }
        }

        // As the glue describes a type: Class{name:K,...,list:L/Element}.
        String describe() {
            StringBuilder b = new StringBuilder(type.getSimpleName()).append('{');
            for (int k = 0; k < names.length; k++) {
                if (k > 0) b.append(',');
                b.append(names[k]).append(':').append(kinds[k]);
                if (elements[k] != null) b.append('/').append(elements[k].type.getSimpleName());
            }
            return b.append('}').toString();
        }
    }

    static final Schema<Rating> RATING =
            Schema.element(Rating.class, Rating::new, "source:T value:D");
    static final Schema<BasicRecord> BASIC = Schema.record(BasicRecord.class, BasicRecord::new,
            "imdbId:T title:T tagline:T plot:T posterUrl:T pictureUrl:T id:I year:i duration:i"
            + " isTv:B directors:S genres:S ratings:L", RATING);
    static final Schema<CastMember> CAST = Schema.element(CastMember.class, CastMember::new,
            "name:T id:T poster:T role:T birthday:T");
    static final Schema<Picture> PICTURE =
            Schema.element(Picture.class, Picture::new, "lang:T url:T w:I h:I");
    static final Schema<Provider> PROVIDER = Schema.element(Provider.class, Provider::new,
            "country:T providerId:T name:T logo:T type:T displayPriority:I");
    static final Schema<Video> VIDEO = Schema.element(Video.class, Video::new,
            "id:T key:T name:T site:T type:T lang:T region:T size:I");
    static final Schema<DetailRecord> DETAIL = Schema.record(DetailRecord.class,
            DetailRecord::new,
            "imdbId:T title:T originalTitle:T tagline:T plot:T posterUrl:T pictureUrl:T"
            + " titleType:T genres:T directors:T trailerUrl:T extension1:T logoBase64:T id:I"
            + " startYear:i endYear:i runtime:i isTv:B imdbRating:d cast:L pictures:L"
            + " providers:L videos:L related:S", CAST, PICTURE, PROVIDER, VIDEO);
    static final Schema<TranslationItem> TRANSLATION_ITEM = Schema.element(
            TranslationItem.class, TranslationItem::new,
            "title:T tagline:T plot:T directors:T actors:T lang:T region:T");
    static final Schema<Translation> TRANSLATION = Schema.record(Translation.class,
            Translation::new, "imdbId:T items:L", TRANSLATION_ITEM);

    // In the glue's order of types.
    static final Schema<?>[] ALL = {BASIC, RATING, DETAIL, CAST, PICTURE, PROVIDER, VIDEO,
                                    TRANSLATION, TRANSLATION_ITEM};

    static final Map<Class<? extends Value>, String[]> BY_CLASS;

    static {
        Map<Class<? extends Value>, String[]> m = new HashMap<>();
        for (Schema<?> s : ALL) m.put(s.type, s.names);
        BY_CLASS = Collections.unmodifiableMap(m);
    }

    static String[] of(Class<? extends Value> c) {
        return BY_CLASS.get(c);
    }

    /**
     * The first difference between these classes and the glue's schema, or
     * null when they agree. The glue names fields as C does (imdb_id), these
     * in camel case (imdbId).
     */
    static String check(String glue) {
        String[] theirs = camelCase(glue).split(";");
        for (int i = 0; i < Math.max(theirs.length, ALL.length); i++) {
            String mine = i < ALL.length ? ALL[i].describe() : "(no class)";
            String other = i < theirs.length ? theirs[i] : "(no type)";
            if (!mine.equals(other))
                return "the glue has " + other + " where the Java classes have " + mine;
        }
        return null;
    }

    static String camelCase(String s) {
        StringBuilder b = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '_' && i + 1 < s.length()) {
                b.append(Character.toUpperCase(s.charAt(++i)));
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }
}
