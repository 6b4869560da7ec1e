package org.dvmovie;

import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * One title in long form, as {@link Dvmovie#getDetail} and
 * {@link Dvmovie#getDetails} fetch it. Immutable.
 *
 * <p>Absent values: a text the answer lacks is null (an empty text is a value
 * of its own); a number the library marks absent is null; lists are never
 * null, and empty when absent or when their {@link Section} was not asked
 * for. The library reads a missing {@link #id()} as 0, which is also a value,
 * so that one stays an {@code int}.
 */
public final class DetailRecord extends Record {
    // Made on first use, from the record itself.
    private volatile String json;

    DetailRecord(byte[] bytes) {
        super(Fields.DETAIL, bytes);
    }

    /** @return the title's IMDb id */
    public @Nullable String imdbId() {
        return text(0);
    }

    /** @return the display title */
    public @Nullable String title() {
        return text(1);
    }

    /** @return the title in the original language */
    public @Nullable String originalTitle() {
        return text(2);
    }

    /** @return the tag line */
    public @Nullable String tagline() {
        return text(3);
    }

    /** @return the plot summary */
    public @Nullable String plot() {
        return text(4);
    }

    /** @return the poster address; "" when the service says it has none */
    public @Nullable String posterUrl() {
        return text(5);
    }

    /** @return the picture address; "" when the service says it has none */
    public @Nullable String pictureUrl() {
        return text(6);
    }

    /** @return the service's title kind, such as {@code "movie"} */
    public @Nullable String titleType() {
        return text(7);
    }

    /** @return the genres as one text, such as {@code "Crime, Drama"} */
    public @Nullable String genres() {
        return text(8);
    }

    /** @return the directors as one text */
    public @Nullable String directors() {
        return text(9);
    }

    /** @return the trailer address */
    public @Nullable String trailerUrl() {
        return text(10);
    }

    /** @return the service's extension text */
    public @Nullable String extension1() {
        return text(11);
    }

    /** @return the logo as Base64 text, as the service sends it */
    public @Nullable String logoBase64() {
        return text(12);
    }

    /** @return the service's numeric id; 0 when absent */
    public int id() {
        return integer(13);
    }

    /** @return the first year, or null */
    public @Nullable Integer startYear() {
        return integer(14);
    }

    /** @return the last year (of a series), or null */
    public @Nullable Integer endYear() {
        return integer(15);
    }

    /** @return the running time in minutes, or null */
    public @Nullable Integer runtime() {
        return integer(16);
    }

    /** @return whether the title is a TV show, or null when the answer does not say */
    public @Nullable Boolean isTv() {
        return bool(17);
    }

    /** @return the IMDb rating, or null */
    public @Nullable Double imdbRating() {
        return real(18);
    }

    /** @return the cast ({@link Section#CAST}) */
    public @NotNull List<CastMember> cast() {
        return list(19);
    }

    /** @return the pictures ({@link Section#PICTURES}) */
    public @NotNull List<Picture> pictures() {
        return list(20);
    }

    /** @return the watch providers ({@link Section#PROVIDERS}) */
    public @NotNull List<Provider> providers() {
        return list(21);
    }

    /** @return the videos ({@link Section#VIDEOS}) */
    public @NotNull List<Video> videos() {
        return list(22);
    }

    /** @return the IMDb ids of related titles ({@link Section#CAST}) */
    public @NotNull List<String> related() {
        return list(23);
    }

    /**
     * The library's own compact JSON export of the record, as
     * {@code dvmovie_detail_to_json} writes it: its texts and numbers and the
     * sizes of its lists, not their entries. Made by the library from this
     * record on first use (which takes no lock and may run anywhere, a
     * {@link Backend} included), then kept.
     *
     * @return the JSON text
     * @throws OutOfMemoryError when the library runs out of memory for it
     */
    public @NotNull String toJson() {
        String j = json;
        if (j == null) json = j = Flat.toJson(this, 1);
        return j;
    }
}
