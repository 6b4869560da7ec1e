package org.dvmovie;

import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/** What the cache holds for one title: see {@link Dvmovie#cacheState(String)}. Immutable. */
public final class CacheState {
    private final boolean present;
    private final boolean basicFresh;
    private final boolean detailFresh;

    CacheState(boolean present, boolean basicFresh, boolean detailFresh) {
        this.present = present;
        this.basicFresh = basicFresh;
        this.detailFresh = detailFresh;
    }

    /** @return whether the cache has an entry for the title, fresh or not */
    public boolean present() {
        return present;
    }

    /** @return whether the entry's basic copy is fresh */
    public boolean basicFresh() {
        return basicFresh;
    }

    /** @return whether the entry's detail copy is fresh */
    public boolean detailFresh() {
        return detailFresh;
    }

    @Override
    public boolean equals(@Nullable Object o) {
        if (!(o instanceof CacheState)) return false;
        CacheState s = (CacheState) o;
        return present == s.present && basicFresh == s.basicFresh && detailFresh == s.detailFresh;
    }

    @Override
    public int hashCode() {
        return (present ? 4 : 0) | (basicFresh ? 2 : 0) | (detailFresh ? 1 : 0);
    }

    @Override
    public @NotNull String toString() {
        return "CacheState{present=" + present + ", basicFresh=" + basicFresh
                + ", detailFresh=" + detailFresh + "}";
    }
}
