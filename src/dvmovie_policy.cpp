// The request policy's two tables (dvmovie_policy.h): the layer over a
// many-request table and the one over a plain table, each a context holding
// the engine and the inner table's copy.
#include "dvmovie_policy_engine.h"

#include <chrono>
#include <new>

namespace {

using dvm::policy::engine;

engine *of(void *ctx) noexcept { return static_cast<engine *>(ctx); }

// A seed per layer for its jitter: the clock and where the layer was placed.
uint64_t seed_for(const void *where) noexcept {
    const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return t ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(where)) * 0x9e3779b97f4a7c15ull);
}

engine *make(const dvmovie_policy_options *opts) noexcept {
    dvm::policy::settings s;
    if (!dvm::policy::read_options(opts, s)) return nullptr;
    auto *e = static_cast<engine *>(std::malloc(sizeof(engine)));
    if (!e) return nullptr;
    return new (e) engine(s, seed_for(e));
}

void destroy(engine *e) noexcept {
    e->~engine();
    std::free(e);
}

// ---- over a many-request table ------------------------------------------------

int32_t many_send(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t count) {
    return of(ctx)->send(requests, answers, count);
}

void many_free(void *ctx, void *p) { of(ctx)->give_back(p); }

// ---- over a plain table ---------------------------------------------------------

// One request through the engine, its answer into the plain table's slots and
// its headers into g_dv, where a plain table's caller reads them.
int32_t plain_one(engine *e, const char *method, const char *url, const char *body,
                  const char *content_type, char **body_out, int64_t *status_out,
                  char **error_out) noexcept {
    dv_request r{};
    r.method = method;
    r.url = url;
    if (method[0] == 'P') {
        r.body = body;
        r.body_len = body ? std::strlen(body) : 0;
        r.content_type = content_type;
    }
    dv_answer a;
    a.rc = DV_ANSWER_UNSET;
    a.status = 0;
    a.body = a.error = nullptr;
    a.body_len = a.header_count = 0;
    e->send(&r, &a, 1);
    const uint64_t n = a.header_count < 32 ? a.header_count : 32;
    std::memcpy(g_dv.headers, a.headers, static_cast<size_t>(n) * sizeof(dv_header));
    g_dv.header_count = static_cast<int32_t>(n);
    *status_out = a.status;
    *body_out = a.body;
    *error_out = a.error;
    return a.rc;
}

int32_t plain_get(void *ctx, const char *url, char **body_out, int64_t *status_out,
                  char **error_out) {
    engine *e = of(ctx);
    if (e->passes_through())
        return e->plain().get(e->plain().ctx, url, body_out, status_out, error_out);
    return plain_one(e, "GET", url, nullptr, nullptr, body_out, status_out, error_out);
}

int32_t plain_post(void *ctx, const char *url, const char *body, const char *content_type,
                   char **body_out, int64_t *status_out, char **error_out) {
    engine *e = of(ctx);
    if (e->passes_through())
        return e->plain().post(e->plain().ctx, url, body, content_type, body_out, status_out,
                               error_out);
    return plain_one(e, "POST", url, body, content_type, body_out, status_out, error_out);
}

void plain_free(void *ctx, void *p) { of(ctx)->give_back(p); }

}  // namespace

extern "C" {

DVMOVIE_API void dvmovie_policy_options_init(dvmovie_policy_options *opts) {
    if (opts) *opts = dvm::policy::default_options();
}

DVMOVIE_API dravik_io_many dvmovie_policy_many(const dravik_io_many *inner,
                                               const dvmovie_policy_options *opts) {
    if (!inner) return dravik_io_many{};
    // Only the fields the inner table's version has; the rest stay NULL.
    const dravik_io_many in = dvm::read_versioned(*inner, dravik_io_many{});
    if (!in.send) return dravik_io_many{};
    engine *e = make(opts);
    if (!e) return dravik_io_many{};
    e->inner_many(in);
    dravik_io_many io{};
    io.struct_size = sizeof io;
    io.ctx = e;
    io.send = many_send;
    io.free = many_free;
    return io;
}

DVMOVIE_API void dvmovie_policy_many_free(dravik_io_many *io) {
    if (!io || !io->ctx || io->struct_size < sizeof(dravik_io_many) || io->send != many_send)
        return;
    dvm::remove_backend_of(io->ctx);
    destroy(of(io->ctx));
    *io = dravik_io_many{};
}

DVMOVIE_API dravik_io dvmovie_policy_plain(const dravik_io *inner,
                                           const dvmovie_policy_options *opts) {
    if (!inner || (!inner->get && !inner->post)) return dravik_io{};
    engine *e = make(opts);
    if (!e) return dravik_io{};
    e->inner_plain(*inner);
    // The same callbacks as the inner table, so that a missing one is missing
    // here too, and without a free error texts stay with their makers.
    return dravik_io{e, inner->get ? plain_get : nullptr, inner->post ? plain_post : nullptr,
                     inner->free ? plain_free : nullptr};
}

DVMOVIE_API void dvmovie_policy_plain_free(dravik_io *io) {
    if (!io || !io->ctx || (io->get != plain_get && io->post != plain_post)) return;
    dvm::remove_backend_of(io->ctx);
    destroy(of(io->ctx));
    *io = dravik_io{};
}

}  // extern "C"
