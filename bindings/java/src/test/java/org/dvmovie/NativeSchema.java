package org.dvmovie;

import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The C side as the tests see it, through libdvmovie_jni_test: the record
 * schema's fields, and the library's accessors by name. The accessors read
 * the result lists directly, so call them from one thread, right after a
 * fetch.
 */
final class NativeSchema {
    private NativeSchema() {}

    static {
        System.load(System.getProperty("dvmovie.test.natives"));
    }

    private static native byte[] describe();

    private static native Object access(byte[] name, int i, int j);

    /** One field of the schema. */
    static final class Field {
        final String type;       // the C type, such as dv_basic
        final String name;       // the C field name
        final String kind;       // text, int, tri, real, texts, list
        final double absent;
        final String accessor;   // null when none: for lists an element's or entry's
        final String countAccessor;
        final String key;        // the export's member, null when not exported
        final String countKey;
        final String element;    // a list's element type

        Field(String[] c) {
            type = c[0];
            name = c[1];
            kind = c[2];
            absent = c[3].equals("nan") ? Double.NaN : Double.parseDouble(c[3]);
            accessor = dash(c[4]);
            countAccessor = dash(c[5]);
            key = dash(c[6]);
            countKey = dash(c[7]);
            element = dash(c[8]);
        }

        private static String dash(String s) {
            return s.equals("-") ? null : s;
        }

        /** The Java accessor: the field name in camel case. */
        String javaName() {
            StringBuilder b = new StringBuilder();
            boolean up = false;
            for (char ch : name.toCharArray()) {
                if (ch == '_') {
                    up = true;
                } else {
                    b.append(up ? Character.toUpperCase(ch) : ch);
                    up = false;
                }
            }
            return b.toString();
        }

        /** The field's value in a Java value object. */
        Object of(Object value) {
            try {
                Method m = value.getClass().getMethod(javaName());
                return m.invoke(value);
            } catch (ReflectiveOperationException e) {
                throw new AssertionError(
                        value.getClass().getSimpleName() + " lacks " + javaName(), e);
            }
        }

        @Override
        public String toString() {
            return type + "." + name;
        }
    }

    /** The Java value class of each C type. */
    static final Map<String, Class<? extends Value>> CLASSES;

    static {
        Map<String, Class<? extends Value>> m = new HashMap<>();
        m.put("dv_rating", Rating.class);
        m.put("dv_basic", BasicRecord.class);
        m.put("dv_cast", CastMember.class);
        m.put("dv_picture", Picture.class);
        m.put("dv_provider", Provider.class);
        m.put("dv_video", Video.class);
        m.put("dv_detail", DetailRecord.class);
        m.put("dv_trans_item", TranslationItem.class);
        m.put("dv_trans", Translation.class);
        CLASSES = Collections.unmodifiableMap(m);
    }

    private static Map<String, List<Field>> fields;

    /** Every type's fields, in schema order. */
    static synchronized Map<String, List<Field>> fields() {
        if (fields == null) {
            Map<String, List<Field>> m = new LinkedHashMap<>();
            for (String line : new String(describe(), StandardCharsets.UTF_8).split("\n")) {
                Field f = new Field(line.split("\t", -1));
                m.computeIfAbsent(f.type, k -> new ArrayList<>()).add(f);
            }
            fields = Collections.unmodifiableMap(m);
        }
        return fields;
    }

    static List<Field> fields(String type) {
        return fields().get(type);
    }

    /** A text accessor's value (decoded), or a number's (Integer, Double). */
    static Object get(String accessor, int i, int j) {
        Object v = access(accessor.getBytes(StandardCharsets.UTF_8), i, j);
        return v instanceof byte[] ? new String((byte[]) v, StandardCharsets.UTF_8) : v;
    }
}
