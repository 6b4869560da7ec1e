// What both benchmark programs share: the in-memory backend, the end-to-end
// bodies and identifier lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr int batch = 24;
constexpr int e2e_batches = 10;

// Ten detail answers for 240 distinct titles.
const std::vector<std::string> &e2e_bodies();

// An in-memory backend: the k-th request gets the k-th body (round robin).
struct memory_backend {
    const std::vector<std::string> *bodies = nullptr;
    size_t next = 0;

    void install(const std::vector<std::string> &b);
};

std::vector<std::string> id_texts(int first, int n);
std::vector<const char *> id_ptrs(const std::vector<std::string> &ids);

}  // namespace bench
