// The request path: the installed backend (a plain table or a many-request
// table), the prologue every fetch begins with, the exchange of a fetch's
// requests and answers, the two request wrappers, and the owner of the body
// an answer hands over on its way to the reader.
//
// Every request goes one way: made into a dv_request, sent through the
// installed table into a dv_answer, settled (status, headers, message) and
// read. A plain table is driven one request at a time, and the next request
// is made only once the answer before it was read, so it never sends a
// request the one-by-one fetch would not have sent.
#include "dvmovie_internal.h"

#include <cinttypes>
#include <cstdlib>

namespace {

constexpr uint64_t default_parallel = 16;

// The many-request table, when one is installed. It lives here and not in
// g_dv, whose layout is fixed; dvmovie_set_io() and dvmovie_set_io_many()
// each remove what the other installed.
struct many_table {
    dravik_io_many io{};
    bool installed = false;
    uint64_t parallel = default_parallel;
} many;

// Hands a block the backend gave back to its table.
void give_back(void *p) noexcept {
    if (!p) return;
    if (many.installed) {
        if (many.io.free)
            many.io.free(many.io.ctx, p);
        else
            std::free(p);
    } else if (g_dv.io.free) {
        g_dv.io.free(g_dv.io.ctx, p);
    } else {
        std::free(p);
    }
}

// A plain table's error text goes back only through its free: without one it
// is not the library's to release.
void drop_error_text(char *err) noexcept {
    if (!err) return;
    if (many.installed || g_dv.io.free) give_back(err);
}

// The body of an answer that is not read: a plain table takes back only the
// bodies of requests that succeeded, the others go to free().
void drop_body(char *body, bool succeeded) noexcept {
    if (!body) return;
    if (succeeded || many.installed)
        give_back(body);
    else
        std::free(body);
}

void release_body(void *, void *p) noexcept { give_back(p); }

constexpr size_t header_slots = sizeof g_dv.headers / sizeof g_dv.headers[0];

// Copies n headers (the table's 32 at most; a backend may claim more, or a
// negative count through g_dv) and gives how many.
uint64_t copy_headers(const dv_header *from, uint64_t n, dv_header *to) noexcept {
    if (n > header_slots) n = header_slots;
    if (from != to) std::memcpy(to, from, static_cast<size_t>(n) * sizeof(dv_header));
    return n;
}

bool is_post(const dv_request &r) noexcept { return r.method && r.method[0] == 'P'; }

// A plain table's callback for the request, or none.
bool plain_can_send(const dv_request &r) noexcept {
    if (!g_dv.io_installed) return false;
    return is_post(r) ? g_dv.io.post != nullptr : g_dv.io.get != nullptr;
}

// One request through the plain table: the headers it writes into g_dv are
// copied into the answer.
void plain_send(const dv_request &r, dv_answer &a) noexcept {
    g_dv.header_count = 0;
    a.rc = is_post(r) ? g_dv.io.post(g_dv.io.ctx, r.url, r.body, r.content_type, &a.body,
                                     &a.status, &a.error)
                      : g_dv.io.get(g_dv.io.ctx, r.url, &a.body, &a.status, &a.error);
    const int32_t n = g_dv.header_count;
    a.header_count = copy_headers(g_dv.headers, n > 0 ? static_cast<uint64_t>(n) : 0, a.headers);
}

// Sends n requests into their answers, all set to "no answer" first.
// DVMOVIE_ENOBACKEND (with its message) when there is nothing to send them
// through; `failed_call` when a many-request table failed the call as a whole.
int32_t send(const dv_request *requests, dv_answer *answers, uint64_t n,
             bool &failed_call) noexcept {
    failed_call = false;
    for (uint64_t i = 0; i < n; ++i) {
        answers[i].rc = DV_ANSWER_UNSET;
        answers[i].status = 0;
        answers[i].body = answers[i].error = nullptr;
        answers[i].body_len = answers[i].header_count = 0;
    }
    if (many.installed) {
        if (!many.io.send) {
            dvm::set_err("no IO backend set");
            return DVMOVIE_ENOBACKEND;
        }
        failed_call = many.io.send(many.io.ctx, requests, answers, n) != 0;
        return DVMOVIE_OK;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (!plain_can_send(requests[i])) {
            dvm::set_err("no IO backend set");
            return DVMOVIE_ENOBACKEND;
        }
        plain_send(requests[i], answers[i]);
    }
    return DVMOVIE_OK;
}

// What an answer means for the fetch, as the request wrappers have always
// said it: its status and headers left in g_dv, its error text given back, 0
// for a status of 200..299, else the code with its message.
int32_t settle(dv_answer &a, bool failed_call) noexcept {
    if (a.rc == DV_ANSWER_UNSET) {
        a.status = 0;
        drop_body(a.body, false);
        a.body = nullptr;
    }
    g_dv.last_http_code = a.status;
    g_dv.header_count = static_cast<int32_t>(copy_headers(a.headers, a.header_count, g_dv.headers));
    if (a.rc != 0) {
        const char *why = a.error ? a.error
                          : a.rc != DV_ANSWER_UNSET ? "unknown"
                          : failed_call ? "the backend failed the call"
                                        : "the backend gave no answer";
        // The backend's text is only ever an argument, never the format.
        dvm::set_err("transport: %s", why);
        drop_error_text(a.error);
        a.error = nullptr;
        return DVMOVIE_ETRANSPORT;
    }
    drop_error_text(a.error);
    a.error = nullptr;
    if (a.status >= 200 && a.status <= 299) return DVMOVIE_OK;
    // PRId64 prints what "%ld" prints on LP64 and stays exact where long is 32-bit.
    dvm::set_err("HTTP %" PRId64, a.status);
    return DVMOVIE_EHTTP;
}

// One send call's requests and answers, with the URLs and bodies the
// requests point to: one heap block for them all, or, for the one request of
// a single-title fetch, room of its own. Released on every path: the answers
// not read are given back unread.
class call_block {
public:
    call_block(const call_block &) = delete;
    call_block &operator=(const call_block &) = delete;

