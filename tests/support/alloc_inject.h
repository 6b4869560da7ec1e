// Allocation-failure injector. While armed, every malloc/calloc/realloc of the
// process (the library's, yyjson's and the C library's on their behalf) is
// counted; the N-th one fails. Blocks allocated while armed are tracked until
// freed, so a test can assert that nothing leaked, and a benchmark can weigh
// what an operation keeps. Test code inside an armed window must not allocate
// (the scripted backend pauses counting in its callbacks).
//
// The injector replaces malloc, so it is left out of sanitizer builds, whose
// runtimes replace it too: there available() is false and tests skip. It is
// false as well under valgrind, whose memcheck puts its own malloc in place of
// the injector's.
#pragma once

#include <cstdint>
#include <functional>

namespace dvt::alloc {

bool available();

// Starts counting; fail_at = k fails the k-th allocation (1-based), 0 fails none.
void arm(long fail_at);
void disarm();
long count();     // allocations counted since arm()
bool tripped();   // whether the armed failure happened
long live();      // blocks allocated while armed and not freed yet
int64_t live_bytes();  // their usable sizes, as the allocator reports them
int64_t live_asked_bytes();  // the bytes that were asked for them
void forget();    // stop tracking the blocks live now

// Counting stops while one of these is alive (nests).
struct Pause {
    Pause();
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
};

// Arms for the life of the object.
struct Armed {
    explicit Armed(long fail_at) { arm(fail_at); }
    ~Armed() { disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

// Runs scenario(0) counting its allocations (n of them), then scenario(k) for
// k = 1..n. The scenario arms with Armed(k) around the library calls under
// test and checks its own outcome. Returns n.
long each_failure(const std::function<void(long k)> &scenario);

}  // namespace dvt::alloc
