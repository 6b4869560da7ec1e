package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeSet;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What NativeLoader unpacks, and what it refuses to: files that do not match
 * the index, index entries that are not plain names, what is missing; and the
 * bundled titles as the jar on the class path carries them.
 */
class NativeLoaderTest {
    static final String DIR = NativeLoader.NATIVES + "test/";

    /** A resource directory of the given files, indexed by the given lines. */
    static NativeLoader.Source source(String index, Map<String, byte[]> files) {
        Map<String, byte[]> all = new HashMap<>();
        for (Map.Entry<String, byte[]> e : files.entrySet()) all.put(DIR + e.getKey(), e.getValue());
        if (index != null) all.put(DIR + NativeLoader.INDEX, index.getBytes(StandardCharsets.UTF_8));
        return name -> all.containsKey(name) ? new ByteArrayInputStream(all.get(name)) : null;
    }

    static String sha256(byte[] b) throws Exception {
        StringBuilder s = new StringBuilder();
        for (byte x : MessageDigest.getInstance("SHA-256").digest(b)) s.append(String.format("%02x", x));
        return s.toString();
    }

    @Test
    void filesMatchingTheIndexAreUnpackedForThisUserOnly(@TempDir Path parent) throws Exception {
        byte[] a = "the glue".getBytes(StandardCharsets.UTF_8);
        byte[] b = new byte[200000];
        for (int i = 0; i < b.length; i++) b[i] = (byte) (i * 31);
        Map<String, byte[]> files = new HashMap<>();
        files.put("libdvmovie_jni.so", a);
        files.put("libdvmovie.so.0", b);
        // As sha256sum writes it: two spaces, or a space and '*' in binary mode.
        String index = sha256(a) + "  libdvmovie_jni.so\n" + sha256(b).toUpperCase()
                       + " *libdvmovie.so.0\n\n";
        File dir = NativeLoader.extract(source(index, files), DIR, parent.toFile());
        assertEquals(parent.toFile(), dir.getParentFile());
        assertEquals(new TreeSet<>(files.keySet()), new TreeSet<>(Arrays.asList(dir.list())));
        for (Map.Entry<String, byte[]> e : files.entrySet()) {
            Path f = dir.toPath().resolve(e.getKey());
            assertArrayEquals(e.getValue(), Files.readAllBytes(f));
            assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(f)));
        }
        assertEquals("rwx------",
                     PosixFilePermissions.toString(Files.getPosixFilePermissions(dir.toPath())));
    }

    @Test
    void whatDoesNotMatchTheIndexIsRefusedAndNothingIsLeft(@TempDir Path parent) throws Exception {
        byte[] good = "the glue".getBytes(StandardCharsets.UTF_8);
        byte[] bad = "the glue, altered".getBytes(StandardCharsets.UTF_8);
        String digest = sha256(good);
        Map<String, byte[]> tampered = new HashMap<>();
        tampered.put("libdvmovie.so.0", good);
        tampered.put("libdvmovie_jni.so", bad);
        Map<String, byte[]> one = new HashMap<>();
        one.put("libdvmovie_jni.so", good);
        Object[][] cases = {
            // index, files, what the refusal says
            {digest + "  libdvmovie.so.0\n" + digest + "  libdvmovie_jni.so\n", tampered,
             DIR + "libdvmovie_jni.so does not match the jar's index (SHA-256 " + sha256(bad)
             + ", the index says " + digest + "): the jar is damaged or was altered"},
            {digest + "  libdvmovie_jni.so\n" + digest + "  libdvmovie_http.so.0\n", one,
             DIR + "libdvmovie_http.so.0 is in the index but not in the jar"},
            {digest + "  ../libdvmovie_jni.so\n", one, "line 1: not a digest and a plain file name"},
            {digest + "  lib/libdvmovie_jni.so\n", one, "line 1: not a digest and a plain file name"},
            {digest + "  " + NativeLoader.INDEX + "\n", one, "not a digest and a plain file name"},
            {digest.substring(1) + "  libdvmovie_jni.so\n", one, "not a digest and a plain file name"},
            {digest + "libdvmovie_jni.so\n", one, "not a digest and a plain file name"},
            {digest + "  libdvmovie_jni.so\n" + digest + "  libdvmovie_jni.so\n", one,
             "lists libdvmovie_jni.so twice"},
            {"\n", one, DIR + NativeLoader.INDEX + " lists no files"},
            {null, one, "no " + DIR + NativeLoader.INDEX},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            Map<String, byte[]> files = (Map<String, byte[]>) c[1];
            IOException e = assertThrows(IOException.class, () -> NativeLoader.extract(
                    source((String) c[0], files), DIR, parent.toFile()), String.valueOf(c[0]));
            assertTrue(e.getMessage().contains((String) c[2]), e.getMessage());
            assertArrayEquals(new String[0], parent.toFile().list(), String.valueOf(c[0]));
        }
    }

    @Test
    void platformNames() {
        String[][] cases = {
            {"Linux", "amd64", "linux-x86_64"},
            {"Linux", "x86_64", "linux-x86_64"},
            {"Linux", "aarch64", "linux-aarch64"},
            {"Linux", "arm", "linux-armhf"},
            {"Linux", "riscv64", null},
            {"Mac OS X", "aarch64", null},
            {"Windows 11", "amd64", null},
        };
        for (String[] c : cases) assertEquals(c[2], NativeLoader.platform(c[0], c[1]), c[0] + c[1]);
    }

    @Test
    void theBundledTitlesAreTheCannedDirectoryUnpackedOnce() throws Exception {
        File dir = NativeLoader.bundledTitles();
        assertSame(dir, NativeLoader.bundledTitles());
        assertEquals("rwx------",
                     PosixFilePermissions.toString(Files.getPosixFilePermissions(dir.toPath())));
        File canned = new File(System.getProperty("dvmovie.test.canned"));
        assertEquals(new TreeSet<>(Arrays.asList(canned.list())),
                     new TreeSet<>(Arrays.asList(dir.list())));
        for (String name : canned.list()) {
            assertArrayEquals(Files.readAllBytes(canned.toPath().resolve(name)),
                              Files.readAllBytes(dir.toPath().resolve(name)), name);
        }
    }

    @Test
    void titlesThatAreNotThereOrDoNotMatchAreAnUncheckedIOException(@TempDir Path parent)
            throws Exception {
        UncheckedIOException none = assertThrows(UncheckedIOException.class,
                () -> NativeLoader.unpackTitles(name -> null, parent.toFile()));
        assertEquals("dvmovie: this jar carries no bundled titles (no org/dvmovie/canned/SHA256SUMS"
                     + " on the class path)", none.getCause().getMessage());

        byte[] title = "{}".getBytes(StandardCharsets.UTF_8);
        String index = sha256("[]".getBytes(StandardCharsets.UTF_8)) + "  basic-tt0111161.json\n";
        Map<String, byte[]> all = new HashMap<>();
        all.put(NativeLoader.TITLES + NativeLoader.INDEX, index.getBytes(StandardCharsets.UTF_8));
        all.put(NativeLoader.TITLES + "basic-tt0111161.json", title);
        UncheckedIOException bad = assertThrows(UncheckedIOException.class,
                () -> NativeLoader.unpackTitles(
                        name -> all.containsKey(name) ? new ByteArrayInputStream(all.get(name)) : null,
                        parent.toFile()));
        assertTrue(bad.getMessage().startsWith("dvmovie: cannot unpack the bundled titles into "
                                               + parent + ": " + NativeLoader.TITLES
                                               + "basic-tt0111161.json does not match"),
                   bad.getMessage());
        assertArrayEquals(new String[0], parent.toFile().list());
    }
}
