package org.dvmovie;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import java.util.concurrent.ThreadLocalRandom;

// Finds and loads libdvmovie_jni, once per process, and unpacks the titles the
// jar carries. Only java.io here: Android (from API 23) compiles these sources
// too, and has java.nio.file from API 26 on.
//
// What the jar carries sits in resource directories, each with an index of
// its files: org/dvmovie/native/<platform>/ (the glue, and the libraries it
// needs under their soname file names, which its RUNPATH $ORIGIN finds beside
// it) and org/dvmovie/canned/. A file is unpacked only into a directory of
// our own that no one else can write, and kept only when its bytes match the
// index.
final class NativeLoader {
    private NativeLoader() {}

    /** Names the glue library explicitly, ahead of java.library.path. */
    static final String PATH_PROPERTY = "dvmovie.jni.path";
    static final String LIBRARY = "dvmovie_jni";
    /**
     * Which class loader of the process holds the glue, and where it came
     * from: a system property, since the statics of this class are per class
     * loader while a native library is loaded once per process.
     */
    static final String OWNER_PROPERTY = "dvmovie.jni.owner";

    /** Each resource directory's index: "sha256-hex  name" lines, as sha256sum writes them. */
    static final String INDEX = "SHA256SUMS";
    static final String NATIVES = "org/dvmovie/native/";
    static final String TITLES = "org/dvmovie/canned/";

    /** Opens a resource by its full name, or gives null when there is none. */
    interface Source {
        InputStream open(String name) throws IOException;
    }

    static final Source JAR = name -> NativeLoader.class.getResourceAsStream("/" + name);

    private static final String GLUE = System.mapLibraryName(LIBRARY);

    // What the last System.load of load() threw: the cause of its failure.
    private static UnsatisfiedLinkError lastLoadError;

    /** Null when the glue is loaded, else what says why not. */
    static synchronized UnsatisfiedLinkError load() {
        String me = describe(NativeLoader.class.getClassLoader());
        // Properties is a Hashtable (Java 8) or backed by a ConcurrentHashMap:
        // putIfAbsent is atomic either way, so two class loaders that load at
        // the same moment cannot both win.
        Properties system = System.getProperties();
        Object owner = system.putIfAbsent(OWNER_PROPERTY, me);
        if (owner != null) {
            return new UnsatisfiedLinkError(
                    "dvmovie: the binding is already loaded by another class loader of this"
                    + " process (" + owner + "); its native library can serve one, so load the"
                    + " org.dvmovie classes through one class loader that the others share");
        }
        List<String> tried = new ArrayList<>();
        lastLoadError = null;
        String from = fromProperty(tried);
        if (from == null) from = onAndroid() ? fromApplication(tried) : fromLibraryPath(tried);
        if (from == null && !onAndroid()) from = fromJar(tried);
        if (from != null) {
            system.put(OWNER_PROPERTY, me + ", glue: " + from);
            return null;
        }
        system.remove(OWNER_PROPERTY, me);
        StringBuilder m = new StringBuilder("dvmovie: cannot load the JNI library ")
                .append(GLUE).append("; tried, in order:");
        for (int i = 0; i < tried.size(); i++) {
            m.append(i == 0 ? " " : "; ").append(i + 1).append(") ").append(tried.get(i));
        }
        m.append(". -D").append(PATH_PROPERTY).append("=/path/to/").append(GLUE)
                .append(" names it explicitly.");
        UnsatisfiedLinkError failure = new UnsatisfiedLinkError(m.toString());
        if (lastLoadError != null) failure.initCause(lastLoadError);
        return failure;
    }

    private static String fromProperty(List<String> tried) {
        String path = System.getProperty(PATH_PROPERTY);
        if (path == null || path.isEmpty()) {
            tried.add("-D" + PATH_PROPERTY + " is not set");
            return null;
        }
        // System.load takes absolute paths only; a relative one is the working directory's.
        File file = new File(path).getAbsoluteFile();
        String what = path + " (named by -D" + PATH_PROPERTY + ")";
        if (!file.isFile()) {
            tried.add(what + ": no such file");
            return null;
        }
        return loadFile(file, what, tried, MISSING, DEPENDENCIES_HINT);
    }

    // Looked for here rather than left to System.loadLibrary, which reports a
    // file that is not there and one that is there but does not load alike.
    private static String fromLibraryPath(List<String> tried) {
        String path = System.getProperty("java.library.path", "");
        boolean found = false;
        for (String dir : path.split(File.pathSeparator, -1)) {
            // As the JDK reads it, an empty entry is the working directory.
            File file = new File(dir.isEmpty() ? "." : dir, GLUE).getAbsoluteFile();
            if (!file.isFile()) continue;
            found = true;
            String from = loadFile(file, file + " (on java.library.path)", tried, MISSING,
                                   DEPENDENCIES_HINT);
            if (from != null) return from;
        }
        if (!found) tried.add("java.library.path=" + path + ": holds no " + GLUE);
        return null;
    }

