// What both benchmark programs share: the in-memory backend, the end-to-end
// bodies and identifier lists.
#pragma once

#include "scripted_backend.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr int batch = 24;
constexpr int e2e_batches = 10;

// Ten detail answers for 240 distinct titles.
const std::vector<std::string> &e2e_bodies();

// An in-memory backend: the k-th request after install() gets the k-th body,
// a request beyond them a 404. The bodies are copied when a list is first
// installed; installing the same vector again serves its copies again.
class memory_backend {
public:
    void install(const std::vector<std::string> &bodies);
    size_t requests() const { return be_.answered; }

private:
    dvt::ScriptedBackend be_;
    const std::vector<std::string> *bodies_ = nullptr;
};

std::vector<std::string> id_texts(int first, int n);
std::vector<const char *> id_ptrs(const std::vector<std::string> &ids);

}  // namespace bench
