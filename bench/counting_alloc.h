// Counts the bytes the process holds on the heap (malloc replaced for the
// benchmark binary), for the memory figure.
#pragma once
#include <cstdint>

namespace bench {
int64_t heap_bytes();
}
