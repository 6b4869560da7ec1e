package org.dvmovie;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * A program of its own for JarTest: two class loaders, each loading the
 * binding from the jar its argument names, neither through the class path
 * (which holds none of it). Prints what each call gave.
 */
public final class LoaderGuardProbe {
    private LoaderGuardProbe() {}

    public static void main(String[] args) throws Exception {
        URL[] jar = {new File(args[0]).toURI().toURL()};
        ClassLoader parent = ClassLoader.getSystemClassLoader().getParent();
        try (URLClassLoader first = new URLClassLoader(jar, parent);
             URLClassLoader second = new URLClassLoader(jar, parent)) {
            System.out.println("first: " + title(first, "tt0111161"));
            System.out.println("second: " + title(second, "tt0111161"));
            System.out.println("first: " + title(first, "tt0068646"));
        }
    }

    private static String title(ClassLoader loader, String id) throws ReflectiveOperationException {
        Class<?> dvmovie = Class.forName("org.dvmovie.Dvmovie", true, loader);
        try {
            dvmovie.getMethod("useBundledTitles").invoke(null);
            Object record = dvmovie.getMethod("getBasic", String.class).invoke(null, id);
            return String.valueOf(record.getClass().getMethod("title").invoke(record));
        } catch (InvocationTargetException e) {
            return e.getCause().getClass().getSimpleName() + ": " + e.getCause().getMessage();
        }
    }
}
