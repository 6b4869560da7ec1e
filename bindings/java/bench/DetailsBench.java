package org.dvmovie.bench;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;

import org.dvmovie.DetailRecord;
import org.dvmovie.Dvmovie;
import org.dvmovie.Section;

/**
 * Dvmovie.getDetails of 240 titles in 10 batches against dvmovie_get_details
 * of the same ids, both through the canned backend over the same generated
 * files, timed in one JVM: the native side is a small JNI library calling the
 * C API directly on the library instance the binding uses.
 *
 * <p>Usage: {@code DetailsBench NATIVE_SIDE_LIBRARY [REPETITIONS]}. Prints the
 * median of each side over the repetitions, which follow a warm-up, and their
 * ratio.
 */
public final class DetailsBench {
    private static final int TITLES = 240;
    private static final int BATCH = 24;
    private static final int WARM_UP = 30;
    private static final int DEFAULT_REPETITIONS = 21;
    private static final double GOAL = 2.0;

    private static native int prepareNative(String[] ids);

    private static native long timeNative(int calls);

    private static native void releaseNative();

    // One title of the native benchmark's detail batch answer (bench/bodies.cpp),
    // as the object a canned detail file holds, in UTF-8.
    private static native byte[] detailBody(int n);

    private DetailsBench() {
    }

    public static void main(String[] args) throws IOException {
        if (args.length < 1 || args.length > 2) {
            System.err.println("usage: DetailsBench NATIVE_SIDE_LIBRARY [REPETITIONS]");
            System.exit(2);
        }
        int repetitions = args.length > 1 ? Integer.parseInt(args[1]) : DEFAULT_REPETITIONS;
        System.load(new File(args[0]).getAbsolutePath());

        Path dir = Files.createTempDirectory("dvmovie-java-bench-");
        try {
            List<String> ids = writeDetails(dir);
            Dvmovie.useCanned(dir.toString());
            Dvmovie.setBatchCeiling(BATCH);
            EnumSet<Section> all = EnumSet.allOf(Section.class);
            if (prepareNative(ids.toArray(new String[0])) != 0)
                throw new IllegalStateException("out of memory");
            check(ids, Dvmovie.getDetails(ids, all));

            // The JIT compiles the binding's conversion, the files reach the page cache.
            for (int i = 0; i < WARM_UP; ++i) {
                timeJava(ids, all);
                timeNativeOnce();
            }
            long[] java = new long[repetitions];
            long[] nat = new long[repetitions];
            for (int r = 0; r < repetitions; ++r) {
                // Taking turns at going first evens out drift of the machine.
                if (r % 2 == 0) {
                    java[r] = timeJava(ids, all);
                    nat[r] = timeNativeOnce();
                } else {
                    nat[r] = timeNativeOnce();
                    java[r] = timeJava(ids, all);
                }
            }
            double mj = median(java) / 1e6;
            double mn = median(nat) / 1e6;
            double ratio = mj / mn;
            Locale l = Locale.ROOT;
            System.out.printf(l, "Java binding, %d titles in %d batches, every section"
                              + " (median of %d, after %d warm-up rounds):%n",
                              TITLES, TITLES / BATCH, repetitions, WARM_UP);
            System.out.printf(l, "  %-34s %9.2f ms%n", "Dvmovie.getDetails (Java)", mj);
            System.out.printf(l, "  %-34s %9.2f ms%n", "dvmovie_get_details (native)", mn);
            System.out.printf(l, "  %-34s %7.2f x   (goal <= %.1f x) %s%n", "Java / native",
                              ratio, GOAL, ratio <= GOAL ? "ok" : "OVER");
        } finally {
            releaseNative();
            Dvmovie.shutdown();
            deleteTree(dir);
        }
    }

    private static long timeJava(List<String> ids, EnumSet<Section> all) {
        long start = System.nanoTime();
        List<DetailRecord> got = Dvmovie.getDetails(ids, all);
        long took = System.nanoTime() - start;
        checkCount(ids, got);
        return took;
    }

    private static long timeNativeOnce() {
        long took = timeNative(1);
        if (took < 0) throw new IllegalStateException("dvmovie_get_details failed: " + took);
        return took;
    }

    // Both sides must have read the same records, or the ratio compares nothing.
    private static void check(List<String> ids, List<DetailRecord> got) {
        checkCount(ids, got);
        for (int i = 0; i < ids.size(); ++i) {
            if (!ids.get(i).equals(got.get(i).imdbId()))
                throw new IllegalStateException("record " + i + " is not " + ids.get(i));
        }
    }

    private static void checkCount(List<String> ids, List<DetailRecord> got) {
        if (got.size() != ids.size())
            throw new IllegalStateException(got.size() + " records for " + ids.size() + " ids");
    }

    private static double median(long[] times) {
        long[] t = times.clone();
        Arrays.sort(t);
        int n = t.length;
        return n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2.0;
    }

    private static void deleteTree(Path dir) throws IOException {
        File[] files = dir.toFile().listFiles();
        if (files != null) {
            for (File f : files) Files.deleteIfExists(f.toPath());
        }
        Files.deleteIfExists(dir);
    }

    // ---- the canned answers -------------------------------------------------

    // One detail file per title, the native benchmark's detail bodies: about
    // 19 KB each, with 30 cast entries, 20 pictures, 10 providers, 10 videos,
    // 12 related ids, a 1 KB plot and an 8 KB logo.
    private static List<String> writeDetails(Path dir) throws IOException {
        List<String> ids = new ArrayList<>();
        for (int n = 1; n <= TITLES; ++n) {
            String id = imdbId(n);
            ids.add(id);
            byte[] body = detailBody(n);
            if (body == null) throw new IllegalStateException("out of memory");
            Files.write(dir.resolve("detail-" + id + ".json"), body);
        }
        return ids;
    }

    private static String imdbId(int n) {
        return String.format(Locale.ROOT, "tt%07d", n);
    }
}
