// The internal kit (see dvmovie_util_memory.h): texts formatted into heap
// blocks of their exact size.
#ifndef DVMOVIE_UTIL_FORMAT_H
#define DVMOVIE_UTIL_FORMAT_H

#include "dvmovie.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dvm {

// A heap text of exactly its size: `prefix` followed by fmt formatted; NULL
// when memory runs out or the format fails. Inline, so that the network
// backend's library has it too.
inline char *vformat_text(const char *prefix, const char *fmt, va_list ap) noexcept {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    const size_t head = std::strlen(prefix);
    char *out = nullptr;
    if (n >= 0 && static_cast<size_t>(n) < SIZE_MAX - head) {
        out = static_cast<char *>(std::malloc(head + static_cast<size_t>(n) + 1));
        if (out) {
            std::memcpy(out, prefix, head);
            std::vsnprintf(out + head, static_cast<size_t>(n) + 1, fmt, again);
        }
    }
    va_end(again);
    return out;
}
DVMOVIE_PRINTF(1, 2) inline char *format_text(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    char *out = vformat_text("", fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace dvm

#endif
