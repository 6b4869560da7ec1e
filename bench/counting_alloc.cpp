/*
 * Puts its own malloc, calloc, realloc and free in front of glibc's, passing each call on to the
 * __libc_ functions and keeping a running byte total while counting is on.
 */
#include "counting_alloc.h"

#include <cstddef>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
bool counting = false;
int64_t held = 0;

void add(void *p) {
    if (counting && p) held += static_cast<int64_t>(malloc_usable_size(p));
}
}

extern "C" {

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    add(p);
    return p;
}

void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    add(p);
    return p;
}

void *realloc(void *old, size_t n) {
    // The old size is read first, as __libc_realloc may free the block.
    int64_t before = counting && old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
    void *p = __libc_realloc(old, n);
    if (p) {
        held -= before;
        add(p);
    } else if (n == 0 && old) {
        // Realloc to size 0 freed the block; any other null result leaves it allocated and
        // counted.
        held -= before;
    }
    return p;
}

void free(void *p) {
    if (counting && p) held -= static_cast<int64_t>(malloc_usable_size(p));
    __libc_free(p);
}

}  // extern "C"

void bench::count_heap(bool on) { counting = on; }
int64_t bench::heap_bytes() { return held; }
