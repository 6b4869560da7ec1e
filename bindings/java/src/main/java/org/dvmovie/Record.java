package org.dvmovie;

import java.util.List;

/**
 * A record of a result list: a {@link BasicRecord}, {@link DetailRecord} or
 * {@link Translation}. It keeps its own copy of the bytes the library handed
 * over and reads each field from them the first time it is asked for, then
 * keeps what it read: a fetch builds no text or list that is never read. The
 * elements of a list ({@link Rating}, {@link CastMember}, ...) are read
 * together when the list is first asked for. Immutable, and safe to share
 * between threads: what is read is kept only in objects whose fields are
 * final, so a thread that sees another's reading sees it whole, and a field
 * two threads read at once is read twice, to equal values.
 */
abstract class Record extends Value {
    // What a field holds once it was read as absent, told apart from unread.
    private static final Object ABSENT = new Object();

    private final Fields.Schema<?> schema;
    private final byte[] bytes;
    // Made on the first read, so that a record never read costs its bytes
    // and nothing more; its fields are final, so that a thread that sees it
    // sees it whole.
    private Index index;

    private static final class Index {
        final int[] at;       // where each field begins
        final Object[] got;   // what was read of each

        Index(int[] at) {
            this.at = at;
            got = new Object[at.length];
        }
    }

    Record(Fields.Schema<?> schema, byte[] bytes) {
        this.schema = schema;
        this.bytes = bytes;
    }

    final Object field(int k) {
        Index ix = index;
        if (ix == null) index = ix = new Index(Flat.offsets(schema, bytes));
        Object v = ix.got[k];
        if (v == null) {
            v = Flat.field(schema, k, bytes, ix.at[k]);
            ix.got[k] = v == null ? ABSENT : v;
        }
        return v == ABSENT ? null : v;
    }

    final String text(int k) {
        return (String) field(k);
    }

    final Integer integer(int k) {
        return (Integer) field(k);
    }

    final Double real(int k) {
        return (Double) field(k);
    }

    final Boolean bool(int k) {
        return (Boolean) field(k);
    }

    @SuppressWarnings("unchecked")
    final <E> List<E> list(int k) {
        return (List<E>) field(k);
    }

    // The record's fields as the glue wrote them, which is what the JSON
    // export reads back.
    final byte[] bytes() {
        return bytes;
    }

    @Override
    final Object[] values() {
        Object[] v = new Object[schema.kinds.length];
        for (int k = 0; k < v.length; k++) v[k] = field(k);
        return v;
    }
}