    // Room for n requests; check ok().
    explicit call_block(uint64_t n) noexcept {
        if (n == 1) {
            one_ = one{};
            requests_ = &one_.request;
            answers_ = &one_.answer;
            urls_ = &one_.url;
            bodies_ = &one_.body;
            return;
        }
        const uint64_t each = sizeof(dv_request) + sizeof(dv_answer) + 2 * sizeof(char *);
        if (n > SIZE_MAX / each) return;
        // Every part is an array of 8-byte-aligned members, so each part
        // starts aligned after the one before it.
        block_ = std::calloc(static_cast<size_t>(n), static_cast<size_t>(each));
        if (!block_) return;
        auto *p = static_cast<unsigned char *>(block_);
        requests_ = reinterpret_cast<dv_request *>(p);
        answers_ = reinterpret_cast<dv_answer *>(p + n * sizeof(dv_request));
        urls_ = reinterpret_cast<char **>(p + n * (sizeof(dv_request) + sizeof(dv_answer)));
        bodies_ = urls_ + n;
    }
    ~call_block() {
        for (uint64_t i = 0; i < made_; ++i) {
            std::free(urls_[i]);
            std::free(bodies_[i]);
        }
        for (uint64_t i = 0; i < sent_; ++i) {
            dv_answer &a = answers_[i];
            drop_body(a.body, a.rc == 0 && a.status >= 200 && a.status <= 299);
            drop_error_text(a.error);
        }
        std::free(block_);
    }
    bool ok() const noexcept { return requests_ != nullptr; }

    // Takes r as the next request.
    void add(dvm::request_text &r) noexcept {
        dv_request &out = requests_[made_];
        out = dv_request{};
        out.url = urls_[made_] = r.url.release();
        bodies_[made_] = r.body.release();
        if (bodies_[made_]) {
            out.method = "POST";
            out.body = bodies_[made_];
            out.body_len = std::strlen(bodies_[made_]);
            out.content_type = "text/plain";
        } else {
            out.method = "GET";
        }
        ++made_;
    }
    uint64_t made() const noexcept { return made_; }
    // Sends the requests made; the answers are this block's to release.
    int32_t send_all(bool &failed_call) noexcept {
        const int32_t rc = send(requests_, answers_, made_, failed_call);
        if (rc == DVMOVIE_OK) sent_ = made_;
        return rc;
    }
    dv_answer &answer(uint64_t i) noexcept { return answers_[i]; }

private:
    struct one {
        dv_request request;
        dv_answer answer;
        char *url;
        char *body;
    };
    one one_;
    void *block_ = nullptr;
    dv_request *requests_ = nullptr;
    dv_answer *answers_ = nullptr;
    char **urls_ = nullptr;
    char **bodies_ = nullptr;
    uint64_t made_ = 0;
    uint64_t sent_ = 0;
};

}  // namespace

