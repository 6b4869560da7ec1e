// Answer bodies generated for the benchmarks: realistic in shape and size.
#pragma once

#include <string>
#include <vector>

namespace bench {

// One detail batch answer of `titles` titles whose ids start at tt<first>:
// about 30 cast entries, 20 pictures, 10 providers, 10 videos, 12 related ids,
// a 1 KB plot and an 8 KB logo each (about 19 KB a title).
std::string detail_batch(int first, int titles);
std::string basic_batch(int first, int titles);
// A basic batch answer of `titles` small records (an id, a title and a year
// each), ids from tt<first>: the shape a server answers a batch with when it
// sends far more records than were asked for.
std::string small_basic_batch(int first, int titles);
// A translations answer: `titles` sets of 5 items.
std::string translations(int titles);
std::string imdb_id(int n);

}  // namespace bench
