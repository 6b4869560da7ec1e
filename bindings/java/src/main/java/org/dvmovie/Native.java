package org.dvmovie;

// The native methods of libdvmovie_jni, one per library call the binding makes.
// Only Dvmovie calls them, always holding its lock: the library serves one
// caller at a time. Texts go both ways as UTF-8 bytes (see Texts); a null
// array stands for a NULL text.
final class Native {
    private Native() {}

    /** Names the glue library explicitly, bypassing java.library.path. */
    static final String PATH_PROPERTY = "dvmovie.jni.path";
    static final String LIBRARY = "dvmovie_jni";

    // Loading happens once; a failure is kept and reported again by every
    // call, rather than once as an initialiser error and then as a bare
    // NoClassDefFoundError.
    private static final UnsatisfiedLinkError FAILURE = load();

    private static UnsatisfiedLinkError load() {
        String path = System.getProperty(PATH_PROPERTY);
        try {
            if (path != null && !path.isEmpty()) {
                System.load(path);
            } else {
                System.loadLibrary(LIBRARY);
            }
            return null;
        } catch (UnsatisfiedLinkError e) {
            String where = path != null && !path.isEmpty()
                    ? path + " (named by -D" + PATH_PROPERTY + ")"
                    : System.mapLibraryName(LIBRARY) + " on java.library.path="
                            + System.getProperty("java.library.path");
            UnsatisfiedLinkError failure = new UnsatisfiedLinkError(
                    "dvmovie: cannot load the JNI library " + where + ": " + e.getMessage()
                    + ". It needs libdvmovie.so beside it or on the system's library path;"
                    + " -D" + PATH_PROPERTY + "=/path/to/" + System.mapLibraryName(LIBRARY)
                    + " names it explicitly.");
            failure.initCause(e);
            return failure;
        }
    }

    static void ensureLoaded() {
        if (FAILURE != null) {
            UnsatisfiedLinkError e = new UnsatisfiedLinkError(FAILURE.getMessage());
            e.initCause(FAILURE.getCause());
            throw e;
        }
    }

    // Backends. Installing one releases the one it replaces.
    static native void setBackend(Backend backend);
    static native void useCanned(byte[] dir);
    static native void useStub();
    static native boolean curlBuilt();
    static native boolean useCurl(byte[] caFile, byte[] caPath, byte[] userAgent,
                                  int connectTimeoutMillis, int totalTimeoutMillis,
                                  long maxBodyBytes, int retryMax, int retryBaseMillis,
                                  int retryMaxWaitMillis);

    // Configuration and status.
    static native void setHost(byte[] url);
    static native void setBatchCeiling(long ceiling);
    static native long batchCeiling();
    static native void setCacheTtl(int basicSeconds, int detailSeconds);
    static native byte[] lastResponseHeader(byte[] name);
    static native long lastHttpStatus();
    static native byte[] lastError();

    // Fetches: each returns the library's result code. sections holds bit
    // 1 << ordinal for each Section; 0 asks for all.
    static native int isMovie(byte[] imdbId, int[] isMovie);
    static native int getBasic(byte[] imdbId, byte[] language);
    static native int getDetail(byte[] imdbId, byte[] language, int sections);
    static native int getBasics(byte[][] imdbIds);
    static native int getDetails(byte[][] imdbIds, int sections);
    static native int getTranslations(byte[][] imdbIds, byte[] part1, byte[] part2);

    // The result lists as they stand, copied into value objects.
    static native BasicRecord[] basics();
    static native DetailRecord[] details();
    static native Translation[] translations();

    // The cache. cacheState gives 1 for an entry, plus 2 for a fresh basic
    // copy and 4 for a fresh detail copy.
    static native int cacheState(byte[] imdbId);
    static native void cacheInvalidate(byte[] imdbId);
    static native void cacheClear();

    static native void shutdown();
}
