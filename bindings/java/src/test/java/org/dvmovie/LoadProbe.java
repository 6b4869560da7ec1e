package org.dvmovie;

/**
 * A program of its own for LoadingTest: calls the binding twice and prints
 * what it got, and where the glue came from, so that a load is seen from a
 * fresh JVM.
 */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) {
        for (int round = 0; round < 2; round++) {
            try {
                long ceiling = Dvmovie.batchCeiling();
                String owner = System.getProperty(NativeLoader.OWNER_PROPERTY);
                String glue = owner.substring(owner.indexOf(", glue: ") + ", glue: ".length());
                System.out.println("loaded: " + glue + ", batch ceiling " + ceiling);
            } catch (UnsatisfiedLinkError e) {
                System.out.println("UnsatisfiedLinkError: " + e.getMessage());
            }
        }
    }
}
