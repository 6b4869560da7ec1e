package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

/** What a fresh JVM is told when the glue library cannot be loaded, and that naming it works. */
class LoadingTest {
    static List<String> probe(String... properties) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(Arrays.asList(
                System.getProperty("dvmovie.test.java"), "-Xcheck:jni", "-cp",
                System.getProperty("dvmovie.test.classpath")));
        command.addAll(Arrays.asList(properties));
        command.add(LoadProbe.class.getName());
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        p.getOutputStream().close();
        String out = read(p.getInputStream());
        assertEquals(0, p.waitFor(), out);
        return Arrays.asList(out.split("\n"));
    }

    @Test
    void aMissingLibraryIsNamedWithWhereItWasLookedFor() throws Exception {
        List<String> out = probe("-Djava.library.path=/nonexistent/dir");
        assertEquals(2, out.size(), out.toString());
        for (String line : out) {
            assertTrue(line.startsWith("UnsatisfiedLinkError: dvmovie: cannot load the JNI"
                                       + " library libdvmovie_jni.so on"
                                       + " java.library.path=/nonexistent/dir"), line);
            assertTrue(line.contains("-Ddvmovie.jni.path="), line);
        }
    }

    @Test
    void aMissingNamedFileIsNamed() throws Exception {
        List<String> out = probe("-Ddvmovie.jni.path=/nonexistent/libdvmovie_jni.so");
        assertEquals(2, out.size(), out.toString());
        assertTrue(out.get(0).startsWith("UnsatisfiedLinkError: dvmovie: cannot load the JNI"
                                         + " library /nonexistent/libdvmovie_jni.so (named by"
                                         + " -Ddvmovie.jni.path)"), out.get(0));
    }

    @Test
    void aNamedFileIsLoaded() throws Exception {
        List<String> out = probe("-Djava.library.path=/nonexistent/dir",
                                 "-Ddvmovie.jni.path=" + System.getProperty("dvmovie.test.glue"));
        assertEquals(Arrays.asList("loaded, batch ceiling 24", "loaded, batch ceiling 24"), out);
    }

    private static String read(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return new String(b.toByteArray(), StandardCharsets.UTF_8);
    }
}
