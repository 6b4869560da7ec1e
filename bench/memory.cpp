// The memory figure: bytes that the lists and the cache hold per title after
// a 240-title fetch, against the answer bytes per title. It replaces malloc to
// count, so it runs as a program of its own: the timed benchmarks keep the
// allocator an application has.
#include "backend.h"
#include "counting_alloc.h"

#include "dvmovie.h"

#include <cstdio>

int main() {
    auto ids = bench::id_texts(1, bench::batch * bench::e2e_batches);
    auto p = bench::id_ptrs(ids);
    size_t body = 0;
    for (auto &b : bench::e2e_bodies()) body += b.size();
    bench::memory_backend backend;
    backend.install(bench::e2e_bodies());
    // Everything freed while counting was allocated while counting.
    bench::count_heap(true);
    int32_t rc = dvmovie_get_details(p.data(), p.size(), nullptr, 0);
    bench::count_heap(false);
    if (rc != 0) {
        std::fprintf(stderr, "dvmovie_get_details: %d\n", rc);
        return 1;
    }
    int64_t held = bench::heap_bytes();
    double titles = bench::batch * bench::e2e_batches;
    std::printf("  %-34s %7.0f bytes/title held (lists + cache), %.0f bytes/title of answer: %.2f x\n",
                "memory after GetDetails(240)", held / titles, body / titles,
                held / static_cast<double>(body));
    dvmovie_shutdown();
    return 0;
}
