package org.dvmovie;

import java.util.List;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/** The translations of one title, as {@link Dvmovie#getTranslations} fetches them. Immutable. */
public final class Translation extends Record {
    Translation(byte[] bytes) {
        super(Fields.TRANSLATION, bytes);
    }

    /** @return the title's IMDb id; null when absent */
    public @Nullable String imdbId() {
        return text(0);
    }

    /** @return its translations, in the answer's order; never null */
    public @NotNull List<TranslationItem> items() {
        return list(1);
    }
}
