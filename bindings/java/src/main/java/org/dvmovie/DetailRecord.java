package org.dvmovie;

import java.util.List;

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
public final class DetailRecord extends Value {
    private final String imdbId;
    private final String title;
    private final String originalTitle;
    private final String tagline;
    private final String plot;
    private final String posterUrl;
    private final String pictureUrl;
    private final String titleType;
    private final String genres;
    private final String directors;
    private final String trailerUrl;
    private final String extension1;
    private final String logoBase64;
    private final int id;
    private final Integer startYear;
    private final Integer endYear;
    private final Integer runtime;
    private final Boolean isTv;
    private final Double imdbRating;
    private final List<CastMember> cast;
    private final List<Picture> pictures;
    private final List<Provider> providers;
    private final List<Video> videos;
    private final List<String> related;
    // Made on first use, from the record itself.
    private volatile String json;

    DetailRecord(Flat in) {
        imdbId = in.text();
        title = in.text();
        originalTitle = in.text();
        tagline = in.text();
        plot = in.text();
        posterUrl = in.text();
        pictureUrl = in.text();
        titleType = in.text();
        genres = in.text();
        directors = in.text();
        trailerUrl = in.text();
        extension1 = in.text();
        logoBase64 = in.text();
        id = in.i32();
        startYear = in.intOrNull();
        endYear = in.intOrNull();
        runtime = in.intOrNull();
        isTv = in.tri();
        imdbRating = in.realOrNull();
        cast = in.list(Fields.CAST);
        pictures = in.list(Fields.PICTURE);
        providers = in.list(Fields.PROVIDER);
        videos = in.list(Fields.VIDEO);
        related = in.texts();
    }

    /** @return the title's IMDb id */
    public String imdbId() {
        return imdbId;
    }

    /** @return the display title */
    public String title() {
        return title;
    }

    /** @return the title in the original language */
    public String originalTitle() {
        return originalTitle;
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

    /** @return the service's title kind, such as {@code "movie"} */
    public String titleType() {
        return titleType;
    }

    /** @return the genres as one text, such as {@code "Crime, Drama"} */
    public String genres() {
        return genres;
    }

    /** @return the directors as one text */
    public String directors() {
        return directors;
    }

    /** @return the trailer address */
    public String trailerUrl() {
        return trailerUrl;
    }

    /** @return the service's extension text */
    public String extension1() {
        return extension1;
    }

    /** @return the logo as Base64 text, as the service sends it */
    public String logoBase64() {
        return logoBase64;
    }

    /** @return the service's numeric id; 0 when absent */
    public int id() {
        return id;
    }

    /** @return the first year, or null */
    public Integer startYear() {
        return startYear;
    }

    /** @return the last year (of a series), or null */
    public Integer endYear() {
        return endYear;
    }

    /** @return the running time in minutes, or null */
    public Integer runtime() {
        return runtime;
    }

    /** @return whether the title is a TV show, or null when the answer does not say */
    public Boolean isTv() {
        return isTv;
    }

    /** @return the IMDb rating, or null */
    public Double imdbRating() {
        return imdbRating;
    }

    /** @return the cast ({@link Section#CAST}) */
    public List<CastMember> cast() {
        return cast;
    }

    /** @return the pictures ({@link Section#PICTURES}) */
    public List<Picture> pictures() {
        return pictures;
    }

    /** @return the watch providers ({@link Section#PROVIDERS}) */
    public List<Provider> providers() {
        return providers;
    }

    /** @return the videos ({@link Section#VIDEOS}) */
    public List<Video> videos() {
        return videos;
    }

    /** @return the IMDb ids of related titles ({@link Section#CAST}) */
    public List<String> related() {
        return related;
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
    public String toJson() {
        String j = json;
        if (j == null) json = j = Flat.toJson(this, 1);
        return j;
    }

    @Override
    Object[] values() {
        return new Object[] {imdbId, title, originalTitle, tagline, plot, posterUrl, pictureUrl,
                             titleType, genres, directors, trailerUrl, extension1, logoBase64, id,
                             startYear, endYear, runtime, isTv, imdbRating, cast, pictures,
                             providers, videos, related};
    }
}
