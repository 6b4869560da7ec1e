package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;

/**
 * A value object compared field by field, walking the record schema as the
 * C side describes it, with three witnesses: the library's accessors, its
 * JSON export (as the client prints it), and the answer the record was read
 * from, for the few fields that have neither accessor nor export member.
 */
final class RecordCheck {
    private RecordCheck() {}

    /**
     * The fields that have neither an accessor nor an export member, with the
     * answer's member each is read from; the answer's list of each element
     * type follows.
     */
    static final String[][] ANSWER_MEMBERS = {
        {"dv_detail", "logo_base64", "logoBase64"},
        {"dv_provider", "provider_id", "providerId"},
        {"dv_provider", "display_priority", "displayPriority"},
        {"dv_video", "id", "id"},
        {"dv_video", "lang", "iso_639_1"},
        {"dv_video", "region", "iso_3166_1"},
        {"dv_video", "size", "size"},
        {"dv_trans_item", "directors", "directors"},
        {"dv_trans_item", "actors", "actors"},
    };
    static final String[][] ANSWER_LISTS = {
        {"dv_cast", "casts"}, {"dv_picture", "pictures"}, {"dv_provider", "watchProviders"},
        {"dv_video", "videos"}, {"dv_trans_item", "items"},
    };

    static String answerMember(NativeSchema.Field f) {
        for (String[] m : ANSWER_MEMBERS) {
            if (m[0].equals(f.type) && m[1].equals(f.name)) return m[2];
        }
        return null;
    }

    static String answerList(String elementType) {
        for (String[] m : ANSWER_LISTS) {
            if (m[0].equals(elementType)) return m[1];
        }
        return null;
    }

    /** The Java value a C number stands for, by the Java accessor's type. */
    static Object expectedNumber(NativeSchema.Field f, Object value, Number c) {
        Class<?> t = javaType(f, value);
        if (f.kind.equals("tri")) {
            int v = c.intValue();
            return v == 1 ? Boolean.TRUE : v == 0 ? Boolean.FALSE : null;
        }
        if (f.kind.equals("int")) {
            int v = c.intValue();
            return t == int.class || v != (int) f.absent ? Integer.valueOf(v) : null;
        }
        double v = c.doubleValue();
        boolean absent = Double.isNaN(f.absent) ? Double.isNaN(v) : v == f.absent;
        return t == double.class || !absent ? Double.valueOf(v) : null;
    }

    static Class<?> javaType(NativeSchema.Field f, Object value) {
        try {
            return value.getClass().getMethod(f.javaName()).getReturnType();
        } catch (NoSuchMethodException e) {
            throw new AssertionError(value.getClass().getSimpleName() + " lacks " + f.javaName());
        }
    }

    /**
     * Record or element `value` of C type `type` against the accessors: i is
     * the record's index in its result list, j the element's in its list.
     */
    static void withAccessors(Object value, String type, int i, int j) {
        for (NativeSchema.Field f : NativeSchema.fields(type)) {
            Object got = f.of(value);
            String where = f + " of record " + i + (j >= 0 ? " element " + j : "");
            switch (f.kind) {
            case "texts": {
                List<?> list = (List<?>) got;
                assertEquals(NativeSchema.get(f.countAccessor, i, 0), list.size(), where);
                for (int k = 0; k < list.size(); k++) {
                    assertEquals(NativeSchema.get(f.accessor, i, k), list.get(k),
                                 where + "[" + k + "]");
                }
                break;
            }
            case "list": {
                List<?> list = (List<?>) got;
                assertEquals(NativeSchema.get(f.countAccessor, i, 0), list.size(), where);
                for (int k = 0; k < list.size(); k++) withAccessors(list.get(k), f.element, i, k);
                break;
            }
            default:
                if (f.accessor == null) break;
                Object c = NativeSchema.get(f.accessor, i, Math.max(j, 0));
                Object want = f.kind.equals("text") ? c : expectedNumber(f, value, (Number) c);
                assertEquals(want, got, where);
            }
        }
    }

