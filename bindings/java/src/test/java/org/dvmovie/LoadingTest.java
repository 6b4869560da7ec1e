package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Pattern;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Where a fresh JVM takes the glue from, in order: -Ddvmovie.jni.path, then
 * java.library.path, then the jar's own natives; and what it is told, place
 * by place, when none of them works.
 */
class LoadingTest {
    static final String GLUE = System.getProperty("dvmovie.test.glue");
    static final String GLUE_DIR = new File(GLUE).getParent();
    static final String WITH_NATIVES = System.getProperty("dvmovie.test.classpath");
    static final String WITHOUT_NATIVES = System.getProperty("dvmovie.test.classpath.bare");
    static final String PLATFORM = NativeLoader.platform(System.getProperty("os.name"),
                                                         System.getProperty("os.arch"));

    static List<String> probe(String classpath, Path dir, String... properties)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(Arrays.asList(
                System.getProperty("dvmovie.test.java"), "-Xcheck:jni", "-cp", classpath));
        command.addAll(Arrays.asList(properties));
        command.add(LoadProbe.class.getName());
        ProcessBuilder b = new ProcessBuilder(command).redirectErrorStream(true);
        if (dir != null) b.directory(dir.toFile());
        Process p = b.start();
        p.getOutputStream().close();
        String out = read(p.getInputStream());
        assertEquals(0, p.waitFor(), out);
        return Arrays.asList(out.split("\n"));
    }

    @Test
    void theFirstPlaceThatWorksIsTheOneUsed(@TempDir Path tmp) throws Exception {
        Path junk = Files.createDirectory(tmp.resolve("junk"));
        Files.write(junk.resolve("libdvmovie_jni.so"), new byte[1024]);
        Path unpackInto = Files.createDirectory(tmp.resolve("unpacked"));
        String missing = "-Ddvmovie.jni.path=/nonexistent/libdvmovie_jni.so";
        String named = "-Ddvmovie.jni.path=" + GLUE;
        String onPath = GLUE_DIR + "/libdvmovie_jni.so (on java.library.path)";
        String jar = "the jar's natives for " + PLATFORM;
        Object[][] cases = {
            // properties, where the glue is to come from
            {new String[] {named, "-Djava.library.path=" + GLUE_DIR},
             GLUE + " (named by -Ddvmovie.jni.path)"},
            {new String[] {"-Djava.library.path=/nonexistent:" + GLUE_DIR}, onPath},
            {new String[] {missing, "-Djava.library.path=" + junk + ":" + GLUE_DIR}, onPath},
            {new String[] {"-Djava.library.path=/nonexistent/dir",
                           "-Djava.io.tmpdir=" + unpackInto}, jar},
            {new String[] {"-Ddvmovie.jni.path=" + junk + "/libdvmovie_jni.so",
                           "-Djava.library.path=" + junk, "-Djava.io.tmpdir=" + unpackInto}, jar},
        };
        for (Object[] c : cases) {
            String line = "loaded: " + c[1] + ", batch ceiling 24";
            assertEquals(Arrays.asList(line, line), probe(WITH_NATIVES, null, (String[]) c[0]),
                         Arrays.toString((String[]) c[0]));
        }
        // What was unpacked is gone once the glue is loaded.
        assertArrayEquals(new String[0], unpackInto.toFile().list());
    }

    @Test
    void aRelativeNamedPathIsTakenFromTheWorkingDirectory() throws Exception {
        String line = "loaded: libdvmovie_jni.so (named by -Ddvmovie.jni.path), batch ceiling 24";
        assertEquals(Arrays.asList(line, line),
                     probe(WITH_NATIVES, Paths.get(GLUE_DIR), "-Ddvmovie.jni.path=libdvmovie_jni.so",
                           "-Djava.library.path=/nonexistent/dir"));
    }

    @Test
    void whenNothingLoadsEachPlaceIsNamedWithItsReason(@TempDir Path tmp) throws Exception {
        // A file that is there but is no library, and a glue whose libraries
        // are not beside it (the jar's copy: RUNPATH $ORIGIN).
        Path junk = Files.createDirectory(tmp.resolve("junk"));
        Files.write(junk.resolve("libdvmovie_jni.so"), new byte[1024]);
        Path lonely = Files.createDirectory(tmp.resolve("lonely")).resolve("libdvmovie_jni.so");
        try (ZipFile jar = new ZipFile(System.getProperty("dvmovie.test.jar"));
             InputStream in = jar.getInputStream(jar.getEntry(
                     NativeLoader.NATIVES + PLATFORM + "/libdvmovie_jni.so"))) {
            Files.copy(in, lonely);
        }
        String notSet = q("-Ddvmovie.jni.path is not set");
        String nothingOnPath = q("java.library.path=/nonexistent/dir: holds no libdvmovie_jni.so");
        String noNatives = q("the jar's natives: none for " + PLATFORM);
        String junkGlue = junk + "/libdvmovie_jni.so";
        String[][] cases = {
            // properties, then what each place said, in order (regular expressions)
            {"-Djava.library.path=/nonexistent/dir", notSet, nothingOnPath, noNatives},
            {"-Ddvmovie.jni.path=/nonexistent/libdvmovie_jni.so|-Djava.library.path=/nonexistent/dir",
             q("/nonexistent/libdvmovie_jni.so (named by -Ddvmovie.jni.path): no such file"),
             nothingOnPath, noNatives},
            {"-Ddvmovie.jni.path=" + junkGlue + "|-Djava.library.path=" + junk,
             q(junkGlue + " (named by -Ddvmovie.jni.path): not a shared library (no ELF header)"),
             q(junkGlue + " (on java.library.path): not a shared library (no ELF header)"),
             noNatives},
            {"-Ddvmovie.jni.path=" + lonely + "|-Djava.library.path=" + lonely.getParent(),
             q(lonely + " (named by -Ddvmovie.jni.path): does not load: ") + "[^;]*",
             q(lonely + " (on java.library.path): does not load: ") + "[^;]*", noNatives},
            {"-Ddvmovie.jni.path=" + lonely + "|-Djava.library.path=/nonexistent/dir",
             q(lonely + " (named by -Ddvmovie.jni.path): does not load: ")
             + "[^;]*libdvmovie\\w*\\.so\\.0: cannot open shared object file[^;]*"
             + q(" (the libraries it needs are looked for beside it and on the system's library"
                 + " path)"),
             nothingOnPath, noNatives},
        };
        for (String[] c : cases) {
            Pattern expected = Pattern.compile(
                    q("UnsatisfiedLinkError: dvmovie: cannot load the JNI library libdvmovie_jni.so;"
                      + " tried, in order: 1) ") + c[1] + q("; 2) ") + c[2] + q("; 3) ") + c[3]
                    + q(". -Ddvmovie.jni.path=/path/to/libdvmovie_jni.so names it explicitly."));
            List<String> out = probe(WITHOUT_NATIVES, null, c[0].split("\\|"));
            assertEquals(2, out.size(), out.toString());
            for (String line : out) assertTrue(expected.matcher(line).matches(), line);
        }
    }

    private static String q(String s) {
        return Pattern.quote(s);
    }

    static String read(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return new String(b.toByteArray(), StandardCharsets.UTF_8);
    }
}
