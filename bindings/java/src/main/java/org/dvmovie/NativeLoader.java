package org.dvmovie;

// Finds and loads libdvmovie_jni, once per process.
final class NativeLoader {
    private NativeLoader() {}

    /** Names the glue library explicitly, bypassing java.library.path. */
    static final String PATH_PROPERTY = "dvmovie.jni.path";
    static final String LIBRARY = "dvmovie_jni";

    /** The directory of the titles the jar carries, unpacked once per process. */
    static java.io.File bundledTitles() {
        throw new java.io.UncheckedIOException(
                new java.io.IOException("dvmovie: this jar carries no titles"));
    }

    /** Null when the glue is loaded, else what says why not. */
    static UnsatisfiedLinkError load() {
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
}
