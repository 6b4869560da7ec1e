package org.dvmovie;

import java.io.File;
import java.util.Objects;
import org.jetbrains.annotations.NotNull;

/**
 * Settings of an answer store layer ({@link Layers#store(StoreOptions)}), as
 * {@code dvmovie_store_options} has them. The store keeps the backend's
 * answers in a file (one SQLite database, which several processes may share)
 * so that they survive restarts and outages; it needs libdvmovie_store
 * ({@link Dvmovie#storeAvailable()}). Immutable: each method gives a changed
 * copy.
 *
 * <pre>{@code
 * StoreOptions s = StoreOptions.at("/var/cache/myapp/answers.db")
 *         .maxBytes(32 << 20)                // at most 32 MiB of answers
 *         .maxStaleSeconds(3 * 86_400)       // stand in for failures for up to 3 days
 *         .offline(false);
 * }</pre>
 *
 * <ul>
 * <li><b>What is stored:</b> answers with a status of 200 to 299 and a body,
 * keyed by method, URL and request body, with their headers; never failures,
 * 429 or 5xx answers, nor an answer that says {@code Cache-Control:
 * no-store}.</li>
 * <li><b>A fresh answer</b> (younger than its lifetime: the answer's own
 * {@code Cache-Control: max-age} or {@code Expires}, else the lifetime of its
 * kind set here) is handed back without a request, with an {@code Age}
 * header.</li>
 * <li><b>A stale answer</b> with an {@code ETag} or {@code Last-Modified} is
 * revalidated, when the backend passes request headers on (a {@link Backend}
 * that overrides {@link Backend#send}, such as {@link HttpUrlConnectionBackend},
 * and the libcurl backend do): a 304 renews it.</li>
 * <li><b>When the backend fails</b> (a transport failure, 429 or 500 to 599),
 * a stored answer at most {@link #maxStaleSeconds(long)} past its lifetime is
 * handed back in its place, marked stale: {@link Dvmovie#lastStaleSeconds()}
 * tells, as do its headers {@code Age}, {@code Warning: 110 - "Response is
 * Stale"} and {@code X-Dvmovie-Stale} (the seconds past its lifetime).</li>
 * <li><b>Offline</b>, no request is sent: stored answers are handed back,
 * fresh or stale (marked stale when they are), and a request without one
 * fails as a transport failure, "store: offline, the answer is not
 * stored".</li>
 * <li>The answers' bytes stay within {@link #maxBytes(long)}, the least
 * recently used going first.</li>
 * </ul>
 *
 * <p>A file that is not a store, is damaged, of a newer schema or cannot be
 * written is refused when the layer is installed ({@link Dvmovie#install}
 * throws {@link IllegalStateException} with the store's message). When the
 * file goes bad later, the layer passes every request on untouched and says so
 * once in a failure's message, and in the header
 * {@code X-Dvmovie-Store-Error} of every answer from then on.
 */
public final class StoreOptions {
    // -1 (and 0 for maxBytes) leaves a setting to the library's default.
    final String path;
    final byte[] pathBytes;
    final long maxBytes;
    final long isMovieLifetime;
    final long basicLifetime;
    final long detailLifetime;
    final long translationsLifetime;
    final long maxStale;
    final boolean offline;
    final int busyTimeoutMillis;
    // In place of the system's wall clock, for tests.
    final LayerClock clock;

    private StoreOptions(String path, byte[] pathBytes, long maxBytes, long isMovieLifetime,
                         long basicLifetime, long detailLifetime, long translationsLifetime,
                         long maxStale, boolean offline, int busyTimeoutMillis,
                         LayerClock clock) {
        this.path = path;
        this.pathBytes = pathBytes;
        this.maxBytes = maxBytes;
        this.isMovieLifetime = isMovieLifetime;
        this.basicLifetime = basicLifetime;
        this.detailLifetime = detailLifetime;
        this.translationsLifetime = translationsLifetime;
        this.maxStale = maxStale;
        this.offline = offline;
        this.busyTimeoutMillis = busyTimeoutMillis;
        this.clock = clock;
    }

    /**
     * A store in a file, with the defaults: at most 64 MiB of answers,
     * lifetimes of a day for basic records and the title-kind query and of six
     * hours for detail records and translations, stale answers standing in
     * for failures for up to seven days, a wait of up to 5 s for another
     * process's write.
     *
     * @param path the database file, made when missing (its directory must
     *     exist)
     * @return the options
     * @throws NullPointerException for a null path
     * @throws IllegalArgumentException for an empty path, or one holding
     *     U+0000 or a lone surrogate
     */
    public static @NotNull StoreOptions at(@NotNull String path) {
        Objects.requireNonNull(path, "path");
        if (path.isEmpty()) throw new IllegalArgumentException("the store's path is empty");
        byte[] bytes = Texts.arg("path", path);
        return new StoreOptions(path, bytes, 0, -1, -1, -1, -1, -1, false, -1, null);
    }

    /**
     * As {@link #at(String)}, for a file.
     *
     * @param file the database file
     * @return the options
     * @throws NullPointerException for a null file
     * @throws IllegalArgumentException as for {@link #at(String)}
     */
    public static @NotNull StoreOptions at(@NotNull File file) {
        return at(Objects.requireNonNull(file, "file").getPath());
    }

