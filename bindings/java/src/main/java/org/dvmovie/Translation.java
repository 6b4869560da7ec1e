package org.dvmovie;

import java.util.List;

/** The translations of one title, as {@link Dvmovie#getTranslations} fetches them. Immutable. */
public final class Translation extends Record {
    Translation(byte[] bytes) {
        super(Fields.TRANSLATION, bytes);
    }

    /** @return the title's IMDb id */
    public String imdbId() {
        return text(0);
    }

    /** @return its translations, in the answer's order; never null */
    public List<TranslationItem> items() {
        return list(1);
    }
}
