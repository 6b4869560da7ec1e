package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.zip.ZipEntry;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jars as they ship: the README's example compiled against the main jar
 * and run from a directory that holds nothing else, by a JVM given no option;
 * two class loaders in one process; what each jar carries.
 *
 * Nothing here calls the binding in this JVM: the programs run in JVMs of
 * their own, and the jars are only read.
 */
class JarTest {
    static final Path JAR = Paths.get(System.getProperty("dvmovie.test.jar"));
    static final Path BARE = Paths.get(System.getProperty("dvmovie.test.jar.bare"));
    static final List<String> PLATFORMS =
            Arrays.asList(System.getProperty("dvmovie.test.jar.platforms").split(","));
    static final String PLATFORM = NativeLoader.platform(System.getProperty("os.name"),
                                                         System.getProperty("os.arch"));
    static final List<String> README_OUTPUT = Arrays.asList(
            "The Shawshank Redemption (1994)",
            "Tim Robbins as Andy Dufresne",
            "Morgan Freeman as Ellis Boyd 'Red' Redding",
            "Bob Gunton as Warden Norton");

    /** Runs a command in dir, with none of the JVM's option variables, and gives its output. */
    static List<String> run(Path dir, String... command) throws Exception {
        ProcessBuilder b = new ProcessBuilder(command).directory(dir.toFile())
                .redirectErrorStream(true);
        for (String v : new String[] {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
                                      "CLASSPATH"}) {
            b.environment().remove(v);
        }
        Process p = b.start();
        p.getOutputStream().close();
        String out = LoadingTest.read(p.getInputStream());
        assertEquals(0, p.waitFor(), String.join(" ", command) + "\n" + out);
        return out.isEmpty() ? Collections.emptyList() : Arrays.asList(out.split("\n"));
    }

    static String java() {
        return System.getProperty("dvmovie.test.java");
    }

    /** The README's Java program: the java block that declares class App. */
    static String readmeExample() throws IOException {
        String readme = new String(Files.readAllBytes(Paths.get(System.getProperty(
                "dvmovie.test.readme"))), StandardCharsets.UTF_8);
        Matcher m = Pattern.compile("```java\n(.*?)```", Pattern.DOTALL).matcher(readme);
        while (m.find()) {
            if (m.group(1).contains("public class App")) return m.group(1);
        }
        throw new AssertionError("README.md has no java block with public class App");
    }

    @Test
    void theReadmeExampleRunsBesideTheJarAlone(@TempDir Path dir) throws Exception {
        String jar = JAR.getFileName().toString();
        Files.copy(JAR, dir.resolve(jar));
        Files.write(dir.resolve("App.java"), readmeExample().getBytes(StandardCharsets.UTF_8));
        assertEquals(Collections.emptyList(), run(dir, System.getProperty("dvmovie.test.javac"),
                                                  "-Xlint:all", "-Werror", "-cp", jar,
                                                  "App.java"));
        // As the README says it, and on the module path, where the jar is the
        // automatic module org.dvmovie; there with a temporary directory of its
        // own, which is to be empty again when the program has ended.
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        assertEquals(README_OUTPUT, run(dir, java(), "-Xcheck:jni", "-cp", jar + ":.", "App"));
        assertEquals(README_OUTPUT, run(dir, java(), "-Xcheck:jni", "-Djava.io.tmpdir=" + tmp,
                                        "--module-path", jar, "--add-modules", "org.dvmovie",
                                        "-cp", ".", "App"));
        assertArrayEquals(new String[0], tmp.toFile().list());
        assertEquals(new TreeSet<>(Arrays.asList(jar, "App.java", "App.class", "tmp")),
                     new TreeSet<>(Arrays.asList(dir.toFile().list())));
    }

    @Test
    void aSecondClassLoaderIsToldTheBindingIsTakenAndTheFirstGoesOn(@TempDir Path dir)
            throws Exception {
        List<String> out = run(dir, java(), "-Xcheck:jni", "-cp",
                               System.getProperty("dvmovie.test.jar.tests"),
                               LoaderGuardProbe.class.getName(), JAR.toString());
        assertEquals(3, out.size(), out.toString());
        assertEquals("first: The Shawshank Redemption", out.get(0));
        assertTrue(Pattern.matches(Pattern.quote(
                "second: UnsatisfiedLinkError: dvmovie: the binding is already loaded by another"
                + " class loader of this process (java.net.URLClassLoader@") + "[0-9a-f]+"
                + Pattern.quote(", glue: the jar's natives for " + PLATFORM + "); its native"
                                + " library can serve one, so load the org.dvmovie classes"
                                + " through one class loader that the others share"),
                out.get(1)), out.get(1));
        assertEquals("first: The Godfather", out.get(2));
    }

