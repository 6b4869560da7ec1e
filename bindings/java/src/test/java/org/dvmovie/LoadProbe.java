package org.dvmovie;

/**
 * A program of its own for LoadingTest: calls the binding twice and prints
 * what it got, so that a failed load is seen from a fresh JVM.
 */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) {
        for (int round = 0; round < 2; round++) {
            try {
                System.out.println("loaded, batch ceiling " + Dvmovie.batchCeiling());
            } catch (UnsatisfiedLinkError e) {
                System.out.println("UnsatisfiedLinkError: " + e.getMessage());
            }
        }
    }
}
