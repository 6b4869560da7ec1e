package org.dvmovie;

// The native methods of libdvmovie_jni, one per library call the binding makes.
// Only Gate.run() calls them (all but toJson, which reads nothing but its
// argument): the library serves one caller at a time. Texts go both ways as
// UTF-8 bytes (see Texts); a null array stands for a NULL text.
final class Native {
    private Native() {}

    // Loading happens once; a failure is kept and reported again by every
    // call, rather than once as an initialiser error and then as a bare
    // NoClassDefFoundError.
    private static final UnsatisfiedLinkError FAILURE = load();

    /** The library's version, once it is loaded. */
    static final String VERSION = FAILURE == null ? Texts.decode(version()) : null;

    private static UnsatisfiedLinkError load() {
        UnsatisfiedLinkError failure = NativeLoader.load();
        if (failure != null) return failure;
        String mismatch = Fields.check(Texts.decode(schema()));
        if (mismatch == null) return null;
        return new UnsatisfiedLinkError(
                "dvmovie: the Java classes do not match libdvmovie_jni (rebuild both from the"
                + " same sources): " + mismatch);
    }

    static void ensureLoaded() {
        if (FAILURE != null) {
            UnsatisfiedLinkError e = new UnsatisfiedLinkError(FAILURE.getMessage());
            e.initCause(FAILURE.getCause());
            throw e;
        }
    }

    // The glue's own: its record schema as text (Fields.check reads it), the
    // library's version, and the JSON export of a flat record (Flat.toJson).
    static native byte[] schema();
    static native byte[] version();
    static native byte[] toJson(int kind, byte[] record);

    // Backends. Installing one releases the one it replaces.
    static native void setBackend(Backend backend);
    static native void useCanned(byte[] dir);
    static native void useStub();
    static native boolean curlBuilt();
    static native boolean useCurl(byte[] caFile, byte[] caPath, byte[] userAgent,
                                  int connectTimeoutMillis, int totalTimeoutMillis,
                                  long maxBodyBytes, int retryMax, int retryBaseMillis,
                                  int retryMaxWaitMillis);
    static native boolean storeBuilt();
    // A backend with layers over it (Layers), replacing the one installed:
    // base is one of Layers.BASE_*, with the Java backend, the canned
    // directory, or the libcurl backend's texts {caFile, caPath, userAgent}
    // and numbers {connect, total, maxBody, retryMax, retryBase, retryMaxWait}
    // for it. The layers come innermost first: kinds[i] is LAYER_POLICY or
    // LAYER_STORE, numbers[i] its settings (POLICY_* or STORE_* below), paths[i]
    // a store's file, clocks[i] a clock or null. Gives null once installed, or
    // the reason it could not be, such as the store's message, with the
    // backend before left in place; out of memory, an OutOfMemoryError.
    static native byte[] install(int base, Backend backend, byte[] cannedDir, byte[][] curlTexts,
                                 long[] curlNumbers, int[] kinds, long[][] numbers, byte[][] paths,
                                 LayerClock[] clocks);

    static final int LAYER_POLICY = 1;
    static final int LAYER_STORE = 2;
    // A policy layer's numbers, in order; the rate as Double.doubleToLongBits.
    static final int POLICY_RATE = 0;
    static final int POLICY_BURST = 1;
    static final int POLICY_RETRY_MAX = 2;
    static final int POLICY_RETRY_BASE = 3;
    static final int POLICY_RETRY_MAX_WAIT = 4;
    static final int POLICY_DEADLINE = 5;
    static final int POLICY_BREAKER_FAILURES = 6;
    static final int POLICY_BREAKER_COOLDOWN = 7;
    static final int POLICY_NUMBERS = 8;
    // A store layer's numbers, in order; offline as 0 or 1.
    static final int STORE_MAX_BYTES = 0;
    static final int STORE_IS_MOVIE_TTL = 1;
    static final int STORE_BASIC_TTL = 2;
    static final int STORE_DETAIL_TTL = 3;
    static final int STORE_TRANSLATIONS_TTL = 4;
    static final int STORE_MAX_STALE = 5;
    static final int STORE_OFFLINE = 6;
    static final int STORE_BUSY_TIMEOUT = 7;
    static final int STORE_NUMBERS = 8;

    // Configuration.
    static native void setHost(byte[] url);
    static native void setBatchCeiling(long ceiling);
    static native long batchCeiling();
    static native void setParallel(long n);
    static native long parallel();
    static native void setCacheTtl(int basicSeconds, int detailSeconds);

    // Fetches: each gives what it left as flat blocks (Flat.Outcome): a byte[]
    // of its status and its record, if any, or a byte[][] of its status and
    // each record, the status in `out` when it fits there. Id lists are joined
    // by Texts.ids. sections holds bit 1 << ordinal for each Section; 0 asks
    // for all.
    static native Object isMovie(byte[] out, byte[] imdbId);
    static native Object getBasic(byte[] out, byte[] imdbId, byte[] language);
    static native Object getDetail(byte[] out, byte[] imdbId, byte[] language, int sections);
    static native Object getBasics(byte[] out, byte[] imdbIds, int count);
    static native Object getDetails(byte[] out, byte[] imdbIds, int count, int sections);
    static native Object getTranslations(byte[] out, byte[] imdbIds, int count, byte[] part1,
                                         byte[] part2);

    // The cache. cacheState gives 1 for an entry, plus 2 for a fresh basic
    // copy and 4 for a fresh detail copy.
    static native int cacheState(byte[] imdbId);
    static native void cacheInvalidate(byte[] imdbId);
    static native void cacheClear();

    static native void shutdown();
}
