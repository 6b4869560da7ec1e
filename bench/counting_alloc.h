// Counts the bytes the process holds on the heap (malloc replaced for the
// benchmark binary), for the memory figure.
#pragma once
#include <cstdint>

namespace bench {
// Counting is off unless switched on, so that it costs the timed runs nothing
// but a test of this flag.
void count_heap(bool on);
int64_t heap_bytes();
}
