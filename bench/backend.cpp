#include "backend.h"

#include "bodies.h"
#include "dvmovie.h"

#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

char *copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int32_t answer(void *ctx, char **body, int64_t *status) {
    auto *self = static_cast<memory_backend *>(ctx);
    *body = copy((*self->bodies)[self->next++ % self->bodies->size()]);
    *status = 200;
    return *body ? 0 : -1;
}

int32_t get(void *ctx, const char *, char **body, int64_t *status, char **) {
    return answer(ctx, body, status);
}

int32_t post(void *ctx, const char *, const char *, const char *, char **body, int64_t *status,
             char **) {
    return answer(ctx, body, status);
}

void release(void *, void *p) { std::free(p); }

}  // namespace

const std::vector<std::string> &e2e_bodies() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (int k = 0; k < e2e_batches; ++k) out.push_back(detail_batch(1 + k * batch, batch));
        return out;
    }();
    return v;
}

void memory_backend::install(const std::vector<std::string> &b) {
    bodies = &b;
    next = 0;
    dravik_io io{this, &get, &post, &release};
    dvmovie_set_io(&io);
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
