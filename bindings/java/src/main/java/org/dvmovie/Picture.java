package org.dvmovie;

import org.jetbrains.annotations.Nullable;

/** One picture of a {@link DetailRecord}. Immutable; absent texts are null. */
public final class Picture extends Value {
    private final String lang;
    private final String url;
    private final int w;
    private final int h;

    Picture(Flat in) {
        lang = in.text();
        url = in.text();
        w = in.i32();
        h = in.i32();
    }

    /** @return the language code of the picture */
    public @Nullable String lang() {
        return lang;
    }

    /** @return the address */
    public @Nullable String url() {
        return url;
    }

    /** @return the width in pixels; 0 when absent */
    public int w() {
        return w;
    }

    /** @return the height in pixels; 0 when absent */
    public int h() {
        return h;
    }

    @Override
    Object[] values() {
        return new Object[] {lang, url, w, h};
    }
}
