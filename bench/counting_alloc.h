// Counts the bytes the process holds on the heap (malloc replaced in the
// program that links this), for the memory figure.
#pragma once
#include <cstdint>

namespace bench {
// Counting is off unless switched on: only blocks allocated and freed while
// it is on are counted.
void count_heap(bool on);
int64_t heap_bytes();
}
