package org.dvmovie;

/** One translation of a title, in a {@link Translation}. Immutable; absent texts are null. */
public final class TranslationItem extends Value {
    private final String title;
    private final String tagline;
    private final String plot;
    private final String directors;
    private final String actors;
    private final String lang;
    private final String region;

    TranslationItem(byte[] pool, long title, long tagline, long plot, long directors, long actors,
                    long lang, long region) {
        this.title = Texts.slice(pool, title);
        this.tagline = Texts.slice(pool, tagline);
        this.plot = Texts.slice(pool, plot);
        this.directors = Texts.slice(pool, directors);
        this.actors = Texts.slice(pool, actors);
        this.lang = Texts.slice(pool, lang);
        this.region = Texts.slice(pool, region);
    }

    /** @return the translated title */
    public String title() {
        return title;
    }

    /** @return the translated tag line */
    public String tagline() {
        return tagline;
    }

    /** @return the translated plot */
    public String plot() {
        return plot;
    }

    /** @return the directors as one text */
    public String directors() {
        return directors;
    }

    /** @return the actors as one text */
    public String actors() {
        return actors;
    }

    /** @return the language, ISO 639-1 */
    public String lang() {
        return lang;
    }

    /** @return the country, ISO 3166-1 */
    public String region() {
        return region;
    }

    @Override
    Object[] values() {
        return new Object[] {title, tagline, plot, directors, actors, lang, region};
    }
}
