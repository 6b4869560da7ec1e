package org.dvmovie;

import java.io.File;
import java.io.InterruptedIOException;
import java.net.SocketTimeoutException;
import java.nio.channels.ClosedByInterruptException;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Objects;
import java.util.OptionalLong;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * dvmovie from Java: a static facade over the one native library of the
 * process.
 *
 * <pre>{@code
 * Dvmovie.useBundledTitles();                   // or setBackend(new HttpUrlConnectionBackend())
 * BasicRecord r = Dvmovie.getBasic("tt0111161");
 * System.out.println(r.title() + " (" + r.year() + ")");
 * }</pre>
 *
 * <p><b>Threads.</b> Every method may be called from any thread. The library
 * serves one caller at a time, so each call runs under one process-wide lock
 * and other threads wait for it; the wait can be interrupted
 * ({@link DvmovieInterruptedException}). A {@link Backend} runs inside the
 * fetch that makes the request, on that fetch's thread and under the lock: a
 * call into this class from there throws {@link IllegalStateException}, and
 * the fetch then fails as a transport failure with that message, unless the
 * backend catches it. The status readers ({@link #lastHttpStatus()},
 * {@link #lastError()}, {@link #lastResponseHeader(String)}) and
 * {@link #version()} take no lock and may be called anywhere. Native code
 * that calls the C library directly bypasses the lock and must not run at the
 * same time.
 *
 * <p><b>Layers.</b> {@link #install(Layers)} puts an answer store on disk and
 * a request policy (throttle, retries, deadline, circuit breaker) over any of
 * these backends:
 *
 * <pre>{@code
 * Dvmovie.install(Layers.over(new HttpUrlConnectionBackend())
 *         .store(StoreOptions.at("/var/cache/myapp/answers.db"))
 *         .policy(PolicyOptions.defaults().retries(3).deadlineMillis(20_000)));
 * }</pre>
 *
 * <p><b>Status.</b> What a fetch left (its HTTP status, the library's message,
 * the response headers of its last request) is kept per thread: the status
 * readers give what the calling thread's own last fetch left, whatever other
 * threads fetched since, and a {@link DvmovieException} carries the same.
 * {@link #lastStaleSeconds()} reads there whether a store handed back a stale
 * answer.
 *
 * <p><b>Failures.</b> A fetch that does not succeed throws a
 * {@link DvmovieException} with the library's result code and message, and
 * what the backend threw as its cause. A {@link VirtualMachineError} thrown
 * by a backend (an {@code OutOfMemoryError}, a {@code StackOverflowError}) is
 * thrown again as it is, once the library has returned. A null or empty id
 * is the library's to judge ({@link ResultCode#ARG}); a text argument holding
 * U+0000 or a lone surrogate, and an id holding a comma, are refused with an
 * {@link IllegalArgumentException} before anything is called.
 *
 * <p><b>Loading.</b> The first call loads the native libraries, once per
 * process: the glue named by the system property {@code dvmovie.jni.path},
 * else {@code libdvmovie_jni} from {@code java.library.path}, else the copy
 * this jar carries for the platform. When they cannot be loaded, every call
 * throws an {@link UnsatisfiedLinkError} that says what was looked for and
 * where.
 */
public final class Dvmovie {
    private Dvmovie() {}

    /** The longest canned directory the library takes, in UTF-8 bytes. */
    public static final int MAX_CANNED_DIR_BYTES = 511;

    // MARK: the library

    /**
     * @return the version of the native library, such as {@code "0.1.0"}
     * @throws UnsatisfiedLinkError when it cannot be loaded
     */
    public static @NotNull String version() {
        Native.ensureLoaded();
        return Native.VERSION;
    }

    // MARK: backends

    /**
     * Installs the canned backend over the titles this jar carries (those of
     * the project's {@code canned/} directory), unpacked once per process
     * into a private temporary directory.
     *
     * @throws java.io.UncheckedIOException when they cannot be unpacked
     */
    public static void useBundledTitles() {
        useCanned(NativeLoader.bundledTitles().getPath());
    }

    /**
     * Installs a Java backend; the library makes every request through it
     * from then on. The backend installed before, Java or native, is released.
     *
     * @param backend the backend, or null to remove the backend, after which
     *     fetches fail with {@link ResultCode#NO_BACKEND}
     */
    public static void setBackend(@Nullable Backend backend) {
        Gate.run(() -> {
            Native.setBackend(backend);
            installed = backend;
            return null;
        });
    }

    // The Java backend installed, if any; guarded by Gate's lock.
    private static Backend installed;

    /**
     * Installs the backend that answers from a directory of canned JSON files
     * ({@code dravik_io_fake}), as the bundled {@code canned/} directory holds
     * them.
     *
     * @param dir the directory; null stands for {@code "canned"} in the working
     *     directory
     * @throws IllegalArgumentException when it is not a directory, or its name
     *     takes more than {@link #MAX_CANNED_DIR_BYTES} bytes; the backend
     *     installed before stays
     */
    public static void useCanned(@Nullable String dir) {
        byte[] name = cannedDirectory(dir);
        Gate.run(() -> {
            Native.useCanned(name);
            installed = null;
            return null;
        });
    }

    // A canned directory's name as the glue takes it, once it is known to be one.
    static byte[] cannedDirectory(String dir) {
        String d = dir == null ? "canned" : dir;
        byte[] name = Texts.arg("dir", d);
        if (name.length > MAX_CANNED_DIR_BYTES) {
            throw new IllegalArgumentException("dvmovie: the canned directory's name takes "
                                               + name.length + " bytes, more than "
                                               + MAX_CANNED_DIR_BYTES);
        }
        if (!new File(d).isDirectory()) {
            throw new IllegalArgumentException("dvmovie: no such directory: " + d);
        }
        return name;
    }

    /**
     * Installs the stub backend, whose every request fails as a transport
     * failure; single-title fetches still answer from the cache.
     */
    public static void useStub() {
        Gate.run(() -> {
            Native.useStub();
            installed = null;
            return null;
        });
    }

    /**
     * @return whether this build has the libcurl backend of
     *     {@link #useCurl(CurlOptions)} (Linux, with libdvmovie_http built)
     */
    public static boolean curlAvailable() {
        return Gate.run(Native::curlBuilt);
    }

    /**
     * Installs the libcurl backend with its defaults.
     *
     * @see #useCurl(CurlOptions)
     */
    public static void useCurl() {
        useCurl(CurlOptions.defaults());
    }

    /**
     * Installs the libcurl network backend of libdvmovie_http, its
     * many-request table ({@code dravik_io_http_many}): a batch fetch's
     * batches go out {@link #parallel()} at a time (over one HTTP/2
     * connection where the server offers it); TLS always verified, at most 5
     * redirects and never from https to http, compressed answers accepted,
     * the response headers reported. It is released when it is replaced and
     * at {@link #shutdown()}.
     *
     * @param options its settings; null: the defaults
     * @throws UnsupportedOperationException when this build has no libcurl
     *     backend (on Android, use {@link #setBackend(Backend)})
     * @throws IllegalStateException when libcurl cannot set the backend up;
     *     the backend installed before stays
     * @throws IllegalArgumentException for a CA file or directory holding
     *     U+0000 or a lone surrogate
     */
    public static void useCurl(@Nullable CurlOptions options) {
        CurlOptions o = options == null ? CurlOptions.defaults() : options;
        byte[] caFile = Texts.arg("caFile", o.caFile);
        byte[] caPath = Texts.arg("caPath", o.caPath);
        byte[] agent = Texts.arg("userAgent", o.userAgent);
        Gate.run(() -> {
            if (!Native.curlBuilt()) {
                throw new UnsupportedOperationException(
                        "dvmovie: this build has no libcurl backend (libdvmovie_http was not"
                        + " built); install a Java backend with Dvmovie.setBackend");
            }
            if (!Native.useCurl(caFile, caPath, agent, o.connectTimeoutMillis,
                                o.totalTimeoutMillis, o.maxBodyBytes, o.retryMax,
                                o.retryBaseMillis, o.retryMaxWaitMillis)) {
                throw new IllegalStateException(
                        "dvmovie: the libcurl backend could not be set up");
            }
            installed = null;
            return null;
        });
    }

    /**
     * @return whether this build has the answer store of
     *     {@link Layers#store(StoreOptions)} (libdvmovie_store, on SQLite)
     */
    public static boolean storeAvailable() {
        return Gate.run(Native::storeBuilt);
    }

    /**
     * Installs a backend with layers over it: the layers, outermost first,
     * then the backend, each as {@link Layers} describes it. What was
     * installed before (a backend, with its layers) is released once the new
     * one is in place, outer layers first, the backend last: a store's file
     * is closed, a Java backend let go. What this installs is released in
     * the same way when it is replaced and at {@link #shutdown()}, never while
     * a fetch uses it (installing waits for the fetch of another thread).
     *
     * <p>A fetch's status tells what the layers did: a store's stale answer
     * ({@link #lastStaleSeconds()}), a store's fault
     * ({@code X-Dvmovie-Store-Error}), and the policy's and store's failures
     * by their messages.
     *
     * @param layers the backend and its layers
     * @throws NullPointerException for null layers
     * @throws UnsupportedOperationException when they need the libcurl
     *     backend or the answer store and this build lacks it
     *     ({@link #curlAvailable()}, {@link #storeAvailable()})
     * @throws IllegalStateException when a layer or the backend cannot be set
     *     up, with the reason: for a store, its message, such as
     *     {@code "dvmovie: store: '/tmp/a.db' is not a dvmovie store"} (a file
     *     that is not a store, is damaged, of a newer schema, or cannot be
     *     made or written); the backend installed before stays
     */
    public static void install(@NotNull Layers layers) {
        Objects.requireNonNull(layers, "layers");
        int n = layers.layers.size();
        int[] kinds = new int[n];
        long[][] numbers = new long[n][];
        byte[][] paths = new byte[n][];
        LayerClock[] clocks = new LayerClock[n];
        // The glue builds them from the backend up.
        for (int i = 0; i < n; i++) {
            Object l = layers.layers.get(n - 1 - i);
            if (l instanceof PolicyOptions) {
                PolicyOptions p = (PolicyOptions) l;
                kinds[i] = Native.LAYER_POLICY;
                long[] v = new long[Native.POLICY_NUMBERS];
                v[Native.POLICY_RATE] = Double.doubleToLongBits(p.ratePerSecond);
                v[Native.POLICY_BURST] = p.burst;
                v[Native.POLICY_RETRY_MAX] = p.retryMax;
                v[Native.POLICY_RETRY_BASE] = p.retryBaseMillis;
                v[Native.POLICY_RETRY_MAX_WAIT] = p.retryMaxWaitMillis;
                v[Native.POLICY_DEADLINE] = p.deadlineMillis;
                v[Native.POLICY_BREAKER_FAILURES] = p.breakerFailures;
                v[Native.POLICY_BREAKER_COOLDOWN] = p.breakerCooldownMillis;
                numbers[i] = v;
                clocks[i] = p.clock;
            } else {
                StoreOptions o = (StoreOptions) l;
                kinds[i] = Native.LAYER_STORE;
                long[] v = new long[Native.STORE_NUMBERS];
                v[Native.STORE_MAX_BYTES] = o.maxBytes;
                v[Native.STORE_IS_MOVIE_TTL] = o.isMovieLifetime;
                v[Native.STORE_BASIC_TTL] = o.basicLifetime;
                v[Native.STORE_DETAIL_TTL] = o.detailLifetime;
                v[Native.STORE_TRANSLATIONS_TTL] = o.translationsLifetime;
                v[Native.STORE_MAX_STALE] = o.maxStale;
                v[Native.STORE_OFFLINE] = o.offline ? 1 : 0;
                v[Native.STORE_BUSY_TIMEOUT] = o.busyTimeoutMillis;
                numbers[i] = v;
                paths[i] = o.pathBytes;
                clocks[i] = o.clock;
            }
        }
        byte[][] curlTexts = null;
        long[] curlNumbers = null;
        CurlOptions c = layers.curl;
        if (c != null) {
            curlTexts = new byte[][] {Texts.arg("caFile", c.caFile), Texts.arg("caPath", c.caPath),
                                      Texts.arg("userAgent", c.userAgent)};
            curlNumbers = new long[] {c.connectTimeoutMillis, c.totalTimeoutMillis, c.maxBodyBytes,
                                      c.retryMax, c.retryBaseMillis, c.retryMaxWaitMillis};
        }
        byte[][] texts = curlTexts;
        long[] values = curlNumbers;
        Gate.run(() -> {
            if (layers.base == Layers.BASE_CURL && !Native.curlBuilt()) {
                throw new UnsupportedOperationException(
                        "dvmovie: this build has no libcurl backend (libdvmovie_http was not"
                        + " built); install a Java backend with Layers.over(Backend)");
            }
            if (layers.needsStore() && !Native.storeBuilt()) {
                throw new UnsupportedOperationException(
                        "dvmovie: this build has no answer store (libdvmovie_store was not"
                        + " built: it needs SQLite)");
            }
            byte[] why = Native.install(layers.base, layers.backend, layers.cannedDir, texts,
                                        values, kinds, numbers, paths, clocks);
            if (why != null) throw new IllegalStateException("dvmovie: " + Texts.decode(why));
            installed = layers.backend;
            return null;
        });
    }

    // MARK: configuration and status

    /**
     * Sets the base URL written in front of every request path. A text that
     * begins with neither {@code http://} nor {@code https://} gets
     * {@code https://} in front; it is stored cut at 255 bytes.
     *
     * @param url the base URL, without a trailing slash; null or "" restores
     *     the build's default
     * @throws IllegalArgumentException for a text holding U+0000 or a lone
     *     surrogate
     */
    public static void setHost(@Nullable String url) {
        byte[] u = Texts.arg("url", url);
        Gate.run(() -> {
            Native.setHost(u);
            return null;
        });
    }

    /**
     * Sets the most ids sent in one batch request of {@link #getBasics} and
     * {@link #getDetails}.
     *
     * @param ceiling the number of ids; 0 stands for the default, 24
     * @throws IllegalArgumentException for a negative number
     */
    public static void setBatchCeiling(long ceiling) {
        if (ceiling < 0) throw new IllegalArgumentException("batch ceiling " + ceiling + " < 0");
        Gate.run(() -> {
            Native.setBatchCeiling(ceiling);
            return null;
        });
    }

    /**
     * Sets the most requests a fetch hands a backend that runs several at once
     * (a {@link Backend} that overrides {@link Backend#send}, or the libcurl
     * backend) in one call, and so the most it has in flight: the batches of
     * {@link #getBasics} and {@link #getDetails} go out that many at a time,
     * and are read in order. A backend that runs one at a time gets one at a
     * time.
     *
     * @param n the number of requests; 0 stands for the default, 16; 1 sends
     *     the batches one by one
     * @throws IllegalArgumentException for a negative number
     */
    public static void setParallel(long n) {
        if (n < 0) throw new IllegalArgumentException("parallel " + n + " < 0");
        Gate.run(() -> {
            Native.setParallel(n);
            return null;
        });
    }

    /** @return the most requests in flight: 16 until it is set */
    public static long parallel() {
        return Gate.run(Native::parallel);
    }

    /** @return the batch ceiling in force: 24 until it is set */
    public static long batchCeiling() {
        return Gate.run(Native::batchCeiling);
    }

    /**
     * Sets the lifetimes of cached copies, applied to those already stored
     * too; 0 or negative means no expiry for that kind. The pair (0, 0) lasts
     * only until the next backend change, {@link #setHost} or fetch, which
     * restores the defaults (86400, 21600).
     *
     * @param basicSeconds the lifetime of basic copies
     * @param detailSeconds the lifetime of detail copies
     */
    public static void setCacheTtl(int basicSeconds, int detailSeconds) {
        Gate.run(() -> {
            Native.setCacheTtl(basicSeconds, detailSeconds);
            return null;
        });
    }

    /**
     * @param name a header name, such as {@code "Retry-After"}, compared
     *     ignoring ASCII case; null names none
     * @return the value of the first header of that name of the last request
     *     this thread's fetches made, or null when it had none (a fetch
     *     answered from the cache leaves the previous request's headers)
     */
    public static @Nullable String lastResponseHeader(@Nullable String name) {
        CallState s = CallState.peek();
        return s == null ? null : Header.find(s.headers, name);
    }

    /**
     * Whether the answer of the last request this thread's fetches made was a
     * stale one that an answer store ({@link Layers#store(StoreOptions)})
     * handed back in place of a failure of the backend, or offline: the value
     * of its {@code X-Dvmovie-Stale} header, which comes with
     * {@code Warning: 110 - "Response is Stale"} and its {@code Age}. As for
     * {@link #lastResponseHeader(String)}, a fetch answered from the cache
     * leaves the previous request's.
     *
     * @return how many seconds past its lifetime the answer was (0 and more),
     *     or empty when it was not stale
     */
    public static @NotNull OptionalLong lastStaleSeconds() {
        String v = lastResponseHeader(STALE_HEADER);
        if (v == null) return OptionalLong.empty();
        try {
            long seconds = Long.parseLong(v.trim());
            return OptionalLong.of(seconds < 0 ? 0 : seconds);
        } catch (NumberFormatException e) {
            return OptionalLong.of(0);
        }
    }

    // The store's mark of a stale answer.
    static final String STALE_HEADER = "X-Dvmovie-Stale";

    /**
     * @return the response headers of the last request this thread's fetches
     *     made, as {@link #lastResponseHeader(String)} reads them; never null
     */
    public static @NotNull List<Header> lastResponseHeaders() {
        CallState s = CallState.peek();
        return s == null ? Collections.<Header>emptyList() : s.headers;
    }

    /**
     * @return the HTTP status of this thread's most recent fetch's last
     *     request, also after a transport failure (as the backend left it); 0
     *     when that fetch made no request
     */
    public static long lastHttpStatus() {
        CallState s = CallState.peek();
        return s == null ? 0 : s.httpStatus;
    }

    /** @return the message of this thread's most recent fetch: "" after a success */
    public static @NotNull String lastError() {
        CallState s = CallState.peek();
        return s == null ? "" : s.error;
    }

    // MARK: fetches

    /**
     * Asks the service whether a title is a movie; never answered from the
     * cache, and leaves the results of the last record fetch alone.
     *
     * @param imdbId the title's IMDb id, such as {@code "tt0111161"}
     * @return whether it is a movie
     * @throws DvmovieException when the fetch fails
     */
    public static boolean isMovie(@Nullable String imdbId) {
        byte[] id = Texts.id("imdbId", imdbId);
        CallState s = begin();
        byte[] out = s.scratch();
        return settle(s, Gate.run(() -> Native.isMovie(out, id)), null).answer;
    }

    /**
     * As {@link #getBasic(String, String)} in the default language.
     *
     * @param imdbId the title's IMDb id
     * @return the record
     */
    public static @NotNull BasicRecord getBasic(@Nullable String imdbId) {
        return getBasic(imdbId, null);
    }

    /**
     * Fetches one title's basic record. A fresh cached copy answers without a
     * request, whatever the language.
     *
     * @param imdbId the title's IMDb id
     * @param language the answer's language, such as {@code "de-DE"}; null or
     *     "": {@code "en-US"}
     * @return the record
     * @throws DvmovieException when the fetch fails ({@link ResultCode#EMPTY}
     *     when the answer holds no record)
     */
    public static @NotNull BasicRecord getBasic(@Nullable String imdbId,
                                                @Nullable String language) {
        byte[] id = Texts.id("imdbId", imdbId);
        byte[] lang = Texts.arg("language", language);
        CallState s = begin();
        byte[] out = s.scratch();
        return first(records(s, Gate.run(() -> Native.getBasic(out, id, lang)), Fields.BASIC));
    }

    /**
     * As {@link #getDetail(String, String, EnumSet)} with every section, in the
     * default language.
     *
     * @param imdbId the title's IMDb id
     * @return the record
     */
    public static @NotNull DetailRecord getDetail(@Nullable String imdbId) {
        return getDetail(imdbId, null, null);
    }

    /**
     * Fetches one title's detail record. A fresh cached copy answers without a
     * request, with the sections of the fetch that stored it.
     *
     * @param imdbId the title's IMDb id
     * @param language as for {@link #getBasic(String, String)}
     * @param sections the lists to read; null or empty: all of them
     * @return the record
     * @throws DvmovieException when the fetch fails
     */
    public static @NotNull DetailRecord getDetail(@Nullable String imdbId,
                                                  @Nullable String language,
                                                  @Nullable EnumSet<Section> sections) {
        byte[] id = Texts.id("imdbId", imdbId);
        byte[] lang = Texts.arg("language", language);
        int mask = mask(sections);
        CallState s = begin();
        byte[] out = s.scratch();
        return first(records(s, Gate.run(() -> Native.getDetail(out, id, lang, mask)),
                             Fields.DETAIL));
    }

    /**
     * Fetches many titles' basic records in batches of at most
     * {@link #batchCeiling()} ids, one request each, in order; every record is
     * cached, and the cache is never read.
     *
     * @param imdbIds the ids
     * @return the records of every answer, in the answers' order
     * @throws DvmovieException when a batch fails, carrying in
     *     {@link DvmovieException#partialResults()} the records of the batches
     *     before it; {@link ResultCode#ARG} for a null or empty list
     * @throws NullPointerException for a null entry
     */
    public static @NotNull List<BasicRecord> getBasics(@Nullable List<String> imdbIds) {
        Texts.Ids ids = Texts.ids("imdbIds", imdbIds);
        CallState s = begin();
        byte[] out = s.scratch();
        return records(s, Gate.run(() -> Native.getBasics(out, joined(ids), count(ids))),
                       Fields.BASIC);
    }

    /**
     * As {@link #getBasics(List)}, for detail records.
     *
     * @param imdbIds the ids
     * @param sections the lists to read; null or empty: all of them
     * @return the records
     * @throws DvmovieException as for {@link #getBasics(List)}, carrying
     *     {@link DetailRecord}s
     * @throws NullPointerException for a null entry
     */
    public static @NotNull List<DetailRecord> getDetails(@Nullable List<String> imdbIds,
                                                         @Nullable EnumSet<Section> sections) {
        Texts.Ids ids = Texts.ids("imdbIds", imdbIds);
        int mask = mask(sections);
        CallState s = begin();
        byte[] out = s.scratch();
        return records(s, Gate.run(() -> Native.getDetails(out, joined(ids), count(ids), mask)),
                       Fields.DETAIL);
    }

    /**
     * Fetches the translations of all ids in one request, whatever the batch
     * ceiling. Not cached.
     *
     * @param imdbIds the ids
     * @param part1 the request's part1 value; null: {@code "zh"}
     * @param part2 the request's part2 value; null: {@code "CN"}
     * @return the translation sets in the answer's order, possibly none
     * @throws DvmovieException when the fetch fails; {@link ResultCode#ARG} for a
     *     null or empty list
     * @throws NullPointerException for a null entry
     */
    public static @NotNull List<Translation> getTranslations(@Nullable List<String> imdbIds,
                                                             @Nullable String part1,
                                                             @Nullable String part2) {
        Texts.Ids ids = Texts.ids("imdbIds", imdbIds);
        byte[] p1 = Texts.arg("part1", part1);
        byte[] p2 = Texts.arg("part2", part2);
        CallState s = begin();
        byte[] out = s.scratch();
        return records(s, Gate.run(() -> Native.getTranslations(out, joined(ids), count(ids),
                                                                 p1, p2)),
                       Fields.TRANSLATION);
    }

    // MARK: cache

    /**
     * @param imdbId the IMDb id, compared byte for byte; null has no entry
     * @return whether the cache has an entry for it, and which of its copies
     *     are fresh
     */
    public static @NotNull CacheState cacheState(@Nullable String imdbId) {
        byte[] id = Texts.id("imdbId", imdbId);
        int s = Gate.run(() -> Native.cacheState(id));
        return new CacheState((s & 1) != 0, (s & 2) != 0, (s & 4) != 0);
    }

    /** @param imdbId the entry to remove with both its copies; null or unknown: nothing */
    public static void cacheInvalidate(@Nullable String imdbId) {
        byte[] id = Texts.id("imdbId", imdbId);
        Gate.run(() -> {
            Native.cacheInvalidate(id);
            return null;
        });
    }

    /** Removes every cache entry; the lifetimes stay. */
    public static void cacheClear() {
        Gate.run(() -> {
            Native.cacheClear();
            return null;
        });
    }

    // MARK: lifecycle

    /**
     * Empties the results and the cache, clears this thread's status, and
     * removes and releases the backend (the threads of an installed
     * {@link HttpUrlConnectionBackend} end): fetches then fail with
     * {@link ResultCode#NO_BACKEND} until a backend is installed again. The
     * host, the batch ceiling, the requests in flight and the lifetimes stay.
     * Calling it twice is harmless.
     */
    public static void shutdown() {
        Gate.run(() -> {
            Native.shutdown();
            if (installed instanceof HttpUrlConnectionBackend)
                ((HttpUrlConnectionBackend) installed).shutdown();
            installed = null;
            return null;
        });
        CallState.forget();
    }

    // MARK: helpers

    // The calling thread's state, as a fetch starts.
    private static CallState begin() {
        CallState s = CallState.mine();
        s.thrown = null;
        return s;
    }

    // Reads a fetch's block into this thread's status, and throws for a
    // failure, with the records of `schema` listed before it; a VM error the
    // backend threw goes on as it is.
    private static Flat.Outcome settle(CallState s, Object blocks,
                                       Fields.Schema<? extends Record> schema) {
        Flat.Outcome o = new Flat.Outcome(blocks);
        s.cameBack(o.status());
        s.httpStatus = o.httpStatus;
        s.error = o.error;
        if (o.headers != null) s.headers = o.headers;
        Throwable t = s.thrown;
        s.thrown = null;
        if (t instanceof VirtualMachineError) throw (VirtualMachineError) t;
        if (o.code == ResultCode.OK.value()) return o;
        List<?> partial = schema == null ? null : o.records(schema);
        List<Header> own = o.headers;
        if (interruption(t)) {
            Thread.currentThread().interrupt();
            throw new DvmovieInterruptedException(o.error, o.httpStatus, own, partial, t);
        }
        throw new DvmovieException(ResultCode.of(o.code), o.error, o.httpStatus, own, partial, t);
    }

    private static <T extends Record> List<T> records(CallState s, Object blocks,
                                                      Fields.Schema<T> schema) {
        return settle(s, blocks, schema).records(schema);
    }

    // A socket's read time-out is an InterruptedIOException too, and no
    // interruption of the thread.
    private static boolean interruption(Throwable t) {
        return t instanceof InterruptedException || t instanceof ClosedByInterruptException
                || (t instanceof InterruptedIOException && !(t instanceof SocketTimeoutException));
    }

    private static byte[] joined(Texts.Ids ids) {
        return ids == null ? null : ids.joined;
    }

    private static int count(Texts.Ids ids) {
        return ids == null ? 0 : ids.count;
    }

    private static int mask(EnumSet<Section> sections) {
        int bits = 0;
        if (sections != null) {
            for (Section s : sections) bits |= 1 << s.ordinal();
        }
        return bits;
    }

    private static <T> T first(List<T> records) {
        if (records.isEmpty()) {
            throw new IllegalStateException("dvmovie: a fetch succeeded without a record");
        }
        return records.get(0);
    }
}