    /** A record against its JSON export: every field the export writes. */
    static void withExport(Object value, String type, Map<String, Object> export) {
        int members = 0;
        for (NativeSchema.Field f : NativeSchema.fields(type)) {
            Object got = f.of(value);
            if (f.countKey != null) {
                members++;
                assertEquals(((Number) export.get(f.countKey)).intValue(), ((List<?>) got).size(),
                             f + " count");
            }
            if (f.key == null) continue;
            members++;
            assertTrue(export.containsKey(f.key), f + ": no member " + f.key + " in the export");
            Object x = export.get(f.key);
            switch (f.kind) {
            case "text":
            case "texts":
                assertEquals(x, got, f.toString());
                break;
            case "list": {
                // The ratings: an object of each source's value.
                @SuppressWarnings("unchecked")
                Map<String, Object> m = (Map<String, Object>) x;
                List<?> list = (List<?>) got;
                assertEquals(m.size(), list.size(), f.toString());
                Iterator<Map.Entry<String, Object>> it = m.entrySet().iterator();
                for (Object e : list) {
                    Map.Entry<String, Object> want = it.next();
                    assertEquals(want.getKey(), ((Rating) e).source(), f.toString());
                    assertClose(((Number) want.getValue()).doubleValue(), ((Rating) e).value(), f);
                }
                break;
            }
            case "real":
                if (x == null) {
                    assertNull(got, f.toString());
                } else {
                    assertNotNull(got, f.toString());
                    assertClose(((Number) x).doubleValue(), ((Number) got).doubleValue(), f);
                }
                break;
            case "tri":
                assertEquals(x, got, f.toString());
                break;
            default: // int: the export writes the number the record holds
                assertEquals(expectedNumber(f, value, (Number) x), got, f.toString());
            }
        }
        assertEquals(export.size(), members, "members of the export: " + export.keySet());
    }

    /**
     * The elements of one list of a record against the answer's array they
     * were read from: the fields of ANSWER_MEMBERS only.
     */
    static void withAnswer(List<?> elements, String elementType, List<?> answerElements) {
        assertEquals(answerElements.size(), elements.size(), elementType);
        for (int k = 0; k < elements.size(); k++) {
            @SuppressWarnings("unchecked")
            Map<String, Object> answer = (Map<String, Object>) answerElements.get(k);
            withAnswerMembers(elements.get(k), elementType, answer);
        }
    }

    static void withAnswerMembers(Object value, String type, Map<String, Object> answer) {
        for (NativeSchema.Field f : NativeSchema.fields(type)) {
            String member = answerMember(f);
            if (member == null) continue;
            Object want = member(answer, member);
            if (f.kind.equals("int")) want = want == null ? 0 : ((Number) want).intValue();
            assertEquals(want, f.of(value), f.toString());
        }
    }

    /**
     * A member of an answer object; translation sets and items also have a
     * second name, capitalised, which the library reads when the first is
     * missing.
     */
    static Object member(Map<String, Object> answer, String name) {
        if (answer.containsKey(name)) return answer.get(name);
        return answer.get(Character.toUpperCase(name.charAt(0)) + name.substring(1));
    }

    /** Fields that no witness above reads. */
    static List<NativeSchema.Field> unwitnessed() {
        List<NativeSchema.Field> out = new ArrayList<>();
        for (List<NativeSchema.Field> fields : NativeSchema.fields().values()) {
            for (NativeSchema.Field f : fields) {
                boolean list = f.kind.equals("list") || f.kind.equals("texts");
                if (!list && f.accessor == null && f.key == null && answerMember(f) == null) {
                    out.add(f);
                }
            }
        }
        return out;
    }

    // The export writes reals as %g does: six significant digits.
    private static void assertClose(double want, double got, NativeSchema.Field f) {
        assertEquals(want, got, Math.abs(want) * 1e-5, f.toString());
    }
}
