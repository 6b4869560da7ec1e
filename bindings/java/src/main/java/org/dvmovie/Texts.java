package org.dvmovie;

import java.nio.charset.StandardCharsets;
import java.util.List;

// Texts cross JNI as plain UTF-8 bytes and are turned into Strings in Java:
// JNI's own string functions speak modified UTF-8, which mangles four-byte
// characters and fails on invalid bytes, where this decoder gives U+FFFD.
//
// An argument is checked before anything is called: the library's texts end
// at a NUL, so a U+0000 would cut it short, and a lone surrogate has no UTF-8
// form (the encoder would send '?'). An id may not hold a comma either, which
// separates the ids of a batch request.
final class Texts {
    private Texts() {}

    static String decode(byte[] utf8) {
        return utf8 == null ? null : new String(utf8, StandardCharsets.UTF_8);
    }

    /** What a backend reports, as it comes: a U+0000 ends it for the library. */
    static byte[] encodeLossy(String s) {
        return s == null ? null : s.getBytes(StandardCharsets.UTF_8);
    }

    /** A text argument's UTF-8 form; null for null. */
    static byte[] arg(String what, String s) {
        if (s == null) return null;
        check(what, s, false);
        return s.getBytes(StandardCharsets.UTF_8);
    }

    /** An id argument's UTF-8 form; null for null. */
    static byte[] id(String what, String s) {
        if (s == null) return null;
        check(what, s, true);
        return s.getBytes(StandardCharsets.UTF_8);
    }

    /** A list of ids as the glue takes them: each id's bytes and a NUL. */
    static final class Ids {
        final byte[] joined;
        final int count;

        private Ids(byte[] joined, int count) {
            this.joined = joined;
            this.count = count;
        }
    }

    /** Null for a null list, which the library refuses. */
    static Ids ids(String what, List<String> ids) {
        if (ids == null) return null;
        byte[][] each = new byte[ids.size()][];
        int count = 0;
        long size = 0;
        for (String id : ids) {
            if (id == null) throw new NullPointerException(what + "[" + count + "] is null");
            if (count == each.length) {
                throw new IllegalArgumentException(what + " changed while it was read");
            }
            each[count] = id(what + "[" + count + "]", id);
            size += each[count++].length + 1;
        }
        if (size > Integer.MAX_VALUE - 8) {
            throw new IllegalArgumentException(what + ": the ids take more than a Java array");
        }
        byte[] joined = new byte[(int) size];
        int at = 0;
        for (int i = 0; i < count; i++) {
            System.arraycopy(each[i], 0, joined, at, each[i].length);
            at += each[i].length + 1;
        }
        return new Ids(joined, count);
    }

    static void check(String what, String s, boolean id) {
        for (int i = 0, n = s.length(); i < n; i++) {
            char c = s.charAt(i);
            if (c >= '-' && c < Character.MIN_SURROGATE) continue;  // the usual ones
            if (c == 0) throw new IllegalArgumentException(what + " holds U+0000 at " + i);
            if (c == ',' && id) throw new IllegalArgumentException(what + " holds a comma at " + i);
            if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(s.charAt(i + 1))) {
                i++;
            } else if (Character.isSurrogate(c)) {
                throw new IllegalArgumentException(what + " holds a lone surrogate at " + i);
            }
        }
    }
}
