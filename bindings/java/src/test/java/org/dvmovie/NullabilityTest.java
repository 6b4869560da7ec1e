package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.lang.invoke.MethodType;
import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;

/**
 * The nullability annotations Kotlin and IDEs read: every reference type that
 * a public or protected method or constructor of the API takes or gives, and
 * every public field of one, carries exactly one of @NotNull and @Nullable.
 * They are kept in the class files only, out of reflection's sight, so they
 * are read from the jar's class files, and the members from reflection.
 */
class NullabilityTest {
    static final String NOT_NULL = "Lorg/jetbrains/annotations/NotNull;";
    static final String NULLABLE = "Lorg/jetbrains/annotations/Nullable;";

    @Test
    void everyReferenceOfTheApiSaysWhetherItMayBeNull() throws Exception {
        List<String> problems = new ArrayList<>();
        Set<Class<?>> walked = new HashSet<>();
        try (JarFile jar = new JarFile(System.getProperty("dvmovie.test.jar"))) {
            for (JarEntry e : Collections.list(jar.entries())) {
                String name = e.getName();
                if (!name.matches("org/dvmovie/[^/]+\\.class")) continue;
                Class<?> c = Class.forName(name.substring(0, name.length() - 6).replace('/', '.'),
                                           false, NullabilityTest.class.getClassLoader());
                if (!api(c)) continue;
                walked.add(c);
                try (InputStream in = jar.getInputStream(e)) {
                    check(c, annotations(new DataInputStream(in)), problems);
                }
            }
        }
        assertTrue(walked.containsAll(Arrays.asList(Dvmovie.class, Backend.class, Section.class,
                                                    HttpUrlConnectionBackend.Builder.class)),
                   "walked " + walked);
        assertEquals("", String.join("\n", problems));
    }

