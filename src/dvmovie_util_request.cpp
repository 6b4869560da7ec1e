// The request path: the prologue every fetch begins with, the two request
// wrappers through which every request goes to the installed backend, and
// the owner of the body a backend hands back, which goes from here to the
// reader.
#include "dvmovie_internal.h"

#include <cinttypes>

namespace {

// Hands an error text back to the backend; without a free callback the text is
// not the library's to release.
void drop_error_text(char *err) noexcept {
    if (err && g_dv.io.free) g_dv.io.free(g_dv.io.ctx, err);
}

// Steps common to both wrappers once the callback has run.
int32_t finish_request(int32_t rc, const int64_t *code_out, char *err) noexcept {
    g_dv.last_http_code = *code_out;
    if (rc != 0) {
        // The backend's text is only ever an argument, never the format.
        dv_set_err("transport: %s", err ? err : "unknown");
        drop_error_text(err);
        return DVMOVIE_ETRANSPORT;
    }
    drop_error_text(err);
    if (*code_out >= 200 && *code_out <= 299) return DVMOVIE_OK;
    // PRId64 prints what "%ld" prints on LP64 and stays exact where long is 32-bit.
    dv_set_err("HTTP %" PRId64, *code_out);
    return DVMOVIE_EHTTP;
}

}  // namespace

namespace dvm {

int32_t begin_fetch(bool clear_results, bool have_args, const char *missing) noexcept {
    apply_defaults();
    if (clear_results) dv_clear_results();
    g_dv.last_error[0] = '\0';
    g_dv.last_http_code = 0;
    if (!have_args) {
        dv_set_err("%s", missing);
        return DVMOVIE_EARG;
    }
    if (!g_dv.io_installed) {
        dv_set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    return DVMOVIE_OK;
}

int32_t answer_body::check(int32_t rc) noexcept {
    answered_ = rc == DVMOVIE_OK;
    if (!answered_) {
        reset();
        return rc;
    }
    if (!text_) {
        dv_set_err("empty body");
        return DVMOVIE_EEMPTY;
    }
    return DVMOVIE_OK;
}

void answer_body::reset() noexcept {
    char *body = text_;
    const bool answered = answered_;
    text_ = nullptr;
    answered_ = false;
    if (!body) return;
    if (answered && g_dv.io.free)
        g_dv.io.free(g_dv.io.ctx, body);
    else
        std::free(body);
}

}  // namespace dvm

extern "C" {

DVMOVIE_API int32_t dv_http_get(const char *url, char **body_out, int64_t *code_out) {
    *body_out = nullptr;
    *code_out = 0;
    g_dv.header_count = 0;
    if (!g_dv.io_installed || !g_dv.io.get) {
        dv_set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    char *err = nullptr;
    int32_t rc = g_dv.io.get(g_dv.io.ctx, url, body_out, code_out, &err);
    return finish_request(rc, code_out, err);
}

DVMOVIE_API int32_t dv_http_post(const char *url, const char *body, char **body_out,
                                 int64_t *code_out) {
    *body_out = nullptr;
    *code_out = 0;
    g_dv.header_count = 0;
    if (!g_dv.io_installed || !g_dv.io.post) {
        dv_set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    char *err = nullptr;
    int32_t rc = g_dv.io.post(g_dv.io.ctx, url, body, "text/plain", body_out, code_out, &err);
    return finish_request(rc, code_out, err);
}

}  // extern "C"
