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
import java.util.function.LongSupplier;

import org.dvmovie.DetailRecord;
import org.dvmovie.Dvmovie;
import org.dvmovie.Section;

/**
 * The binding against the C API, each pair timed in one JVM through the
 * canned backend over the same generated files: Dvmovie.getDetails of 240
 * titles in 10 batches against dvmovie_get_details of the same ids, and
 * cache-hit getBasic and getDetail against dvmovie_get_basic and
 * dvmovie_get_detail. The native side is a small JNI library calling the C
 * API directly on the library instance the binding uses.
 *
 * <p>Usage: {@code BindingBench NATIVE_SIDE_LIBRARY [REPETITIONS]}. Prints the
 * median of each side over the repetitions, which follow a warm-up, and their
 * ratio.
 */
public final class BindingBench {
    private static final int TITLES = 240;
    private static final int BATCH = 24;
    private static final int WARM_UP = 30;
    private static final int DEFAULT_REPETITIONS = 21;
    // Cache hits are timed in runs of this many calls.
    private static final int HITS = 20000;

    private static native int prepareNative(String[] ids);

    private static native long timeNative(int calls);

    private static native long timeNativeHits(int kind, int calls);

    private static native void releaseNative();

    // One title of the native benchmark's basic (kind 0) or detail (1) batch
    // answer (bench/bodies.cpp), as the object a canned file holds, in UTF-8.
    private static native byte[] body(int kind, int n);

    private BindingBench() {
    }

    public static void main(String[] args) throws IOException {
        if (args.length < 1 || args.length > 2) {
            System.err.println("usage: BindingBench NATIVE_SIDE_LIBRARY [REPETITIONS]");
            System.exit(2);
        }
        int repetitions = args.length > 1 ? Integer.parseInt(args[1]) : DEFAULT_REPETITIONS;
        System.load(new File(args[0]).getAbsolutePath());

        Path dir = Files.createTempDirectory("dvmovie-java-bench-");
        try {
            List<String> ids = writeTitles(dir);
            Dvmovie.useCanned(dir.toString());
            Dvmovie.setBatchCeiling(BATCH);
            EnumSet<Section> all = EnumSet.allOf(Section.class);
            if (prepareNative(ids.toArray(new String[0])) != 0)
                throw new IllegalStateException("out of memory");
            check(ids, Dvmovie.getDetails(ids, all));
            String first = ids.get(0);
            if (!first.equals(Dvmovie.getBasic(first).imdbId()))
                throw new IllegalStateException("no basic record of " + first);

            Locale l = Locale.ROOT;
            System.out.printf(l, "Java binding against the C API, canned backend (median of %d,"
                              + " after %d warm-up rounds):%n", repetitions, WARM_UP);
            pair("cache-hit getBasic", "ns", 2.0, repetitions, HITS,
                 () -> {
                     long start = System.nanoTime();
                     for (int i = 0; i < HITS; i++) Dvmovie.getBasic(first);
                     return System.nanoTime() - start;
                 },
                 () -> nativeTime(timeNativeHits(0, HITS)));
            pair("cache-hit getDetail", "ns", 2.0, repetitions, HITS,
                 () -> {
                     long start = System.nanoTime();
                     for (int i = 0; i < HITS; i++) Dvmovie.getDetail(first, null, all);
                     return System.nanoTime() - start;
                 },
                 () -> nativeTime(timeNativeHits(1, HITS)));
            pair(String.format(l, "getDetails of %d titles in %d batches", TITLES,
                               TITLES / BATCH),
                 "ms", 1.25, repetitions, 1,
                 () -> {
                     long start = System.nanoTime();
                     List<DetailRecord> got = Dvmovie.getDetails(ids, all);
                     long took = System.nanoTime() - start;
                     checkCount(ids, got);
                     return took;
                 },
                 () -> nativeTime(timeNative(1)));
        } finally {
            releaseNative();
            Dvmovie.shutdown();
            deleteTree(dir);
        }
    }

    // Times both sides in turns and prints their medians, per call, and the ratio.
    private static void pair(String what, String unit, double goal, int repetitions, int calls,
                             LongSupplier java, LongSupplier nat) {
        // The JIT compiles the binding's code, the files reach the page cache.
        for (int i = 0; i < WARM_UP; ++i) {
            java.getAsLong();
            nat.getAsLong();
        }
        long[] j = new long[repetitions];
        long[] n = new long[repetitions];
        for (int r = 0; r < repetitions; ++r) {
            // Taking turns at going first evens out drift of the machine.
            if (r % 2 == 0) {
                j[r] = java.getAsLong();
                n[r] = nat.getAsLong();
            } else {
                n[r] = nat.getAsLong();
                j[r] = java.getAsLong();
            }
        }
        double scale = unit.equals("ms") ? 1e6 : 1.0;
        double mj = median(j) / calls / scale;
        double mn = median(n) / calls / scale;
        double ratio = mj / mn;
        Locale l = Locale.ROOT;
        System.out.printf(l, "  %s%n", what);
        System.out.printf(l, "    %-10s %12.2f %s%n", "Java", mj, unit);
        System.out.printf(l, "    %-10s %12.2f %s%n", "native", mn, unit);
        System.out.printf(l, "    %-10s %10.2f x   (goal <= %.2f x) %s%n", "ratio", ratio, goal,
                          ratio <= goal ? "ok" : "OVER");
    }

    private static long nativeTime(long took) {
        if (took < 0) throw new IllegalStateException("the native fetch failed: " + took);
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

    // A basic and a detail file per title, the native benchmark's bodies: the
    // details about 19 KB each, with 30 cast entries, 20 pictures, 10
    // providers, 10 videos, 12 related ids, a 1 KB plot and an 8 KB logo.
    private static List<String> writeTitles(Path dir) throws IOException {
        List<String> ids = new ArrayList<>();
        for (int n = 1; n <= TITLES; ++n) {
            String id = imdbId(n);
            ids.add(id);
            for (int kind = 0; kind < 2; kind++) {
                byte[] b = body(kind, n);
                if (b == null) throw new IllegalStateException("out of memory");
                Files.write(dir.resolve((kind == 0 ? "basic-" : "detail-") + id + ".json"), b);
            }
        }
        return ids;
    }

    private static String imdbId(int n) {
        return String.format(Locale.ROOT, "tt%07d", n);
    }
}
