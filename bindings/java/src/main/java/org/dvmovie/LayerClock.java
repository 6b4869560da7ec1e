package org.dvmovie;

// A clock the layers read in place of the system's, for tests: the glue calls
// it from the layers' clock callbacks, on the fetching thread, inside the
// fetch. The policy reads millis() (it must never go back) and sleeps through
// sleep(), which for a clock of a test moves it on; epochSeconds() is the
// time of day, for the store's ages and for Retry-After dates. What a method
// throws is dropped: the layer reads 0, or does not wait.
interface LayerClock {
    long millis();

    void sleep(long millis);

    long epochSeconds();
}