    @Test
    void eachJarCarriesItsTitlesAndItsNatives() throws Exception {
        String version = null;
        for (Path path : Arrays.asList(JAR, BARE)) {
            try (JarFile jar = new JarFile(path.toFile())) {
                Attributes a = jar.getManifest().getMainAttributes();
                assertEquals("dvmovie", a.getValue("Implementation-Title"));
                assertEquals("org.dvmovie", a.getValue("Automatic-Module-Name"));
                if (version == null) version = a.getValue("Implementation-Version");
                assertEquals(version, a.getValue("Implementation-Version"));

                Map<String, byte[]> titles = directory(jar, NativeLoader.TITLES);
                Path canned = Paths.get(System.getProperty("dvmovie.test.canned"));
                assertEquals(new TreeSet<>(Arrays.asList(canned.toFile().list())), titles.keySet());
                for (Map.Entry<String, byte[]> e : titles.entrySet()) {
                    assertArrayEquals(Files.readAllBytes(canned.resolve(e.getKey())), e.getValue());
                }

                List<String> platforms = new ArrayList<>();
                for (Enumeration<? extends ZipEntry> e = jar.entries(); e.hasMoreElements(); ) {
                    String name = e.nextElement().getName();
                    Matcher m = Pattern.compile(Pattern.quote(NativeLoader.NATIVES) + "([^/]+)/")
                            .matcher(name);
                    if (m.matches()) platforms.add(m.group(1));
                }
                Collections.sort(platforms);
                List<String> expected = new ArrayList<>(path == JAR ? PLATFORMS
                                                        : Collections.<String>emptyList());
                Collections.sort(expected);
                assertEquals(expected, platforms, path.toString());
                for (String platform : platforms) {
                    Map<String, byte[]> natives = directory(jar, NativeLoader.NATIVES + platform + "/");
                    assertTrue(natives.containsKey("libdvmovie_jni.so"), platform);
                    assertTrue(natives.containsKey("libdvmovie.so.0"), platform);
                    for (Map.Entry<String, byte[]> e : natives.entrySet()) {
                        String what = platform + "/" + e.getKey();
                        assertTrue(e.getKey().matches("libdvmovie(_jni\\.so|(_http|_store)?\\.so\\.0)"),
                                   what);
                        assertElfOf(platform, e.getValue(), what);
                        // Unpacked, each finds the others beside it, and nothing
                        // of the tree it was built in.
                        Map<Integer, List<String>> dynamic = dynamic(e.getValue());
                        List<String> search = new ArrayList<>(dynamic.get(DT_RUNPATH));
                        search.addAll(dynamic.get(DT_RPATH));
                        if (e.getKey().equals("libdvmovie_jni.so")) {
                            assertEquals(Collections.singletonList("$ORIGIN"), search, what);
                        } else {
                            assertTrue(search.isEmpty() || search.equals(
                                    Collections.singletonList("$ORIGIN")), what + ": " + search);
                        }
                        for (String needed : dynamic.get(DT_NEEDED)) {
                            if (needed.startsWith("libdvmovie")) {
                                assertTrue(natives.containsKey(needed), what + " needs " + needed);
                            }
                        }
                    }
                }
            }
        }
        assertNotNull(version);
        assertEquals("dvmovie-" + version + ".jar", JAR.getFileName().toString());
        assertEquals("dvmovie-" + version + "-no-natives.jar", BARE.getFileName().toString());
    }

    /** The files of a resource directory, each checked against its index. */
    static Map<String, byte[]> directory(JarFile jar, String dir) throws Exception {
        ZipEntry indexEntry = jar.getEntry(dir + NativeLoader.INDEX);
        assertNotNull(indexEntry, dir + NativeLoader.INDEX);
        Map<String, String> index;
        try (InputStream in = jar.getInputStream(indexEntry)) {
            index = NativeLoader.readIndex(in, dir);
        }
        Map<String, byte[]> files = new TreeMap<>();
        for (Enumeration<? extends ZipEntry> e = jar.entries(); e.hasMoreElements(); ) {
            ZipEntry entry = e.nextElement();
            String name = entry.getName();
            if (entry.isDirectory() || !name.startsWith(dir) || name.indexOf('/', dir.length()) >= 0
                || name.equals(dir + NativeLoader.INDEX)) {
                continue;
            }
            try (InputStream in = jar.getInputStream(entry)) {
                files.put(name.substring(dir.length()), read(in));
            }
        }
        assertEquals(index.keySet(), files.keySet(), dir);
        for (Map.Entry<String, byte[]> f : files.entrySet()) {
            assertEquals(index.get(f.getKey()), NativeLoaderTest.sha256(f.getValue()), f.getKey());
        }
        return files;
    }

