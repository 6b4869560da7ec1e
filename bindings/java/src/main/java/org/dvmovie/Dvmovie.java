package org.dvmovie;

import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.concurrent.locks.ReentrantLock;

/**
 * dvmovie from Java: a static facade over the one native library of the
 * process.
 *
 * <pre>{@code
 * Dvmovie.useCanned("/path/to/canned");        // or setBackend(new HttpUrlConnectionBackend())
 * BasicRecord r = Dvmovie.getBasic("tt0111161");
 * System.out.println(r.title() + " (" + r.year() + ")");
 * }</pre>
 *
 * <p><b>Threads.</b> Every method may be called from any thread. The library
 * serves one caller at a time, so each call, including the copying of its
 * results into Java objects, runs under one process-wide lock and other
 * threads wait for it. A {@link Backend} runs inside the fetch that makes the
 * request, on that fetch's thread and under the lock: a call into this class
 * from there throws {@link IllegalStateException}, and the fetch then fails
 * as a transport failure with that message, unless the backend catches it.
 * Native code that calls the C library directly bypasses the lock and must
 * not run at the same time.
 *
 * <p><b>Failures.</b> A fetch that does not succeed throws a
 * {@link DvmovieException} with the library's result code and message. Absent
 * arguments are the library's to judge: a null or empty id gives
 * {@link ResultCode#ARG}. Texts go to the library as UTF-8; one holding U+0000
 * ends there.
 *
 * <p><b>Loading.</b> The first call loads {@code libdvmovie_jni} from
 * {@code java.library.path}, or from the file that the system property
 * {@code dvmovie.jni.path} names; when it cannot be loaded, every call throws
 * an {@link UnsatisfiedLinkError} that says what was looked for and where.
 */
public final class Dvmovie {
    private Dvmovie() {}

    private static final ReentrantLock LOCK = new ReentrantLock();

    // A backend runs under the lock of the call that made its request: taking
    // the lock again there would let a second native call start inside the
    // first, which the library cannot serve.
    private static void enter() {
        if (LOCK.isHeldByCurrentThread()) {
            throw new IllegalStateException(
                    "dvmovie: called from inside a Backend request on the same thread; the"
                    + " library serves one call at a time, so a backend must not call Dvmovie");
        }
        Native.ensureLoaded();
        LOCK.lock();
    }

    private static void leave() {
        LOCK.unlock();
    }

    // MARK: backends

    /**
     * Installs a Java backend; the library makes every request through it
     * from then on. The backend installed before, Java or native, is released.
     *
     * @param backend the backend, or null to remove the backend, after which
     *     fetches fail with {@link ResultCode#NO_BACKEND}
     */
    public static void setBackend(Backend backend) {
        enter();
        try {
            Native.setBackend(backend);
        } finally {
            leave();
        }
    }

    /**
     * Installs the backend that answers from a directory of canned JSON files
     * ({@code dravik_io_fake}), as the bundled {@code canned/} directory holds
     * them.
     *
     * @param dir the directory; null stands for {@code "canned"} in the working
     *     directory
     */
    public static void useCanned(String dir) {
        enter();
        try {
            Native.useCanned(Texts.encode(dir));
        } finally {
            leave();
        }
    }

    /**
     * Installs the stub backend, whose every request fails as a transport
     * failure; single-title fetches still answer from the cache.
     */
    public static void useStub() {
        enter();
        try {
            Native.useStub();
        } finally {
            leave();
        }
    }

