#include "backend.h"

#include "bodies.h"

namespace bench {

const std::vector<std::string> &e2e_bodies() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (int k = 0; k < e2e_batches; ++k) out.push_back(detail_batch(1 + k * batch, batch));
        return out;
    }();
    return v;
}

void memory_backend::install(const std::vector<std::string> &bodies) {
    // Copying a body is not what the benchmarks time, and a timed run
    // installs before every iteration: the copies are made once.
    if (bodies_ == &bodies) {
        be_.rewind();
    } else {
        be_.drop_queued();
        for (const auto &b : bodies) be_.then(dvt::Answer::ok(b));
        bodies_ = &bodies;
    }
    // Nothing recorded: a request then allocates only the body it gets.
    be_.record = false;
    be_.answered = 0;
    be_.install();
}

std::vector<std::string> id_texts(int first, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(imdb_id(first + i));
    return v;
}

std::vector<const char *> id_ptrs(const std::vector<std::string> &ids) {
    std::vector<const char *> p;
    for (auto &s : ids) p.push_back(s.c_str());
    return p;
}

}  // namespace bench
