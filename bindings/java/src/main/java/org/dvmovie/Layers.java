package org.dvmovie;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * A backend with layers over it, for {@link Dvmovie#install(Layers)}: an
 * answer store ({@link #store(StoreOptions)}) and a request policy
 * ({@link #policy(PolicyOptions)}) over any backend the binding installs, a
 * {@link Backend} written in Java, the libcurl backend, the canned answers or
 * the stub.
 *
 * <pre>{@code
 * Dvmovie.install(Layers.over(new HttpUrlConnectionBackend())
 *         .store(StoreOptions.at(path).maxStaleSeconds(86_400))
 *         .policy(PolicyOptions.defaults().rate(5, 10).retries(3).breaker(5, 30_000)));
 * }</pre>
 *
 * <p><b>Order.</b> A request meets the layers in the order they were added,
 * then reaches the backend: above, the store answers what it holds fresh
 * without a request, and the policy throttles and retries only what goes on to
 * the backend, whose failure, once the retries are spent, the store answers
 * with a stale copy. That order, the store outside the policy, is the one to
 * use; added the other way round, the store would stand in for the first
 * failure and the policy would never retry, while answers from the file would
 * wait for the throttle. A layer may be added more than once, up to
 * {@value #MAX_LAYERS} in all.
 *
 * <p>Immutable: each method gives a changed copy, and one value may be
 * installed any number of times, each time with fresh layers (a new throttle,
 * breaker and connection to the store's file). Whether the build has what it
 * needs, and whether a store's file can be one, is known only once it is
 * installed.
 */
public final class Layers {
    /** The most layers over one backend. */
    public static final int MAX_LAYERS = 8;

    // What the glue builds at the bottom: its numbers are the glue's.
    static final int BASE_NONE = 0;
    static final int BASE_JAVA = 1;
    static final int BASE_CANNED = 2;
    static final int BASE_STUB = 3;
    static final int BASE_CURL = 4;

    final int base;
    final Backend backend;
    final byte[] cannedDir;
    final CurlOptions curl;
    // PolicyOptions and StoreOptions, in the order a request meets them.
    final List<Object> layers;

    private Layers(int base, Backend backend, byte[] cannedDir, CurlOptions curl,
                   List<Object> layers) {
        this.base = base;
        this.backend = backend;
        this.cannedDir = cannedDir;
        this.curl = curl;
        this.layers = layers;
    }

    private static Layers bottom(int base, Backend backend, byte[] cannedDir, CurlOptions curl) {
        return new Layers(base, backend, cannedDir, curl, Collections.emptyList());
    }

    /**
     * @param backend a Java backend, such as {@link HttpUrlConnectionBackend};
     *     one that overrides {@link Backend#send} gets a fetch's batches
     *     together, through the layers too
     * @return the backend without layers yet
     * @throws NullPointerException for a null backend
     */
    public static @NotNull Layers over(@NotNull Backend backend) {
        return bottom(BASE_JAVA, Objects.requireNonNull(backend, "backend"), null, null);
    }

    /**
     * @param options the libcurl backend's settings, as for
     *     {@link Dvmovie#useCurl(CurlOptions)}; null: the defaults
     * @return the libcurl backend without layers yet; installing it throws
     *     {@link UnsupportedOperationException} when the build has none
     */
    public static @NotNull Layers overCurl(@Nullable CurlOptions options) {
        return bottom(BASE_CURL, null, null, options == null ? CurlOptions.defaults() : options);
    }

    /** @return the libcurl backend with its defaults, without layers yet */
    public static @NotNull Layers overCurl() {
        return overCurl(null);
    }

    /**
     * @param dir a directory of canned answers, as for
     *     {@link Dvmovie#useCanned(String)}; null stands for {@code "canned"} in
     *     the working directory
     * @return the canned backend without layers yet
     * @throws IllegalArgumentException as {@link Dvmovie#useCanned(String)}
     *     throws it
     */
    public static @NotNull Layers overCanned(@Nullable String dir) {
        return bottom(BASE_CANNED, null, Dvmovie.cannedDirectory(dir), null);
    }

    /**
     * @return the canned backend over the titles this jar carries, as
     *     {@link Dvmovie#useBundledTitles()} installs it, without layers yet
     * @throws java.io.UncheckedIOException when they cannot be unpacked
     */
    public static @NotNull Layers overBundledTitles() {
        return overCanned(NativeLoader.bundledTitles().getPath());
    }

    /** @return the stub backend, whose every request fails, without layers yet */
    public static @NotNull Layers overStub() {
        return bottom(BASE_STUB, null, null, null);
    }

    /**
     * Adds an answer store, which requests meet after the layers added before.
     *
     * @param options where the store keeps its file, and how
     * @return a changed copy
     * @throws NullPointerException for null options
     * @throws IllegalArgumentException when there are {@value #MAX_LAYERS}
     *     layers already
     */
    public @NotNull Layers store(@NotNull StoreOptions options) {
        return with(Objects.requireNonNull(options, "options"));
    }

    /**
     * Adds a request policy, which requests meet after the layers added
     * before.
     *
     * @param options the throttle, retries, deadline and breaker
     * @return a changed copy
     * @throws NullPointerException for null options
     * @throws IllegalArgumentException when there are {@value #MAX_LAYERS}
     *     layers already
     */
    public @NotNull Layers policy(@NotNull PolicyOptions options) {
        return with(Objects.requireNonNull(options, "options"));
    }

    private Layers with(Object layer) {
        if (layers.size() >= MAX_LAYERS) {
            throw new IllegalArgumentException("more than " + MAX_LAYERS + " layers");
        }
        List<Object> more = new ArrayList<>(layers);
        more.add(layer);
        return new Layers(base, backend, cannedDir, curl, Collections.unmodifiableList(more));
    }

    boolean needsStore() {
        for (Object l : layers) {
            if (l instanceof StoreOptions) return true;
        }
        return false;
    }

    /**
     * @return the layers and the backend in the order a request meets them,
     *     such as {@code "StoreOptions[/tmp/a.db] > PolicyOptions[retries=3] >
     *     org.dvmovie.HttpUrlConnectionBackend"}
     */
    @Override
    public @NotNull String toString() {
        StringBuilder b = new StringBuilder();
        for (Object l : layers) b.append(l).append(" > ");
        switch (base) {
            case BASE_JAVA:
                b.append(backend.getClass().getName());
                break;
            case BASE_CANNED:
                b.append("canned ").append(Texts.decode(cannedDir));
                break;
            case BASE_CURL:
                b.append("libcurl");
                break;
            default:
                b.append("stub");
                break;
        }
        return b.toString();
    }
}