    /**
     * @return whether this build has the libcurl backend of
     *     {@link #useCurl(CurlOptions)} (Linux, with libdvmovie_http built)
     */
    public static boolean curlAvailable() {
        enter();
        try {
            return Native.curlBuilt();
        } finally {
            leave();
        }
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
     * Installs the libcurl network backend of libdvmovie_http
     * ({@code dravik_io_http}): TLS always verified, at most 5 redirects and
     * never from https to http, compressed answers accepted, the response
     * headers reported. It is released when it is replaced and at
     * {@link #shutdown()}.
     *
     * @param options its settings; null: the defaults
     * @throws UnsupportedOperationException when this build has no libcurl
     *     backend (on Android, use {@link #setBackend(Backend)})
     * @throws IllegalStateException when the backend cannot be set up (libcurl
     *     fails, or the user agent holds a line break); the backend installed
     *     before stays
     */
    public static void useCurl(CurlOptions options) {
        CurlOptions o = options == null ? CurlOptions.defaults() : options;
        enter();
        try {
            if (!Native.curlBuilt()) {
                throw new UnsupportedOperationException(
                        "dvmovie: this build has no libcurl backend (libdvmovie_http was not"
                        + " built); install a Java backend with Dvmovie.setBackend");
            }
            if (!Native.useCurl(Texts.encode(o.caFile), Texts.encode(o.caPath),
                                Texts.encode(o.userAgent), o.connectTimeoutMillis,
                                o.totalTimeoutMillis, o.maxBodyBytes, o.retryMax,
                                o.retryBaseMillis, o.retryMaxWaitMillis)) {
                throw new IllegalStateException(
                        "dvmovie: the libcurl backend could not be set up");
            }
        } finally {
            leave();
        }
    }

    // MARK: configuration and status

    /**
     * Sets the base URL written in front of every request path. A text that
     * begins with neither {@code http://} nor {@code https://} gets
     * {@code https://} in front; it is stored cut at 255 bytes.
     *
     * @param url the base URL, without a trailing slash; null or "" restores
     *     the build's default
     */
    public static void setHost(String url) {
        enter();
        try {
            Native.setHost(Texts.encode(url));
        } finally {
            leave();
        }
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
        enter();
        try {
            Native.setBatchCeiling(ceiling);
        } finally {
            leave();
        }
    }

    /** @return the batch ceiling in force: 24 until it is set */
    public static long batchCeiling() {
        enter();
        try {
            return Native.batchCeiling();
        } finally {
            leave();
        }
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
        enter();
        try {
            Native.setCacheTtl(basicSeconds, detailSeconds);
        } finally {
            leave();
        }
    }

    /**
     * @param name a header name, such as {@code "Retry-After"}, compared
     *     ignoring ASCII case
     * @return the value of the first header of that name of the last request,
     *     or null when it had none (a fetch answered from the cache leaves the
     *     previous request's headers)
     */
    public static String lastResponseHeader(String name) {
        enter();
        try {
            return Texts.decode(Native.lastResponseHeader(Texts.encode(name)));
        } finally {
            leave();
        }
    }

    /**
     * @return the HTTP status of the most recent fetch's last request, also
     *     after a transport failure (as the backend left it); 0 when that fetch
     *     made no request
     */
    public static long lastHttpStatus() {
        enter();
        try {
            return Native.lastHttpStatus();
        } finally {
            leave();
        }
    }

    /** @return the message of the most recent fetch: "" after a success */
    public static String lastError() {
        enter();
        try {
            return Texts.decode(Native.lastError());
        } finally {
            leave();
        }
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
    public static boolean isMovie(String imdbId) {
        int[] answer = new int[1];
        enter();
        try {
            check(Native.isMovie(Texts.encode(imdbId), answer), null);
            return answer[0] != 0;
        } finally {
            leave();
        }
    }

    /**
     * As {@link #getBasic(String, String)} in the default language.
     *
     * @param imdbId the title's IMDb id
     * @return the record
     */
    public static BasicRecord getBasic(String imdbId) {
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
    public static BasicRecord getBasic(String imdbId, String language) {
        enter();
        try {
            check(Native.getBasic(Texts.encode(imdbId), Texts.encode(language)), null);
            return first(Native.basics());
        } finally {
            leave();
        }
    }

    /**
     * As {@link #getDetail(String, String, EnumSet)} with every section, in the
     * default language.
     *
     * @param imdbId the title's IMDb id
     * @return the record
     */
    public static DetailRecord getDetail(String imdbId) {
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
    public static DetailRecord getDetail(String imdbId, String language,
                                         EnumSet<Section> sections) {
        enter();
        try {
            check(Native.getDetail(Texts.encode(imdbId), Texts.encode(language),
                                   mask(sections)), null);
            return first(Native.details());
        } finally {
            leave();
        }
    }

    /**
     * Fetches many titles' basic records in batches of at most
     * {@link #batchCeiling()} ids, one request each, in order; every record is
     * cached, and the cache is never read.
     *
     * @param imdbIds the ids; a null entry is left out of its batch's request
     * @return the records of every answer, in the answers' order
     * @throws DvmovieException when a batch fails, carrying in
     *     {@link DvmovieException#partialResults()} the records of the batches
     *     before it; {@link ResultCode#ARG} for a null or empty list
     */
    public static List<BasicRecord> getBasics(List<String> imdbIds) {
        byte[][] ids = Texts.encodeAll(imdbIds);
        enter();
        try {
            int code = Native.getBasics(ids);
            List<BasicRecord> got = Texts.listOf(Native.basics());
            check(code, got);
            return got;
        } finally {
            leave();
        }
    }

    /**
     * As {@link #getBasics(List)}, for detail records.
     *
     * @param imdbIds the ids
     * @param sections the lists to read; null or empty: all of them
     * @return the records
     * @throws DvmovieException as for {@link #getBasics(List)}, carrying
     *     {@link DetailRecord}s
     */
    public static List<DetailRecord> getDetails(List<String> imdbIds,
                                                EnumSet<Section> sections) {
        byte[][] ids = Texts.encodeAll(imdbIds);
        enter();
        try {
            int code = Native.getDetails(ids, mask(sections));
            List<DetailRecord> got = Texts.listOf(Native.details());
            check(code, got);
            return got;
        } finally {
            leave();
        }
    }

    /**
     * Fetches the translations of all ids in one request, whatever the batch
     * ceiling. Not cached.
     *
     * @param imdbIds the ids
     * @param part1 the request's part1 value; null: {@code "zh"}
     * @param part2 the request's part2 value; null: {@code "CN"}
     * @return the translation sets in the answer's order, possibly none
     * @throws DvmovieException when the fetch fails
     */
    public static List<Translation> getTranslations(List<String> imdbIds, String part1,
                                                    String part2) {
        byte[][] ids = Texts.encodeAll(imdbIds);
        enter();
        try {
            int code = Native.getTranslations(ids, Texts.encode(part1), Texts.encode(part2));
            List<Translation> got = Texts.listOf(Native.translations());
            check(code, got);
            return got;
        } finally {
            leave();
        }
    }

    // MARK: cache

    /**
     * @param imdbId the IMDb id, compared byte for byte; null has no entry
     * @return whether the cache has an entry for it, and which of its copies
     *     are fresh
     */
    public static CacheState cacheState(String imdbId) {
        enter();
        try {
            int s = Native.cacheState(Texts.encode(imdbId));
            return new CacheState((s & 1) != 0, (s & 2) != 0, (s & 4) != 0);
        } finally {
            leave();
        }
    }

    /** @param imdbId the entry to remove with both its copies; null or unknown: nothing */
    public static void cacheInvalidate(String imdbId) {
        enter();
        try {
            Native.cacheInvalidate(Texts.encode(imdbId));
        } finally {
            leave();
        }
    }

    /** Removes every cache entry; the lifetimes stay. */
    public static void cacheClear() {
        enter();
        try {
            Native.cacheClear();
        } finally {
            leave();
        }
    }

    // MARK: lifecycle

    /**
     * Empties the results and the cache, clears the status, and removes and
     * releases the backend: fetches then fail with
     * {@link ResultCode#NO_BACKEND} until a backend is installed again. The
     * host, the batch ceiling and the lifetimes stay. Calling it twice is
     * harmless.
     */
    public static void shutdown() {
        enter();
        try {
            Native.shutdown();
        } finally {
            leave();
        }
    }

    // MARK: helpers

    private static int mask(EnumSet<Section> sections) {
        int bits = 0;
        if (sections != null) {
            for (Section s : sections) bits |= 1 << s.ordinal();
        }
        return bits;
    }

    private static <T> T first(T[] records) {
        if (records.length == 0) {
            throw new IllegalStateException("dvmovie: a fetch succeeded without a record");
        }
        return records[0];
    }

    // Reads the message and status while the lock still keeps them this
    // fetch's.
    private static void check(int code, List<?> partial) {
        if (code == ResultCode.OK.value()) return;
        throw new DvmovieException(ResultCode.of(code), Texts.decode(Native.lastError()),
                                   Native.lastHttpStatus(),
                                   partial == null ? Collections.emptyList() : partial);
    }
}
