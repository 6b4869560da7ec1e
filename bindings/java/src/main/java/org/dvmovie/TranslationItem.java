package org.dvmovie;

import org.jetbrains.annotations.Nullable;

/** One translation of a title, in a {@link Translation}. Immutable; absent texts are null. */
public final class TranslationItem extends Value {
    private final String title;
    private final String tagline;
    private final String plot;
    private final String directors;
    private final String actors;
    private final String lang;
    private final String region;

    TranslationItem(Flat in) {
        title = in.text();
        tagline = in.text();
        plot = in.text();
        directors = in.text();
        actors = in.text();
        lang = in.text();
        region = in.text();
    }

    /** @return the translated title */
    public @Nullable String title() {
        return title;
    }

    /** @return the translated tag line */
    public @Nullable String tagline() {
        return tagline;
    }

    /** @return the translated plot */
    public @Nullable String plot() {
        return plot;
    }

    /** @return the directors as one text */
    public @Nullable String directors() {
        return directors;
    }

    /** @return the actors as one text */
    public @Nullable String actors() {
        return actors;
    }

    /** @return the language, ISO 639-1 */
    public @Nullable String lang() {
        return lang;
    }

    /** @return the country, ISO 3166-1 */
    public @Nullable String region() {
        return region;
    }

    @Override
    Object[] values() {
        return new Object[] {title, tagline, plot, directors, actors, lang, region};
    }
}
