package org.dvmovie;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.AbstractList;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.RandomAccess;

// The glue's flat blocks (jni/dvmovie_jni_records.h describes them): what a
// fetch left, read into its status and value objects, and a record written
// back in the same form for the library's JSON export. Every record carries
// its length, so a reader that disagrees with the glue stops at the first
// record instead of reading on into the next.
final class Flat {
    private final byte[] b;
    // The same bytes, for reading numbers in one access each.
    private final ByteBuffer numbers;
    private int p;

    Flat(byte[] block) {
        b = block;
        numbers = ByteBuffer.wrap(block).order(ByteOrder.LITTLE_ENDIAN);
    }

    int u8() {
        return b[p++] & 0xff;
    }

    int i32() {
        int v = numbers.getInt(p);
        p += 4;
        return v;
    }

    long i64() {
        long v = numbers.getLong(p);
        p += 8;
        return v;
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

    <T extends Value> T record(Fields.Schema<T> schema) {
        int length = i32();
        int end = p + length;
        T r = schema.read.apply(this);
        if (p != end) {
            throw new IllegalStateException("dvmovie: a " + schema.type.getSimpleName()
                                            + " of the glue took " + length + " bytes, its"
                                            + " class read " + (p - (end - length)));
        }
        return r;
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
    static String toJson(Value record, int kind) {
        Writer w = new Writer();
        w.record(kind == 0 ? Fields.BASIC : Fields.DETAIL, record);
        return Texts.decode(Native.toJson(kind, w.bytes()));
    }

    private static final class Writer {
        private byte[] b = new byte[1024];
        private int n;

        byte[] bytes() {
            return Arrays.copyOf(b, n);
        }

        private void room(int k) {
            if (b.length - n < k) b = Arrays.copyOf(b, Math.max(b.length * 2, n + k));
        }

        void u8(int v) {
            room(1);
            b[n++] = (byte) v;
        }

        void i32(int v) {
            room(4);
            b[n] = (byte) v;
            b[n + 1] = (byte) (v >> 8);
            b[n + 2] = (byte) (v >> 16);
            b[n + 3] = (byte) (v >> 24);
            n += 4;
        }

        void f64(double d) {
            long bits = Double.doubleToRawLongBits(d);
            i32((int) bits);
            i32((int) (bits >>> 32));
        }

        void text(String s) {
            if (s == null) {
                i32(-1);
                return;
            }
            byte[] t = s.getBytes(StandardCharsets.UTF_8);
            i32(t.length);
            room(t.length);
            System.arraycopy(t, 0, b, n, t.length);
            n += t.length;
        }

        void record(Fields.Schema<?> schema, Value record) {
            int at = n;
            i32(0);
            Object[] v = record.values();
            for (int k = 0; k < schema.kinds.length; k++) {
                switch (schema.kinds[k]) {
                case 'T': text((String) v[k]); break;
                case 'I': i32((Integer) v[k]); break;
                case 'i': present(v[k]); if (v[k] != null) i32((Integer) v[k]); break;
                case 'B': u8(v[k] == null ? 2 : (Boolean) v[k] ? 1 : 0); break;
                case 'D': f64((Double) v[k]); break;
                case 'd': present(v[k]); if (v[k] != null) f64((Double) v[k]); break;
                case 'S': {
                    List<?> texts = (List<?>) v[k];
                    i32(texts.size());
                    for (Object t : texts) text((String) t);
                    break;
                }
                default: {
                    List<?> list = (List<?>) v[k];
                    i32(list.size());
                    for (Object e : list) record(schema.elements[k], (Value) e);
                }
                }
            }
            int length = n - at - 4;
            int keep = n;
            n = at;
            i32(length);
            n = keep;
        }

        private void present(Object value) {
            u8(value != null ? 1 : 0);
        }
    }

    // MARK: what a fetch left

    /** A fetch's outcome: its status, and where its records begin. */
    static final class Outcome {
        final Flat in;
        final int code;
        final boolean answer;
        final long httpStatus;
        final String error;
        final List<Header> headers;  // null when the call made no request
        final int count;

        Outcome(byte[] block) {
            in = new Flat(block);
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
        }

        <T extends Value> List<T> records(Fields.Schema<T> schema) {
            return in.records(schema, count);
        }
    }
}
