package org.dvmovie;

import java.util.List;

/**
 * One title in short form, as {@link Dvmovie#getBasic} and
 * {@link Dvmovie#getBasics} fetch it. Immutable.
 *
 * <p>Absent values: a text the answer lacks is null (an empty text is a value
 * of its own); a number the library marks absent is null; lists are never
 * null, and empty when absent. The library reads a missing {@link #id()} as 0,
 * which is also a value, so that one stays an {@code int}.
 */
public final class BasicRecord extends Value {
    private final String imdbId;
    private final String title;
    private final String tagline;
    private final String plot;
    private final String posterUrl;
    private final String pictureUrl;
    private final int id;
    private final Integer year;
    private final Integer duration;
    private final Boolean isTv;
    private final List<String> directors;
    private final List<String> genres;
    private final List<Rating> ratings;
    // Made on first use, from the record itself.
    private volatile String json;

    BasicRecord(Flat in) {
        imdbId = in.text();
        title = in.text();
        tagline = in.text();
        plot = in.text();
        posterUrl = in.text();
        pictureUrl = in.text();
        id = in.i32();
        year = in.intOrNull();
        duration = in.intOrNull();
        isTv = in.tri();
        directors = in.texts();
        genres = in.texts();
        ratings = in.list(Fields.RATING);
    }

    /** @return the title's IMDb id, such as {@code "tt0111161"} */
    public String imdbId() {
        return imdbId;
    }

    /** @return the display title */
    public String title() {
        return title;
    }

    /** @return the tag line */
    public String tagline() {
        return tagline;
    }

    /** @return the plot summary */
    public String plot() {
        return plot;
    }

    /** @return the poster address; "" when the service says it has none */
    public String posterUrl() {
        return posterUrl;
    }

    /** @return the picture address; "" when the service says it has none */
    public String pictureUrl() {
        return pictureUrl;
    }

    /** @return the service's numeric id; 0 when absent */
    public int id() {
        return id;
    }

    /** @return the year, or null */
    public Integer year() {
        return year;
    }

    /** @return the service's duration value, or null */
    public Integer duration() {
        return duration;
    }

    /** @return whether the title is a TV show, or null when the answer does not say */
    public Boolean isTv() {
        return isTv;
    }

    /** @return the director names */
    public List<String> directors() {
        return directors;
    }

    /** @return the genre names */
    public List<String> genres() {
        return genres;
    }

    /** @return the ratings by source, in the answer's order */
    public List<Rating> ratings() {
        return ratings;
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
    public String toJson() {
        String j = json;
        if (j == null) json = j = Flat.toJson(this, 0);
        return j;
    }

    @Override
    Object[] values() {
        return new Object[] {imdbId, title, tagline, plot, posterUrl, pictureUrl, id, year,
                             duration, isTv, directors, genres, ratings};
    }
}