    /**
     * @param bytes the most bytes of answers kept (keys, bodies, headers and
     *     64 bytes each; SQLite's own overhead comes on top), at least 1
     * @return a changed copy
     * @throws IllegalArgumentException for a number below 1
     */
    public @NotNull StoreOptions maxBytes(long bytes) {
        if (bytes < 1) throw new IllegalArgumentException("store size " + bytes + " bytes < 1");
        return new StoreOptions(path, pathBytes, bytes, isMovieLifetime, basicLifetime,
                                detailLifetime, translationsLifetime, maxStale, offline,
                                busyTimeoutMillis, clock);
    }

    /**
     * The lifetime of the title-kind query's answers ({@link Dvmovie#isMovie})
     * that do not give their own.
     *
     * @param seconds the lifetime; 0 makes them stale at once: stored,
     *     revalidated on every fetch, handed back on failures and offline
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions isMovieLifetimeSeconds(long seconds) {
        return new StoreOptions(path, pathBytes, maxBytes, lifetime("isMovie", seconds),
                                basicLifetime, detailLifetime, translationsLifetime, maxStale,
                                offline, busyTimeoutMillis, clock);
    }

    /**
     * The lifetime of basic records' answers ({@link Dvmovie#getBasic},
     * {@link Dvmovie#getBasics}) that do not give their own.
     *
     * @param seconds the lifetime; 0 as for {@link #isMovieLifetimeSeconds(long)}
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions basicLifetimeSeconds(long seconds) {
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime,
                                lifetime("basic", seconds), detailLifetime, translationsLifetime,
                                maxStale, offline, busyTimeoutMillis, clock);
    }

    /**
     * The lifetime of detail records' answers ({@link Dvmovie#getDetail},
     * {@link Dvmovie#getDetails}) that do not give their own.
     *
     * @param seconds the lifetime; 0 as for {@link #isMovieLifetimeSeconds(long)}
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions detailLifetimeSeconds(long seconds) {
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                lifetime("detail", seconds), translationsLifetime, maxStale,
                                offline, busyTimeoutMillis, clock);
    }

    /**
     * The lifetime of translations' answers ({@link Dvmovie#getTranslations})
     * that do not give their own.
     *
     * @param seconds the lifetime; 0 as for {@link #isMovieLifetimeSeconds(long)}
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions translationsLifetimeSeconds(long seconds) {
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                detailLifetime, lifetime("translations", seconds), maxStale,
                                offline, busyTimeoutMillis, clock);
    }

    /**
     * @param seconds how far past its lifetime a stored answer may stand in
     *     for a failure of the backend; 0: never
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions maxStaleSeconds(long seconds) {
        if (seconds < 0) throw new IllegalArgumentException("max stale " + seconds + " s < 0");
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                detailLifetime, translationsLifetime, seconds, offline,
                                busyTimeoutMillis, clock);
    }

    /**
     * @param offline true: no request reaches the backend, and only stored
     *     answers are handed back
     * @return a changed copy
     */
    public @NotNull StoreOptions offline(boolean offline) {
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                detailLifetime, translationsLifetime, maxStale, offline,
                                busyTimeoutMillis, clock);
    }

    /**
     * @param ms how long to wait for another connection's write to the file;
     *     0: not at all
     * @return a changed copy
     * @throws IllegalArgumentException for a negative number
     */
    public @NotNull StoreOptions busyTimeoutMillis(int ms) {
        if (ms < 0) throw new IllegalArgumentException("busy time-out " + ms + " ms < 0");
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                detailLifetime, translationsLifetime, maxStale, offline, ms,
                                clock);
    }

    // The time of day the layer reads in place of the system's.
    StoreOptions clock(LayerClock c) {
        return new StoreOptions(path, pathBytes, maxBytes, isMovieLifetime, basicLifetime,
                                detailLifetime, translationsLifetime, maxStale, offline,
                                busyTimeoutMillis, c);
    }

    private static long lifetime(String kind, long seconds) {
        if (seconds < 0) {
            throw new IllegalArgumentException(kind + " lifetime " + seconds + " s < 0");
        }
        return seconds;
    }

    /** @return the settings, for logs, such as {@code "StoreOptions[/tmp/a.db, offline]"} */
    @Override
    public @NotNull String toString() {
        StringBuilder b = new StringBuilder("StoreOptions[").append(path);
        if (maxBytes > 0) b.append(", max ").append(maxBytes).append(" bytes");
        long[] lifetimes = {isMovieLifetime, basicLifetime, detailLifetime, translationsLifetime};
        String[] kinds = {"isMovie", "basic", "detail", "translations"};
        for (int i = 0; i < lifetimes.length; i++) {
            if (lifetimes[i] >= 0) {
                b.append(", ").append(kinds[i]).append(' ').append(lifetimes[i]).append(" s");
            }
        }
        if (maxStale >= 0) b.append(", stale up to ").append(maxStale).append(" s");
        if (busyTimeoutMillis >= 0) {
            b.append(", busy wait ").append(busyTimeoutMillis).append(" ms");
        }
        if (offline) b.append(", offline");
        return b.append(']').toString();
    }
}
