package org.dvmovie;

import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * One title in short form, as {@link Dvmovie#getBasic} and
 * {@link Dvmovie#getBasics} fetch it. Immutable.
 *
 * <p>Absent values: a text the answer lacks is null (an empty text is a value
 * of its own); a number the library marks absent is null; lists are never
 * null, and empty when absent. The library reads a missing {@link #id()} as 0,
 * which is also a value, so that one stays an {@code int}.
 */
public final class BasicRecord extends Record {
    // Made on first use, from the record itself.
    private volatile String json;

    BasicRecord(byte[] bytes) {
        super(Fields.BASIC, bytes);
    }

    /** @return the title's IMDb id, such as {@code "tt0111161"} */
    public @Nullable String imdbId() {
        return text(0);
    }

    /** @return the display title */
    public @Nullable String title() {
        return text(1);
    }

    /** @return the tag line */
    public @Nullable String tagline() {
        return text(2);
    }

    /** @return the plot summary */
    public @Nullable String plot() {
        return text(3);
    }

    /** @return the poster address; "" when the service says it has none */
    public @Nullable String posterUrl() {
        return text(4);
    }

    /** @return the picture address; "" when the service says it has none */
    public @Nullable String pictureUrl() {
        return text(5);
    }

    /** @return the service's numeric id; 0 when absent */
    public int id() {
        return integer(6);
    }

    /** @return the year, or null */
    public @Nullable Integer year() {
        return integer(7);
    }

    /** @return the service's duration value, or null */
    public @Nullable Integer duration() {
        return integer(8);
    }

    /** @return whether the title is a TV show, or null when the answer does not say */
    public @Nullable Boolean isTv() {
        return bool(9);
    }

    /** @return the director names */
    public @NotNull List<String> directors() {
        return list(10);
    }

    /** @return the genre names */
    public @NotNull List<String> genres() {
        return list(11);
    }

    /** @return the ratings by source, in the answer's order */
    public @NotNull List<Rating> ratings() {
        return list(12);
    }

    /**
     * The library's own compact JSON export of the record, as
     * {@code dvmovie_basic_to_json} writes it. Made by the library from this
     * record on first use (which takes no lock and may run anywhere, a
     * {@link Backend} included), then kept.
     *
     * @return the JSON text
     * @throws OutOfMemoryError when the library runs out of memory for it
     */
    public @NotNull String toJson() {
        String j = json;
        if (j == null) json = j = Flat.toJson(this, 0);
        return j;
    }
}