    // Android's packaging places the glue where only its class loader finds it.
    private static String fromApplication(List<String> tried) {
        try {
            System.loadLibrary(LIBRARY);
            return "the application's native libraries";
        } catch (UnsatisfiedLinkError e) {
            lastLoadError = e;
            tried.add("the application's native libraries: " + e.getMessage());
            return null;
        }
    }

    private static String fromJar(List<String> tried) {
        String osName = System.getProperty("os.name");
        String osArch = System.getProperty("os.arch");
        String platform = platform(osName, osArch);
        if (platform == null) {
            tried.add("the jar's natives: none for os.name=" + osName + ", os.arch=" + osArch);
            return null;
        }
        String dir = NATIVES + platform + "/";
        if (!exists(JAR, dir + INDEX)) {
            tried.add("the jar's natives: none for " + platform);
            return null;
        }
        File unpacked;
        try {
            unpacked = extract(JAR, dir, new File(System.getProperty("java.io.tmpdir")));
        } catch (IOException e) {
            tried.add("the jar's natives for " + platform + ": " + e.getMessage());
            return null;
        }
        try {
            File glue = new File(unpacked, GLUE);
            if (!glue.isFile()) {
                tried.add("the jar's natives for " + platform + ": its index lists no " + GLUE);
                return null;
            }
            String hint = " (is " + unpacked.getParent() + " mounted noexec? -Djava.io.tmpdir=DIR"
                          + " unpacks into another directory)";
            String what = "the jar's natives for " + platform + ", unpacked into " + unpacked;
            return loadFile(glue, what, tried, "failed to map segment", hint) == null
                    ? null : "the jar's natives for " + platform;
        } finally {
            // Linux keeps the libraries mapped once they are loaded.
            deleteTree(unpacked);
        }
    }

    // What the dynamic loader says of a needed library it did not find.
    private static final String MISSING = "cannot open shared object file";
    private static final String DEPENDENCIES_HINT =
            " (the libraries it needs are looked for beside it and on the system's library path)";

    // Loads the file and gives what; or adds what with the reason (and the
    // hint, when the reason holds the trigger) to tried and gives null.
    private static String loadFile(File file, String what, List<String> tried, String trigger,
                                   String hint) {
        // HotSpot warns on standard error, about the stack guard, for any file
        // it cannot read as ELF: one that is not is refused here.
        byte[] magic = new byte[4];
        try (InputStream in = new FileInputStream(file)) {
            if (in.read(magic) != 4 || magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L'
                || magic[3] != 'F') {
                tried.add(what + ": not a shared library (no ELF header)");
                return null;
            }
        } catch (IOException e) {
            tried.add(what + ": cannot be read: " + e.getMessage());
            return null;
        }
        try {
            System.load(file.getPath());
            return what;
        } catch (UnsatisfiedLinkError e) {
            lastLoadError = e;
            String reason = String.valueOf(e.getMessage());
            tried.add(what + ": does not load: " + reason + (reason.contains(trigger) ? hint : ""));
            return null;
        }
    }

    /**
     * The name of the resource directory of natives for a JVM's os.name and
     * os.arch, or null when the jar carries none for it.
     */
    static String platform(String osName, String osArch) {
        if (osName == null || osArch == null || !osName.startsWith("Linux")) return null;
        switch (osArch) {
            case "amd64":
            case "x86_64":
                return "linux-x86_64";
            case "aarch64":
                return "linux-aarch64";
            case "arm":
                return "linux-armhf";
            default:
                return null;
        }
    }

    private static boolean onAndroid() {
        return "Dalvik".equals(System.getProperty("java.vm.name"));
    }

    private static String describe(ClassLoader loader) {
        return loader == null ? "the bootstrap class loader"
                : loader.getClass().getName() + "@"
                  + Integer.toHexString(System.identityHashCode(loader));
    }

    // MARK: the bundled titles

    private static File titles;

    /** The directory of the titles the jar carries, unpacked once per process. */
    static synchronized File bundledTitles() {
        // A directory that a clean-up of the temporary files took is unpacked again.
        if (titles == null || !titles.isDirectory()) {
            titles = unpackTitles(JAR, new File(System.getProperty("java.io.tmpdir")));
        }
        return titles;
    }

    /** A new directory of the titles, deleted when the JVM exits. */
    static File unpackTitles(Source source, File parent) {
        if (!exists(source, TITLES + INDEX)) {
            throw new UncheckedIOException(new IOException(
                    "dvmovie: this jar carries no bundled titles (no " + TITLES + INDEX
                    + " on the class path)"));
        }
        try {
            File dir = extract(source, TITLES, parent);
            // Deleted in the reverse order of registration: the files, then the directory.
            dir.deleteOnExit();
            String[] names = dir.list();
            if (names != null) {
                for (String name : names) new File(dir, name).deleteOnExit();
            }
            return dir;
        } catch (IOException e) {
            throw new UncheckedIOException(
                    "dvmovie: cannot unpack the bundled titles into " + parent + ": "
                    + e.getMessage(), e);
        }
    }

