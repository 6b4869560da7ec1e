package org.dvmovie;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

// Texts cross JNI as plain UTF-8 bytes and are turned into Strings here: JNI's
// own string functions speak modified UTF-8, which mangles four-byte
// characters and fails on invalid bytes, where this decoder gives U+FFFD.
//
// A record arrives with all its texts in one array, its pool: each text
// argument of a value class's constructor is the span of its bytes there,
// offset << 32 | length, or -1 for none.
final class Texts {
    private Texts() {}

    static String decode(byte[] utf8) {
        return utf8 == null ? null : new String(utf8, StandardCharsets.UTF_8);
    }

    // A U+0000 becomes a NUL byte, at which the library's copy of the text ends.
    static byte[] encode(String s) {
        return s == null ? null : s.getBytes(StandardCharsets.UTF_8);
    }

    static String slice(byte[] pool, long span) {
        return span < 0 ? null
                        : new String(pool, (int) (span >>> 32), (int) span, StandardCharsets.UTF_8);
    }

    static List<String> slices(byte[] pool, long[] spans) {
        if (spans == null) return Collections.emptyList();
        String[] out = new String[spans.length];
        for (int i = 0; i < spans.length; i++) out[i] = slice(pool, spans[i]);
        return listOf(out);
    }

    static byte[][] encodeAll(List<String> texts) {
        if (texts == null) return null;
        byte[][] out = new byte[texts.size()][];
        int i = 0;
        for (String s : texts) out[i++] = encode(s);
        return out;
    }

    // The arrays come from native code and are never seen elsewhere, so they
    // are wrapped rather than copied.
    static <T> List<T> listOf(T[] elements) {
        if (elements == null || elements.length == 0) return Collections.emptyList();
        return Collections.unmodifiableList(Arrays.asList(elements));
    }
}
