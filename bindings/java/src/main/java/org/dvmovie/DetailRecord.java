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
    private final String json;

    DetailRecord(byte[] pool, long imdbId, long title, long originalTitle, long tagline, long plot,
                 long posterUrl, long pictureUrl, long titleType, long genres,
                 long directors, long trailerUrl, long extension1, long logoBase64,
                 int id, Integer startYear, Integer endYear, Integer runtime, Boolean isTv,
                 Double imdbRating, CastMember[] cast, Picture[] pictures, Provider[] providers,
                 Video[] videos, long[] related, long json) {
        this.imdbId = Texts.slice(pool, imdbId);
        this.title = Texts.slice(pool, title);
        this.originalTitle = Texts.slice(pool, originalTitle);
        this.tagline = Texts.slice(pool, tagline);
        this.plot = Texts.slice(pool, plot);
        this.posterUrl = Texts.slice(pool, posterUrl);
        this.pictureUrl = Texts.slice(pool, pictureUrl);
        this.titleType = Texts.slice(pool, titleType);
        this.genres = Texts.slice(pool, genres);
        this.directors = Texts.slice(pool, directors);
        this.trailerUrl = Texts.slice(pool, trailerUrl);
        this.extension1 = Texts.slice(pool, extension1);
        this.logoBase64 = Texts.slice(pool, logoBase64);
        this.id = id;
        this.startYear = startYear;
        this.endYear = endYear;
        this.runtime = runtime;
        this.isTv = isTv;
        this.imdbRating = imdbRating;
        this.cast = Texts.listOf(cast);
        this.pictures = Texts.listOf(pictures);
        this.providers = Texts.listOf(providers);
        this.videos = Texts.listOf(videos);
        this.related = Texts.slices(pool, related);
        this.json = Texts.slice(pool, json);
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
     * @return the library's own compact JSON export of the record
     *     ({@code dvmovie_detail_to_json}), taken when it was fetched: its texts
     *     and numbers and the sizes of its lists, not their entries
     */
    public String toJson() {
        return json;
    }

    @Override
    Object[] values() {
        return new Object[] {imdbId, title, originalTitle, tagline, plot, posterUrl, pictureUrl,
                             titleType, genres, directors, trailerUrl, extension1, logoBase64, id,
                             startYear, endYear, runtime, isTv, imdbRating, cast, pictures,
                             providers, videos, related};
    }
}