    // The lists a DvmovieException promises are transient: a copy that was
    // serialized and read back still gives empty ones.
    @Test
    void aDeserializedExceptionStillHasItsLists() throws Exception {
        DvmovieException sent = new DvmovieException(
                ResultCode.HTTP, "HTTP 503", 503, Arrays.asList(new Header("Retry-After", "5")),
                Arrays.asList("partial"), null);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(sent);
        }
        DvmovieException got;
        try (ObjectInputStream in = new ObjectInputStream(
                new ByteArrayInputStream(bytes.toByteArray()))) {
            got = (DvmovieException) in.readObject();
        }
        assertEquals(ResultCode.HTTP, got.code());
        assertEquals("HTTP 503", got.errorText());
        assertEquals(503, got.httpStatus());
        assertEquals(Collections.emptyList(), got.headers());
        assertEquals(Collections.emptyList(), got.partialResults());
        assertNull(got.responseHeader("Retry-After"));
    }

    // Public, and so are the classes it is nested in.
    static boolean api(Class<?> c) {
        for (Class<?> k = c; k != null; k = k.getEnclosingClass()) {
            if (!Modifier.isPublic(k.getModifiers())) return false;
        }
        return true;
    }

    static boolean visible(int modifiers) {
        return Modifier.isPublic(modifiers) || Modifier.isProtected(modifiers);
    }

    static void check(Class<?> c, Map<String, List<List<String>>> annotations,
                      List<String> problems) {
        for (Field f : c.getDeclaredFields()) {
            if (!Modifier.isPublic(f.getModifiers()) || f.isSynthetic() || f.isEnumConstant()) {
                continue;
            }
            String type = MethodType.methodType(f.getType()).toMethodDescriptorString();
            String key = f.getName() + ":" + type.substring(2);  // after "()"
            expect(problems, f.toString(), f.getType(), at(annotations.get(key), 0));
        }
        for (Constructor<?> k : c.getDeclaredConstructors()) {
            check(k, "<init>", void.class, annotations, problems);
        }
        for (Method m : c.getDeclaredMethods()) {
            // An enum's values() and valueOf(String) are the compiler's.
            boolean implicit = c.isEnum() && (m.getName().equals("values")
                    || m.getName().equals("valueOf") && m.getParameterCount() == 1);
            if (!implicit) check(m, m.getName(), m.getReturnType(), annotations, problems);
        }
    }

    static void check(Executable x, String name, Class<?> returns,
                      Map<String, List<List<String>>> annotations, List<String> problems) {
        if (!visible(x.getModifiers()) || x.isSynthetic()) return;
        Class<?>[] parameters = x.getParameterTypes();
        List<List<String>> a = annotations.get(
                name + MethodType.methodType(returns, parameters).toMethodDescriptorString());
        expect(problems, x + ": the result", returns, at(a, 0));
        for (int i = 0; i < parameters.length; i++) {
            expect(problems, x + ": parameter " + (i + 1), parameters[i], at(a, i + 1));
        }
    }

    static List<String> at(List<List<String>> a, int i) {
        return a != null && i < a.size() ? a.get(i) : Collections.<String>emptyList();
    }

    static void expect(List<String> problems, String what, Class<?> type, List<String> a) {
        if (type.isPrimitive()) return;
        int n = Collections.frequency(a, NOT_NULL) + Collections.frequency(a, NULLABLE);
        if (n == 0) problems.add(what + " has neither @NotNull nor @Nullable");
        if (n > 1) problems.add(what + " has both @NotNull and @Nullable");
    }

    // MARK: the class file

    /**
     * The class-retention annotations (their type descriptors) of each field
     * ("name:descriptor") and method ("name(...)..."): the member's own first,
     * then each parameter's.
     */
    static Map<String, List<List<String>>> annotations(DataInputStream in) throws IOException {
        skip(in, 8);  // magic and version
        String[] utf8 = new String[in.readUnsignedShort()];
        for (int i = 1; i < utf8.length; i++) {
            int tag = in.readUnsignedByte();
            if (tag == 1) {
                utf8[i] = in.readUTF();
            } else if (tag == 5 || tag == 6) {  // a long or double takes two entries
                skip(in, 8);
                i++;
            } else {
                skip(in, tag == 15 ? 3 : tag == 7 || tag == 8 || tag == 16 || tag >= 19 ? 2 : 4);
            }
        }
        skip(in, 6);  // access, this class, superclass
        skip(in, 2 * in.readUnsignedShort());  // interfaces
        Map<String, List<List<String>>> out = new HashMap<>();
        for (String separator : new String[] {":", ""}) {  // the fields, then the methods
            for (int n = in.readUnsignedShort(); n > 0; n--) {
                skip(in, 2);
                String key = utf8[in.readUnsignedShort()] + separator;
                key += utf8[in.readUnsignedShort()];
                List<List<String>> a = new ArrayList<>();
                a.add(new ArrayList<>());
                for (int k = in.readUnsignedShort(); k > 0; k--) {
                    String attribute = utf8[in.readUnsignedShort()];
                    int length = in.readInt();
                    if (attribute.equals("RuntimeInvisibleAnnotations")) {
                        a.get(0).addAll(annotationList(in, utf8));
                    } else if (attribute.equals("RuntimeInvisibleParameterAnnotations")) {
                        for (int p = in.readUnsignedByte(); p > 0; p--) {
                            a.add(annotationList(in, utf8));
                        }
                    } else {
                        skip(in, length);
                    }
                }
                out.put(key, a);
            }
        }
        return out;
    }

    static List<String> annotationList(DataInputStream in, String[] utf8) throws IOException {
        List<String> types = new ArrayList<>();
        for (int n = in.readUnsignedShort(); n > 0; n--) types.add(annotation(in, utf8));
        return types;
    }

    static String annotation(DataInputStream in, String[] utf8) throws IOException {
        String type = utf8[in.readUnsignedShort()];
        for (int n = in.readUnsignedShort(); n > 0; n--) {
            skip(in, 2);  // the element's name
            elementValue(in, utf8);
        }
        return type;
    }

    static void elementValue(DataInputStream in, String[] utf8) throws IOException {
        int tag = in.readUnsignedByte();
        if (tag == '@') {
            annotation(in, utf8);
        } else if (tag == '[') {
            for (int n = in.readUnsignedShort(); n > 0; n--) elementValue(in, utf8);
        } else {
            skip(in, tag == 'e' ? 4 : 2);
        }
    }

    static void skip(DataInputStream in, int n) throws IOException {
        in.readFully(new byte[n]);
    }
}