    // MARK: unpacking

    /**
     * Unpacks the files that the index of the resource directory {@code dir}
     * lists into a new directory under {@code parent} that only this user can
     * read or write, each checked against its SHA-256 in the index. On any
     * failure nothing is left behind.
     */
    static File extract(Source source, String dir, File parent) throws IOException {
        Map<String, String> index;
        try (InputStream in = source.open(dir + INDEX)) {
            if (in == null) throw new IOException("no " + dir + INDEX);
            index = readIndex(in, dir + INDEX);
        }
        File target = privateDirectory(parent);
        try {
            for (Map.Entry<String, String> e : index.entrySet()) {
                unpack(source, dir + e.getKey(), e.getValue(), new File(target, e.getKey()));
            }
            return target;
        } catch (IOException | RuntimeException e) {
            deleteTree(target);
            throw e;
        }
    }

    /** The index's names in their order, each with its digest in lower case. */
    static Map<String, String> readIndex(InputStream in, String what) throws IOException {
        Map<String, String> index = new LinkedHashMap<>();
        BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8));
        int n = 0;
        for (String line; (line = r.readLine()) != null; ) {
            n++;
            if (line.trim().isEmpty()) continue;
            // sha256sum marks a file read in binary mode with '*' before its name.
            String[] parts = line.trim().split("\\s+\\*?", 2);
            String name = parts.length == 2 ? parts[1] : "";
            if (!parts[0].matches("[0-9a-fA-F]{64}") || !plainName(name)) {
                throw new IOException(what + ", line " + n + ": not a digest and a plain file"
                                      + " name: " + line);
            }
            if (index.put(name, parts[0].toLowerCase(Locale.ROOT)) != null) {
                throw new IOException(what + " lists " + name + " twice");
            }
        }
        if (index.isEmpty()) throw new IOException(what + " lists no files");
        return index;
    }

    // Names the index may give: no directories, nothing that leads out of the
    // directory unpacked into.
    private static boolean plainName(String name) {
        return name.matches("[A-Za-z0-9._+-]+") && !name.equals(".") && !name.equals("..")
               && !name.equals(INDEX);
    }

    private static void unpack(Source source, String name, String digest, File file)
            throws IOException {
        MessageDigest sha256;
        try {
            sha256 = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("no SHA-256 in this JVM", e);
        }
        try (InputStream in = source.open(name)) {
            if (in == null) throw new IOException(name + " is in the index but not in the jar");
            if (!file.createNewFile()) throw new IOException(file + " exists already");
            if (!makePrivate(file, false)) throw new IOException("cannot make " + file + " private");
            try (OutputStream out = new FileOutputStream(file)) {
                byte[] buf = new byte[65536];
                for (int k; (k = in.read(buf)) > 0; ) {
                    sha256.update(buf, 0, k);
                    out.write(buf, 0, k);
                }
            }
        }
        String got = hex(sha256.digest());
        if (!got.equals(digest)) {
            throw new IOException(name + " does not match the jar's index (SHA-256 " + got
                                  + ", the index says " + digest + "): the jar is damaged or"
                                  + " was altered");
        }
    }

    // java.io creates with the umask's permissions; the directory is made
    // owner-only before anything is written, and refused if someone else got
    // a file into it before that.
    private static File privateDirectory(File parent) throws IOException {
        for (int attempt = 0; attempt < 100; attempt++) {
            File dir = new File(parent, "dvmovie-"
                                + Long.toHexString(ThreadLocalRandom.current().nextLong() >>> 1));
            if (!dir.mkdir()) {
                if (!parent.isDirectory()) throw new IOException("no directory " + parent);
                continue;
            }
            if (!makePrivate(dir, true)) {
                deleteTree(dir);
                throw new IOException("cannot make " + dir + " private to this user");
            }
            String[] inside = dir.list();
            if (inside == null || inside.length != 0) {
                throw new IOException(dir + " was written to before it was made private");
            }
            return dir;
        }
        throw new IOException("cannot create a directory in " + parent);
    }

    private static boolean makePrivate(File f, boolean directory) {
        boolean ok = f.setReadable(false, false) & f.setWritable(false, false)
                     & f.setExecutable(false, false);
        ok &= f.setReadable(true, true) & f.setWritable(true, true);
        if (directory) ok &= f.setExecutable(true, true);
        return ok;
    }

    // Best effort: what cannot be deleted stays in the temporary directory.
    private static void deleteTree(File dir) {
        String[] names = dir.list();
        if (names != null) {
            for (String name : names) new File(dir, name).delete();
        }
        dir.delete();
    }

    private static boolean exists(Source source, String name) {
        try (InputStream in = source.open(name)) {
            return in != null;
        } catch (IOException e) {
            return false;
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) s.append(Character.forDigit((b >> 4) & 15, 16))
                .append(Character.forDigit(b & 15, 16));
        return s.toString();
    }
}
