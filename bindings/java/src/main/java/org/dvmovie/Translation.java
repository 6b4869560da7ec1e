package org.dvmovie;

import java.util.List;

/** The translations of one title, as {@link Dvmovie#getTranslations} fetches them. Immutable. */
public final class Translation extends Value {
    private final String imdbId;
    private final List<TranslationItem> items;

    Translation(Flat in) {
        imdbId = in.text();
        items = in.list(Fields.TRANSLATION_ITEM);
    }

    /** @return the title's IMDb id */
    public String imdbId() {
        return imdbId;
    }

    /** @return its translations, in the answer's order; never null */
    public List<TranslationItem> items() {
        return items;
    }

    @Override
    Object[] values() {
        return new Object[] {imdbId, items};
    }
}
