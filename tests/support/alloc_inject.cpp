// The injector proper: malloc, calloc, realloc and free of the program replace
// the C library's (the library and yyjson resolve to them) and forward to
// glibc's own entry points. The test programs fail allocations with it; the
// benchmarks' memory figure counts the bytes it tracks.
#include "alloc_inject.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

bool armed = false;
int paused = 0;
long fail_at = 0;
long counted = 0;
bool did_trip = false;

// Open-addressing set of the blocks allocated while armed, with the bytes
// each was asked for.
constexpr size_t table_size = size_t{1} << 21;
void *table[table_size];
size_t asked[table_size];
void *const tombstone = reinterpret_cast<void *>(uintptr_t{1});
long live_blocks = 0;
// What the live blocks take from the allocator, their padding included, and
// what was asked for them.
int64_t live_size = 0;
int64_t live_asked = 0;
// Slots freed since the table was last cleared: a lookup that misses walks
// past them, so arm() clears the table when they pile up and nothing is live.
long tombstones = 0;

size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 43; }

// `size` is the block's usable size, passed in because a block being
// re-tracked after a failed realloc must not be asked again; `n` the bytes
// asked for.
void track(void *p, size_t size, size_t n) {
    for (size_t i = slot_of(p), k = 0; k < table_size; i = (i + 1) & (table_size - 1), ++k) {
        if (table[i] == nullptr || table[i] == tombstone) {
            if (table[i] == tombstone) --tombstones;
            table[i] = p;
            asked[i] = n;
            ++live_blocks;
            live_size += static_cast<int64_t>(size);
            live_asked += static_cast<int64_t>(n);
            return;
        }
    }
}
void track(void *p, size_t n) { track(p, malloc_usable_size(p), n); }

struct tracked {
    size_t size = 0;  // 0: p was not tracked
    size_t asked = 0;
};

// The usable size and the bytes asked of the block it stopped tracking.
tracked untrack(void *p) {
    if (!p || live_blocks == 0) return {};
    for (size_t i = slot_of(p), n = 0; n < table_size; i = (i + 1) & (table_size - 1), ++n) {
        if (table[i] == nullptr) return {};
        if (table[i] == p) {
            table[i] = tombstone;
            ++tombstones;
            --live_blocks;
            const size_t size = malloc_usable_size(p);
            live_size -= static_cast<int64_t>(size);
            live_asked -= static_cast<int64_t>(asked[i]);
            return {size, asked[i]};
        }
    }
    return {};
}

// true: this allocation must fail.
bool counts_and_fails() {
    if (!armed || paused) return false;
    ++counted;
    if (fail_at != 0 && counted == fail_at) {
        did_trip = true;
        return true;
    }
    return false;
}

bool tracking() { return armed && !paused; }

}  // namespace

extern "C" {

void *malloc(size_t n) {
    if (counts_and_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(n);
    if (p && tracking()) track(p, n);
    return p;
}

void *calloc(size_t n, size_t size) {
    if (counts_and_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(n, size);
    if (p && tracking()) track(p, n * size);
    return p;
}

void *realloc(void *old, size_t n) {
    if (counts_and_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    // A block tracked before stays tracked under its new address.
    const tracked was = untrack(old);
    void *p = __libc_realloc(old, n);
    if (!p) {
        if (was.size) track(old, was.size, was.asked);
        return nullptr;
    }
    if (was.size || (tracking() && n != 0)) track(p, n);
    return p;
}

void free(void *p) {
    untrack(p);
    __libc_free(p);
}

}  // extern "C"

namespace dvt::alloc {

// A tool that replaces malloc itself (valgrind's memcheck does, in the program
// too) leaves these functions uncalled: the injector then cannot count or
// fail anything, and says so, so that its tests skip instead of failing.
bool available() {
    static const bool works = [] {
        arm(0);
        void *(*volatile get)(size_t) = malloc;
        void *p = get(1);
        const bool seen = counted == 1;
        disarm();
        free(p);
        return seen;
    }();
    return works;
}

void arm(long k) {
    if (live_blocks == 0 && tombstones > static_cast<long>(table_size / 8)) forget();
    fail_at = k;
    counted = 0;
    did_trip = false;
    armed = true;
}

void disarm() { armed = false; }
long count() { return counted; }
bool tripped() { return did_trip; }
long live() { return live_blocks; }
int64_t live_bytes() { return live_size; }
int64_t live_asked_bytes() { return live_asked; }

void forget() {
    for (auto &slot : table) slot = nullptr;
    live_blocks = 0;
    live_size = 0;
    live_asked = 0;
    tombstones = 0;
}

Pause::Pause() { ++paused; }
Pause::~Pause() { --paused; }

long each_failure(const std::function<void(long k)> &scenario) {
    scenario(0);
    long n = counted;
    for (long k = 1; k <= n; ++k) scenario(k);
    return n;
}

}  // namespace dvt::alloc
