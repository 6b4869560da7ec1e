// The stub backend: a placeholder whose every request fails, telling the
// integrator to install the platform's network backend.
#include "dvmovie_internal.h"

namespace {

constexpr char stub_message[] = "stub IO: not implemented (plug in platform backend)";

int32_t stub_fail(char **body_out, int64_t *status_out, char **error_out) noexcept {
    *body_out = nullptr;
    *status_out = 0;
    // The library hands the text back to stub_free; no slot, nothing allocated.
    if (error_out) *error_out = dvm::copy_text(stub_message);
    return -1;
}

int32_t stub_get(void * /*ctx*/, const char * /*url*/, char **body_out, int64_t *status_out,
                 char **error_out) {
    return stub_fail(body_out, status_out, error_out);
}

int32_t stub_post(void * /*ctx*/, const char * /*url*/, const char * /*body*/,
                  const char * /*content_type*/, char **body_out, int64_t *status_out,
                  char **error_out) {
    return stub_fail(body_out, status_out, error_out);
}

void stub_free(void * /*ctx*/, void *p) { std::free(p); }

}  // namespace

extern "C" {

DVMOVIE_API dravik_io dravik_io_stub(void) {
    dravik_io io{};
    io.get = stub_get;
    io.post = stub_post;
    io.free = stub_free;
    return io;
}

}  // extern "C"
