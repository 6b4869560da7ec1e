// The memory figure: bytes that the lists and the cache hold per title after
// a 240-title fetch, against the answer bytes per title, in how many blocks,
// and how much of them the allocator's own (headers and rounding). It weighs the blocks
// with the allocation injector of the tests, which replaces malloc, so it runs
// as a program of its own: the timed benchmarks keep the allocator an
// application has.
#include "alloc_inject.h"
#include "backend.h"

#include "dvmovie.h"

#include <cstdio>

int main() {
    if (!dvt::alloc::available()) {
        std::fprintf(stderr, "dvmovie_bench_memory: the allocation injector is not active\n");
        return 1;
    }
    auto ids = bench::id_texts(1, bench::batch * bench::e2e_batches);
    auto p = bench::id_ptrs(ids);
    size_t body = 0;
    for (auto &b : bench::e2e_bodies()) body += b.size();
    bench::memory_backend backend;
    backend.install(bench::e2e_bodies());
    // What the fetch allocated and still holds; the backend's own blocks are
    // not counted (it pauses the injector).
    int32_t rc;
    {
        dvt::alloc::Armed armed(0);
        rc = dvmovie_get_details(p.data(), p.size(), nullptr, 0);
    }
    if (rc != 0) {
        std::fprintf(stderr, "dvmovie_get_details: %d\n", rc);
        return 1;
    }
    int64_t held = dvt::alloc::live_bytes();
    double titles = bench::batch * bench::e2e_batches;
    std::printf("  %-34s %7.0f bytes/title held (lists + cache), %.0f bytes/title of answer: %.2f x\n",
                "memory after GetDetails(240)", held / titles, body / titles,
                held / static_cast<double>(body));
    // glibc's allocator takes each block's usable size and an 8-byte header
    // from the heap; its share is that beyond the bytes asked for.
    const double blocks = static_cast<double>(dvt::alloc::live());
    const double taken = static_cast<double>(held) + 8 * blocks;
    const double share = taken - static_cast<double>(dvt::alloc::live_asked_bytes());
    std::printf("  %-34s %7.0f blocks/title, %.0f bytes a block; the allocator's share "
                "(headers, rounding) %.0f bytes/title, %.0f%% of %.0f taken from the heap\n",
                "", blocks / titles, taken / blocks, share / titles, 100 * share / taken,
                taken / titles);
    dvmovie_shutdown();
    return 0;
}