namespace dvm {

bool backend_installed() noexcept { return many.installed || g_dv.io_installed; }

void remove_backend() noexcept {
    g_dv.io = dravik_io{};
    g_dv.io_installed = 0;
    many.io = dravik_io_many{};
    many.installed = false;
}

void disable_backend() noexcept {
    g_dv.io_installed = 0;
    many.installed = false;
}

void remove_backend_of(const void *ctx) noexcept {
    if ((g_dv.io_installed && g_dv.io.ctx == ctx) || (many.installed && many.io.ctx == ctx))
        remove_backend();
}

int32_t begin_fetch(bool clear_results, bool have_args, const char *missing) noexcept {
    apply_defaults();
    if (clear_results) dvm::clear_results();
    g_dv.last_error[0] = '\0';
    g_dv.last_http_code = 0;
    if (!have_args) {
        dvm::set_err("%s", missing);
        return DVMOVIE_EARG;
    }
    if (!backend_installed()) {
        dvm::set_err("no IO backend set");
        return DVMOVIE_ENOBACKEND;
    }
    return DVMOVIE_OK;
}

void answer_body::reset() noexcept {
    char *body = text_;
    text_ = nullptr;
    if (!body) return;
    if (release_)
        release_(ctx_, body);
    else
        std::free(body);
}

int32_t exchange(uint64_t count, make_request make, take_answer take, void *ctx) noexcept {
    // A plain table is asked one request at a time, so each is made only once
    // the one before it was read.
    const uint64_t step = many.installed ? many.parallel : 1;
    for (uint64_t start = 0; start < count;) {
        const uint64_t n = count - start < step ? count - start : step;
        call_block call(n);
        if (!call.ok()) return DVMOVIE_ENOMEM;
        // The requests of this call, up to the first that cannot be made.
        int32_t unmade = DVMOVIE_OK;
        while (call.made() < n) {
            request_text r;
            unmade = make(ctx, start + call.made(), r);
            if (unmade != DVMOVIE_OK) break;
            call.add(r);
        }
        if (call.made() > 0) {
            bool failed_call = false;
            int32_t rc = call.send_all(failed_call);
            if (rc != DVMOVIE_OK) return rc;
            for (uint64_t i = 0; i < call.made(); ++i) {
                dv_answer &a = call.answer(i);
                rc = settle(a, failed_call);
                if (rc == DVMOVIE_OK && !a.body) {
                    dvm::set_err("empty body");
                    rc = DVMOVIE_EEMPTY;
                }
                if (rc != DVMOVIE_OK) return rc;
                answer_body body;
                body.hold(a.body, release_body, nullptr);
                a.body = nullptr;
                rc = take(ctx, start + i, body);
                if (rc != DVMOVIE_OK) return rc;
            }
        }
        if (unmade != DVMOVIE_OK) return unmade;
        start += n;
    }
    return DVMOVIE_OK;
}

}  // namespace dvm

namespace {

// One request through the installed table, as the two wrappers make it.
int32_t wrapped(const char *method, const char *url, const char *body, char **body_out,
                int64_t *code_out) noexcept {
    *body_out = nullptr;
    *code_out = 0;
    g_dv.header_count = 0;
    dv_request r{};
    r.method = method;
    r.url = url;
    if (is_post(r)) {
        r.body = body;
        r.body_len = body ? std::strlen(body) : 0;
        r.content_type = "text/plain";
    }
    dv_answer a{};
    bool failed_call = false;
    const int32_t sent = send(&r, &a, 1, failed_call);
    if (sent != DVMOVIE_OK) return sent;
    const int32_t rc = settle(a, failed_call);
    *code_out = a.status;
    *body_out = a.body;
    return rc;
}

}  // namespace

extern "C" {

DVMOVIE_API void dvmovie_set_io(const dravik_io *io) {
    dvm::apply_defaults();
    dvm::remove_backend();
    if (io) {
        g_dv.io = *io;
        g_dv.io_installed = 1;
    }
}

DVMOVIE_API void dvmovie_set_io_many(const dravik_io_many *io) {
    dvm::apply_defaults();
    dvm::remove_backend();
    if (!io) return;
    // Only the fields the caller's version of the table has; the rest stay
    // NULL.
    many.io = dvm::read_versioned(*io, dravik_io_many{});
    many.installed = true;
}

DVMOVIE_API void dvmovie_set_parallel(uint64_t n) { many.parallel = n ? n : default_parallel; }

DVMOVIE_API uint64_t dvmovie_parallel(void) { return many.parallel; }

DVMOVIE_API int32_t dv_http_get(const char *url, char **body_out, int64_t *code_out) {
    return wrapped("GET", url, nullptr, body_out, code_out);
}

DVMOVIE_API int32_t dv_http_post(const char *url, const char *body, char **body_out,
                                 int64_t *code_out) {
    return wrapped("POST", url, body, body_out, code_out);
}

}  // extern "C"
