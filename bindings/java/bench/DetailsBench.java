package org.dvmovie.bench;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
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

    // One detail file per title, shaped like the native benchmark's detail
    // bodies (bench/bodies.cpp): about 19 KB each, with 30 cast entries, 20
    // pictures, 10 providers, 10 videos, 12 related ids, a 1 KB plot and an
    // 8 KB logo.
    private static List<String> writeDetails(Path dir) throws IOException {
        List<String> ids = new ArrayList<>();
        for (int n = 1; n <= TITLES; ++n) {
            String id = imdbId(n);
            ids.add(id);
            byte[] body = detail(n).getBytes(StandardCharsets.UTF_8);
            Files.write(dir.resolve("detail-" + id + ".json"), body);
        }
        return ids;
    }

    private static String imdbId(int n) {
        return String.format(Locale.ROOT, "tt%07d", n);
    }

    private static String detail(int n) {
        StringBuilder o = new StringBuilder(20_000);
        o.append('{');
        kv(o, "imDbId", imdbId(n));
        kv(o, "title", "Title " + n);
        kv(o, "originalTitle", "Original " + n);
        kv(o, "tagLine", words(60, n));
        kv(o, "plot", words(1024, n + 1));
        kv(o, "posterUrl", "https://img.example.com/posters/" + imdbId(n) + ".jpg");
        kv(o, "pictureUrl", "N/A");
        kv(o, "titleType", "movie");
        o.append("\"genres\":[\"Drama\",\"Crime\",\"Thriller\"],");
        o.append("\"directors\":[\"First Director\",\"Second Director\"],");
        kv(o, "trailerUrl", "https://video.example.com/" + imdbId(n));
        kv(o, "extension1", "ext");
        kv(o, "logoBase64", base64ish(8192));
        kn(o, "id", 1000 + n);
        kn(o, "startYear", 1990 + n % 30);
        kn(o, "endYear", 2000 + n % 20);
        kn(o, "runtimeMinutes", 90 + n % 60);
        o.append("\"isTVShow\":false,\"imDbRating\":7.8,\"casts\":[");
        for (int i = 0; i < 30; ++i) {
            o.append(i > 0 ? ",{" : "{");
            kv(o, "name", "Actor " + i + " Name");
            kv(o, "idOrName", "nm" + (1000000 + i));
            kv(o, "poster", "https://img.example.com/people/" + i + ".jpg");
            kv(o, "characterOrRole", "Role number " + i);
            last(o, "birthday", "1970-01-" + (10 + i % 18));
        }
        o.append("],\"relatedIMDbIds\":[");
        for (int i = 0; i < 12; ++i) {
            o.append(i > 0 ? ",\"" : "\"").append(imdbId(n * 13 + i)).append('"');
        }
        o.append("],\"pictures\":[");
        for (int i = 0; i < 20; ++i) {
            o.append(i > 0 ? ",{" : "{");
            kv(o, "language", i % 2 == 1 ? "en" : "de");
            kv(o, "url", "https://img.example.com/stills/" + n + "/" + i + ".jpg");
            kn(o, "width", 1920);
            o.append("\"height\":1080}");
        }
        o.append("],\"watchProviders\":[");
        for (int i = 0; i < 10; ++i) {
            o.append(i > 0 ? ",{" : "{");
            kv(o, "countryCode", i % 2 == 1 ? "US" : "DE");
            kv(o, "providerId", String.valueOf(i + 8));
            kv(o, "providerName", "Streaming Service " + i);
            kv(o, "logoUrl", "https://img.example.com/logos/" + i + ".png");
            kv(o, "watchType", "flatrate");
            o.append("\"displayPriority\":").append(i).append('}');
        }
        o.append("],\"videos\":[");
        for (int i = 0; i < 10; ++i) {
            o.append(i > 0 ? ",{" : "{");
            kv(o, "id", "5f" + (100000 + i));
            kv(o, "key", "k" + (n * 10 + i));
            kv(o, "name", "Official Trailer " + i);
            kv(o, "site", "VideoSite");
            kv(o, "type", "Trailer");
            kv(o, "iso_639_1", "en");
            kv(o, "iso_3166_1", "US");
            o.append("\"size\":1080}");
        }
        return o.append("]}").toString();
    }

    private static final String[] WORDS = {"harbor", "winter", "letter", "quiet", "river",
        "garden", "signal", "morning", "stone", "distant", "engine", "violet"};

    private static String words(int bytes, int seed) {
        StringBuilder s = new StringBuilder(bytes + 16);
        int state = seed;
        while (s.length() < bytes) {
            if (s.length() > 0) s.append(' ');
            s.append(WORDS[Integer.remainderUnsigned(state, WORDS.length)]);
            state = state * 1103515245 + 12345;
        }
        return s.toString();
    }

    private static String base64ish(int bytes) {
        String a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        StringBuilder s = new StringBuilder(bytes);
        for (int i = 0; i < bytes; ++i) s.append(a.charAt((i * 7 + i / 64) % 64));
        return s.toString();
    }

    private static void kv(StringBuilder o, String key, String value) {
        o.append('"').append(key).append("\":\"").append(value).append("\",");
    }

    private static void last(StringBuilder o, String key, String value) {
        o.append('"').append(key).append("\":\"").append(value).append("\"}");
    }

    private static void kn(StringBuilder o, String key, long value) {
        o.append('"').append(key).append("\":").append(value).append(',');
    }
}
