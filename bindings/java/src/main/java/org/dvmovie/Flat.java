package org.dvmovie;

import java.nio.charset.StandardCharsets;
import java.util.AbstractList;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.RandomAccess;

// The glue's flat blocks (jni/dvmovie_jni_records.h describes them): what a
// fetch left, read into its status and value objects. A Record keeps an
// array of its own fields, as the glue made it or copied out of the status's
// array, and reads it when asked; the library's JSON export reads it back. Every element of a list carries its
// length, and a record's fields must take its array exactly, so a reader
// that disagrees with the glue stops at once instead of reading on.
final class Flat {
    private final byte[] b;
    private int p;

    Flat(byte[] block) {
        this(block, 0);
    }

    private Flat(byte[] block, int at) {
        b = block;
        p = at;
    }

    int u8() {
        return b[p++] & 0xff;
    }

    int i32() {
        int v = (b[p] & 0xff) | (b[p + 1] & 0xff) << 8 | (b[p + 2] & 0xff) << 16 | b[p + 3] << 24;
        p += 4;
        return v;
    }

    long i64() {
        long low = i32() & 0xffffffffL;
        return low | (long) i32() << 32;
    }

    double f64() {
        return Double.longBitsToDouble(i64());
    }

    String text() {
        int n = i32();
        if (n <= 0) return n == 0 ? "" : null;
        String s = new String(b, p, n, StandardCharsets.UTF_8);
        p += n;
        return s;
    }

    Integer intOrNull() {
        return u8() != 0 ? Integer.valueOf(i32()) : null;
    }

    Boolean tri() {
        int t = u8();
        return t == 1 ? Boolean.TRUE : t == 0 ? Boolean.FALSE : null;
    }

    Double realOrNull() {
        return u8() != 0 ? Double.valueOf(f64()) : null;
    }

    List<String> texts() {
        int count = i32();
        if (count == 0) return Collections.emptyList();
        String[] out = new String[count];
        for (int i = 0; i < count; i++) out[i] = text();
        return new Fixed<>(out);
    }

    <T extends Value> List<T> list(Fields.Schema<T> schema) {
        return records(schema, i32());
    }

    <T extends Value> List<T> records(Fields.Schema<T> schema, int count) {
        if (count == 0) return Collections.emptyList();
        Object[] out = new Object[count];
        for (int i = 0; i < count; i++) out[i] = record(schema);
        return new Fixed<>(out);
    }

    // An element: its length, then its fields.
    <T extends Value> T record(Fields.Schema<T> schema) {
        int length = i32();
        int end = p + length;
        T r = schema.read.apply(this);
        if (p != end) throw disagrees(schema, length, p - (end - length));
        return r;
    }

    private static IllegalStateException disagrees(Fields.Schema<?> schema, int length,
                                                   int read) {
        return new IllegalStateException("dvmovie: a " + schema.type.getSimpleName()
                                         + " of the glue took " + length + " bytes, its class"
                                         + " read " + read);
    }

    // Where each field of a record's own bytes begins; the fields must take
    // the bytes exactly.
    static int[] offsets(Fields.Schema<?> schema, byte[] bytes) {
        Flat in = new Flat(bytes);
        char[] kinds = schema.kinds;
        int[] at = new int[kinds.length];
        for (int k = 0; k < kinds.length; k++) {
            at[k] = in.p;
            in.skip(kinds[k]);
        }
        if (in.p != bytes.length) throw disagrees(schema, bytes.length, in.p);
        return at;
    }

    private void skip(char kind) {
        switch (kind) {
        case 'T': {
            int n = i32();
            if (n > 0) p += n;
            break;
        }
        case 'I': p += 4; break;
        case 'i': if (u8() != 0) p += 4; break;
        case 'B': p += 1; break;
        case 'D': p += 8; break;
        case 'd': if (u8() != 0) p += 8; break;
        case 'S': for (int n = i32(); n > 0; n--) skip('T'); break;
        default:
            for (int n = i32(); n > 0; n--) {
                int length = i32();
                p += length;
            }
        }
    }

    // Field k of a record's own bytes, which begins at `at`.
    static Object field(Fields.Schema<?> schema, int k, byte[] bytes, int at) {
        Flat in = new Flat(bytes, at);
        switch (schema.kinds[k]) {
        case 'T': return in.text();
        case 'I': return in.i32();
        case 'i': return in.intOrNull();
        case 'B': return in.tri();
        case 'D': return in.f64();
        case 'd': return in.realOrNull();
        case 'S': return in.texts();
        default: return in.list(schema.elements[k]);
        }
    }

    // A list that is its array, which nobody else holds: unmodifiable, and
    // one object more than the array.
    private static final class Fixed<E> extends AbstractList<E> implements RandomAccess {
        private final Object[] a;

        Fixed(Object[] a) {
            this.a = a;
        }

        @Override
        @SuppressWarnings("unchecked")
        public E get(int i) {
            return (E) a[i];
        }

        @Override
        public int size() {
            return a.length;
        }
    }

    // MARK: back to the library

    /** The library's export of a basic (kind 0) or detail (kind 1) record. */
    static String toJson(Record record, int kind) {
        return Texts.decode(Native.toJson(kind, record.bytes()));
    }

    // MARK: what a fetch left

    /**
     * A fetch's outcome, in either of the glue's forms: a byte[] of the status
     * and at most one record, or a byte[][] of the status and each record.
     */
    static final class Outcome {
        private final byte[] status;
        private final byte[][] parts;  // null in the one-array form
        private final Flat in;         // after the status
        final int code;
        final boolean answer;
        final long httpStatus;
        final String error;
        final List<Header> headers;  // null when the call made no request
        final int count;

        Outcome(Object blocks) {
            parts = blocks instanceof byte[][] ? (byte[][]) blocks : null;
            status = parts != null ? parts[0] : (byte[]) blocks;
            in = new Flat(status);
            code = in.i32();
            answer = in.i32() != 0;
            httpStatus = in.i64();
            error = in.text();
            int n = in.i32();
            if (n < 0) {
                headers = null;
            } else {
                List<Header> h = new ArrayList<>(n);
                for (int k = 0; k < n; k++) h.add(new Header(in.text(), in.text()));
                headers = Collections.unmodifiableList(h);
            }
            count = in.i32();
            if (parts != null ? count != parts.length - 1 : count > 1) {
                throw new IllegalStateException("dvmovie: a status of " + count
                                                + " records in the wrong form");
            }
        }

        byte[] status() {
            return status;
        }

        <T extends Record> List<T> records(Fields.Schema<T> schema) {
            if (count == 0) return Collections.emptyList();
            if (parts == null) {
                // The record's own copy: the status array is used again.
                int length = in.i32();
                return Collections.singletonList(
                        schema.wrap.apply(Arrays.copyOfRange(status, in.p, in.p + length)));
            }
            Object[] out = new Object[count];
            for (int i = 0; i < count; i++) out[i] = schema.wrap.apply(parts[i + 1]);
            return new Fixed<>(out);
        }
    }
}
