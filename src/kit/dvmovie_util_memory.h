// The internal kit: header-only helpers that libdvmovie, its companion
// libraries, the client, the bindings' glue, the tests, the fuzz targets and
// the benchmarks all use, each in its own copy (nothing here is exported or
// needs linking). This one: owners of heap blocks, and the one growth rule.
#ifndef DVMOVIE_UTIL_MEMORY_H
#define DVMOVIE_UTIL_MEMORY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace dvm {

// A caller's versioned struct (its struct_size first, fields only ever added
// at its end): the fields its struct_size covers, the rest as in `defaults`,
// and struct_size this version's. These are whole fields while new ones go
// past the end of the previous sizeof (trailing padding included), never into
// it. Only struct_size is read past what the caller's version holds.
template <class T>
T read_versioned(const T &given, const T &defaults) noexcept {
    static_assert(std::is_trivially_copyable<T>::value, "versioned structs are plain");
    T out = defaults;
    const size_t n =
        given.struct_size < sizeof out ? static_cast<size_t>(given.struct_size) : sizeof out;
    std::memcpy(static_cast<void *>(&out), &given, n);
    out.struct_size = sizeof out;
    return out;
}

// Owned heap block released with free(): the RAII guard for early returns.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using unique_block = std::unique_ptr<T, free_deleter>;

// The one growth rule of every growable array in the library (result lists,
// cache, text buffers): the capacity doubles from `initial` until it holds
// `need` elements. A buffer with a hard limit passes it as `bound`: as long
// as `need` fits under the bound, the capacity stops at the bound instead of
// doubling past it, so a buffer filled up to its limit is never nearly twice
// that size. The new slots are left as realloc gives them: a text buffer
// writes them next anyway. On failure (allocation or size overflow) nothing
// changes and false is returned.
template <class T>
[[nodiscard]] bool grow_unfilled(T *&array, uint64_t &cap, uint64_t need, uint64_t initial,
                                 uint64_t bound = UINT64_MAX) noexcept {
    static_assert(std::is_trivially_copyable<T>::value, "arrays hold plain records");
    if (need <= cap) return true;
    uint64_t next = cap ? cap : initial;
    while (next < need) {
        if (next > UINT64_MAX / 2) return false;
        next *= 2;
    }
    if (next > bound && need <= bound) next = bound;
    if (next > SIZE_MAX / sizeof(T)) return false;
    void *p = std::realloc(array, static_cast<size_t>(next) * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    cap = next;
    return true;
}

// The same rule with the new slots zero-filled, which the result lists and the
// cache rely on.
template <class T>
[[nodiscard]] bool grow(T *&array, uint64_t &cap, uint64_t need, uint64_t initial,
                        uint64_t bound = UINT64_MAX) noexcept {
    const uint64_t old = cap;
    if (!grow_unfilled(array, cap, need, initial, bound)) return false;
    if (cap > old)
        std::memset(static_cast<void *>(array + old), 0,
                    static_cast<size_t>(cap - old) * sizeof(T));
    return true;
}

// calloc of n elements of T, with the count taken as at least 1.
template <class T>
T *alloc_zeroed(uint64_t n) noexcept {
    if (n == 0) n = 1;
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

// A heap copy of the n bytes at s followed by a NUL; nullptr when memory runs
// out. dv_strndup without its argument checks, inline for the readers, which
// copy every text they keep and know each length already.
inline char *copy_bytes(const char *s, size_t n) noexcept {
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (!p) return nullptr;
    // Most texts are short: two overlapping word moves copy them without a
    // library call.
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(p, &head, 8);
        std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(p, &head, 4);
        std::memcpy(p + n - 4, &tail, 4);
    } else {
        std::memcpy(p, s, n);
    }
    p[n] = '\0';
    return p;
}

}  // namespace dvm

#endif