    // ELF class (32 or 64 bits), byte order and e_machine of each platform.
    static void assertElfOf(String platform, byte[] elf, String what) {
        int[] expected;  // EI_CLASS, e_machine
        switch (platform) {
            case "linux-x86_64": expected = new int[] {2, 62}; break;
            case "linux-aarch64": expected = new int[] {2, 183}; break;
            case "linux-armhf": expected = new int[] {1, 40}; break;
            default: throw new AssertionError("unknown platform " + platform);
        }
        assertTrue(elf.length > 20 && elf[0] == 0x7f && elf[1] == 'E' && elf[2] == 'L'
                   && elf[3] == 'F', what + " is not ELF");
        assertEquals(1, elf[5], what + ": little-endian");
        assertEquals(expected[0], elf[4], what + ": ELF class");
        assertEquals(expected[1], (elf[18] & 0xff) | (elf[19] & 0xff) << 8, what + ": machine");
    }

    static final int DT_NEEDED = 1;
    static final int DT_RPATH = 15;
    static final int DT_RUNPATH = 29;

    /**
     * The texts of an ELF file's dynamic section for DT_NEEDED, DT_RPATH and
     * DT_RUNPATH (a search path split at its colons), from its program headers.
     */
    static Map<Integer, List<String>> dynamic(byte[] elf) {
        ByteBuffer b = ByteBuffer.wrap(elf).order(ByteOrder.LITTLE_ENDIAN);
        boolean wide = elf[4] == 2;
        long phoff = wide ? b.getLong(32) : b.getInt(28) & 0xffffffffL;
        int phentsize = b.getShort(wide ? 54 : 42) & 0xffff;
        int phnum = b.getShort(wide ? 56 : 44) & 0xffff;
        long dynOffset = -1;
        long dynSize = 0;
        List<long[]> loads = new ArrayList<>();  // vaddr, offset, filesz
        for (int i = 0; i < phnum; i++) {
            int h = (int) (phoff + (long) i * phentsize);
            int type = b.getInt(h);
            long offset = wide ? b.getLong(h + 8) : b.getInt(h + 4) & 0xffffffffL;
            long vaddr = wide ? b.getLong(h + 16) : b.getInt(h + 8) & 0xffffffffL;
            long filesz = wide ? b.getLong(h + 32) : b.getInt(h + 16) & 0xffffffffL;
            if (type == 1) loads.add(new long[] {vaddr, offset, filesz});
            if (type == 2) {
                dynOffset = offset;
                dynSize = filesz;
            }
        }
        assertTrue(dynOffset >= 0, "no PT_DYNAMIC");
        long strtab = -1;
        List<long[]> entries = new ArrayList<>();
        int size = wide ? 16 : 8;
        for (long d = dynOffset; d + size <= dynOffset + dynSize; d += size) {
            long tag = wide ? b.getLong((int) d) : b.getInt((int) d);
            long val = wide ? b.getLong((int) d + 8) : b.getInt((int) d + 4) & 0xffffffffL;
            if (tag == 0) break;
            if (tag == 5) strtab = val;
            entries.add(new long[] {tag, val});
        }
        long strtabOffset = -1;
        for (long[] l : loads) {
            if (strtab >= l[0] && strtab < l[0] + l[2]) strtabOffset = strtab - l[0] + l[1];
        }
        assertTrue(strtabOffset >= 0, "DT_STRTAB outside the loaded segments");
        Map<Integer, List<String>> texts = new TreeMap<>();
        for (int tag : new int[] {DT_NEEDED, DT_RPATH, DT_RUNPATH}) {
            texts.put(tag, new ArrayList<>());
        }
        for (long[] e : entries) {
            List<String> list = texts.get((int) e[0]);
            if (list == null) continue;
            int start = (int) (strtabOffset + e[1]);
            int end = start;
            while (elf[end] != 0) end++;
            String text = new String(elf, start, end - start, StandardCharsets.UTF_8);
            list.addAll(e[0] == DT_NEEDED ? Collections.singletonList(text)
                                          : Arrays.asList(text.split(":")));
        }
        return texts;
    }

    static byte[] read(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] buf = new byte[65536];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return b.toByteArray();
    }
}
