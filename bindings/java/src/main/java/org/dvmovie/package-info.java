/**
 * dvmovie from Java: title records of a movie-metadata web service, through
 * the native dvmovie library.
 *
 * <p>{@link org.dvmovie.Dvmovie} is the way in: every operation is one of its
 * static methods. Every fetch goes through the backend installed last: the
 * titles this jar carries
 * ({@link org.dvmovie.Dvmovie#useBundledTitles()}), a directory of canned
 * answers, libcurl on Linux, or a {@link org.dvmovie.Backend} written in
 * Java, such as {@link org.dvmovie.HttpUrlConnectionBackend}. Results are
 * immutable value objects ({@link org.dvmovie.BasicRecord},
 * {@link org.dvmovie.DetailRecord}, {@link org.dvmovie.Translation}); a
 * failed fetch throws a {@link org.dvmovie.DvmovieException}.
 *
 * <pre>{@code
 * Dvmovie.useBundledTitles();
 * BasicRecord r = Dvmovie.getBasic("tt0111161");
 * System.out.println(r.title() + " (" + r.year() + ")");
 * }</pre>
 *
 * <p>The native libraries are loaded by the first call, once per process:
 * the JNI glue named by the system property {@code dvmovie.jni.path}, else
 * the one found on {@code java.library.path}, else the copy this jar carries
 * for the platform (Linux on x86_64, and on 64-bit and 32-bit ARM when the
 * jar was built with them). One class loader of the process can use the
 * binding.
 */
package org.dvmovie;
