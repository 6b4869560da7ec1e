package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * The value classes against the library's record schema: the same fields in
 * the same order, Java types that follow the fields' kinds, and values() in
 * the order of Fields.
 */
class SchemaTest {
    @Test
    void everySchemaTypeHasItsClassWithItsFields() {
        Map<String, List<NativeSchema.Field>> schema = NativeSchema.fields();
        assertEquals(new HashSet<>(NativeSchema.CLASSES.keySet()), schema.keySet());
        assertEquals(new HashSet<>(NativeSchema.CLASSES.values()), Fields.BY_CLASS.keySet());
        for (Map.Entry<String, List<NativeSchema.Field>> e : schema.entrySet()) {
            List<String> names = new ArrayList<>();
            for (NativeSchema.Field f : e.getValue()) names.add(f.javaName());
            Class<? extends Value> c = NativeSchema.CLASSES.get(e.getKey());
            assertEquals(names, Arrays.asList(Fields.of(c)), c.getSimpleName());
        }
    }

    // What the glue checks when it loads: a field the schema gained and the
    // classes lack fails the load, and the message names it.
    @Test
    void aFieldTheClassesLackIsNamedWhenTheGlueLoads() {
        Dvmovie.batchCeiling();  // loaded
        String glue = Texts.decode(Native.schema());
        assertEquals(null, Fields.check(glue));
        String grown = glue.replace("logo_base64:T,", "logo_base64:T,country:T,");
        assertNotEquals(glue, grown);
        String told = Fields.check(grown);
        assertNotNull(told);
        assertTrue(told.contains("country:T") && told.startsWith("the glue has DetailRecord{"),
                   told);
        // A kind that changed is named as well.
        assertTrue(Fields.check(glue.replace("year:i", "year:I")).contains("year:I"));
    }

    @Test
    void accessorTypesFollowTheKinds() throws NoSuchMethodException {
        for (Map.Entry<String, List<NativeSchema.Field>> e : NativeSchema.fields().entrySet()) {
            Class<? extends Value> c = NativeSchema.CLASSES.get(e.getKey());
            for (NativeSchema.Field f : e.getValue()) {
                Class<?> want;
                switch (f.kind) {
                case "text": want = String.class; break;
                case "int": want = f.absent == 0 ? int.class : Integer.class; break;
                case "tri": want = Boolean.class; break;
                case "real": want = f.absent == 0 ? double.class : Double.class; break;
                default: want = List.class;
                }
                assertEquals(want, c.getMethod(f.javaName()).getReturnType(), f.toString());
            }
        }
    }

    @Test
    void valuesFollowTheListOfFields() throws Exception {
        Dvmovie.shutdown();
        Dvmovie.useCanned(CannedDataTest.CANNED);
        List<Value> all = new ArrayList<>();
        all.add(Dvmovie.getBasic("tt0111161", null));
        DetailRecord detail = Dvmovie.getDetail("tt0111161", null, null);  // every list filled
        all.add(detail);
        all.addAll(detail.cast());
        all.addAll(detail.pictures());
        all.addAll(detail.providers());
        all.addAll(detail.videos());
        all.addAll(((BasicRecord) all.get(0)).ratings());
        for (Translation t : Dvmovie.getTranslations(Arrays.asList("tt0111161"), null, null)) {
            all.add(t);
            all.addAll(t.items());
        }
        Dvmovie.shutdown();
        for (Value v : all) {
            String[] names = Fields.of(v.getClass());
            Object[] values = v.values();
            assertEquals(names.length, values.length, v.getClass().getSimpleName());
            for (int k = 0; k < names.length; k++) {
                Object got = v.getClass().getMethod(names[k]).invoke(v);
                assertEquals(got, values[k], v.getClass().getSimpleName() + "." + names[k]);
                assertTrue(v.toString().contains(names[k] + "="), names[k]);
            }
        }
        assertEquals(9, new HashSet<Object>(classesOf(all)).size());
    }

    @Test
    void equalRecordsAreEqualValues() {
        Dvmovie.shutdown();
        Dvmovie.useCanned(CannedDataTest.CANNED);
        DetailRecord a = Dvmovie.getDetail("tt0468569", null, null);
        Dvmovie.cacheClear();
        DetailRecord b = Dvmovie.getDetail("tt0468569", null, null);
        DetailRecord other = Dvmovie.getDetail("tt0111161", null, null);
        Dvmovie.shutdown();
        assertNotNull(a);
        assertEquals(a, b);
        assertEquals(a.hashCode(), b.hashCode());
        assertEquals(a.toString(), b.toString());
        assertNotEquals(a, other);
    }

    private static List<Class<?>> classesOf(List<Value> values) {
        List<Class<?>> out = new ArrayList<>();
        for (Value v : values) out.add(v.getClass());
        return out;
    }
}
