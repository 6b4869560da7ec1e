// The network backend's many-request table: one send call runs all its
// requests at once on a multi handle, and fills every answer before it
// returns. Each request is the plain table's transfer (http_transfer.cpp),
// set up, retried and handed over the same way; what differs is only who
// waits: the multi loop, for all of them together, and a retry's wait is one
// more deadline of that loop instead of a sleep that would hold up the
// others' transfers.
//
// The multi handle, its connection cache and the easy handles live as long as
// the table, so connections stay alive from one call to the next: over
// HTTP/2 the requests share one connection, otherwise each request in flight
// keeps one of its own.
#include "dvmovie_http.h"

#include "http_transfer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <strings.h>

namespace {

using namespace dvhttp;
using clock_type = std::chrono::steady_clock;

struct multi_cleanup {
    void operator()(CURLM *m) const noexcept { curl_multi_cleanup(m); }
};
using multi_handle = std::unique_ptr<CURLM, multi_cleanup>;

// The longest the loop sleeps without news from libcurl, which wakes it
// earlier for its own time-outs.
constexpr int idle_poll_ms = 1000;

// A pooled transfer and where its request stands within the call.
struct member {
    enum class state { idle, running, waiting };

    transfer t;
    state st = state::idle;
    int32_t attempt = 0;
    clock_type::time_point due;  // a waiting retry's start
    dv_answer *answer = nullptr;
};

struct many_ctx {
    // First, so that it is given back last, after every handle.
    curl_global global;
    settings options;
    multi_handle multi;
    // Member i carries request i of a call; made when a call first needs it.
    member **pool = nullptr;
    uint64_t pool_cap = 0;
    long max_connects = 0;

    many_ctx() noexcept = default;
    many_ctx(const many_ctx &) = delete;
    many_ctx &operator=(const many_ctx &) = delete;
    // The easy handles go before the multi handle; none of them is in it
    // between calls.
    ~many_ctx() {
        for (uint64_t i = 0; i < pool_cap; ++i) delete pool[i];
        delete[] pool;
    }
};

// ---- the pool -------------------------------------------------------------------

member *make_member(many_ctx *m) noexcept {
    std::unique_ptr<member> p(new (std::nothrow) member);
    if (!p || !make_handle(p->t, m->options)) return nullptr;
    CURL *h = p->t.curl.get();
    // HTTP/2 where TLS offers it, so that the requests of a call can share a
    // connection; the handle finds its member again through its private
    // pointer.
    if (curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) !=
            CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void *>(p.get())) != CURLE_OK)
        return nullptr;
    return p.release();
}

// Room for n members; false when the pointer array could not grow (the
// members it has stay).
bool reserve(many_ctx *m, uint64_t n) noexcept {
    if (n <= m->pool_cap) return true;
    auto **grown = new (std::nothrow) member *[n];
    if (!grown) return false;
    for (uint64_t i = 0; i < n; ++i) grown[i] = i < m->pool_cap ? m->pool[i] : nullptr;
    delete[] m->pool;
    m->pool = grown;
    m->pool_cap = n;
    return true;
}

// Member i, made now if it is not there yet; none when it cannot be.
member *member_at(many_ctx *m, uint64_t i) noexcept {
    if (i >= m->pool_cap) return nullptr;
    if (!m->pool[i]) m->pool[i] = make_member(m);
    return m->pool[i];
}

// ---- answers ----------------------------------------------------------------------

void empty_answer(dv_answer &a) noexcept {
    a.rc = DV_ANSWER_UNSET;
    a.status = 0;
    a.body = nullptr;
    a.body_len = 0;
    a.header_count = 0;
    a.error = nullptr;
}

// A transport failure that never reached the server, or was cut off: no
// status, body or headers.
void fail_answer(dv_answer &a, char *text) noexcept {
    empty_answer(a);
    a.rc = -1;
    a.error = text;
}

char *multi_error(CURLMcode mc) noexcept {
    if (mc == CURLM_OUT_OF_MEMORY) return dv_strdup("out of memory");
    return dv_strdup(curl_multi_strerror(mc));
}

// ---- one call -----------------------------------------------------------------------

class call {
public:
    call(many_ctx *m, const dv_request *requests, dv_answer *answers, uint64_t count) noexcept
        : m_(m), requests_(requests), answers_(answers), count_(count) {}
    call(const call &) = delete;
    call &operator=(const call &) = delete;

    // Every request started, run to its end and answered: 0, or -1 when the
    // multi handle failed the requests still going.
    int32_t run() noexcept {
        const uint64_t usable = reserve(m_, count_) ? count_ : m_->pool_cap;
        if (static_cast<uint64_t>(m_->max_connects) < count_) {
            // A connection for each request in flight stays cached for the next
            // call; over HTTP/2 they share one anyway.
            const long most = count_ > 100000 ? 100000L : static_cast<long>(count_);
            if (curl_multi_setopt(m_->multi.get(), CURLMOPT_MAXCONNECTS, most) == CURLM_OK)
                m_->max_connects = most;
        }
        for (uint64_t i = 0; i < count_; ++i) {
            member *p = i < usable ? member_at(m_, i) : nullptr;
            if (!p) {
                fail_answer(answers_[i], dv_strdup("out of memory"));
                continue;
            }
            start(p, requests_[i], answers_[i]);
        }
        while (running_ + waiting_ > 0) {
            int still = 0;
            CURLMcode mc = curl_multi_perform(m_->multi.get(), &still);
            // What ended is read even when the handle failed.
            collect_done();
            if (mc == CURLM_OK) relaunch_due();
            if (mc == CURLM_OK && running_ + waiting_ > 0)
                mc = curl_multi_poll(m_->multi.get(), nullptr, 0, poll_ms(), nullptr);
            if (mc != CURLM_OK) {
                fail_left(mc);
                return -1;
            }
        }
        return 0;
    }

private:
    void start(member *p, const dv_request &r, dv_answer &a) noexcept {
        empty_answer(a);
        transfer &t = p->t;
        p->answer = &a;
        p->attempt = 0;
        t.header_slots = a.headers;
        t.header_count = 0;
        request_desc d;
        d.url = r.url;
        d.header_lines = r.header_lines;
        d.header_line_count = r.header_line_count;
        char *error = nullptr;
        const bool get = r.method && std::strcmp(r.method, "GET") == 0;
        const bool post = r.method && std::strcmp(r.method, "POST") == 0;
        if (!get && !post) {
            finish_failed(p, dv_strdup("unsupported method"));
            return;
        }
        if (post) {
            d.post = true;
            d.body = r.body;
            d.body_len = r.body_len;
            d.content_type = r.content_type;
        }
        if (set_up(t, d, &error) != 0) {
            finish_failed(p, error);
            return;
        }
        // Over https a request waits for the connection being made to learn
        // whether it can share it (HTTP/2); over plain HTTP that would only
        // wait for the first answer.
        const bool secure = strncasecmp(r.url, "https://", 8) == 0;
        curl_easy_setopt(t.curl.get(), CURLOPT_PIPEWAIT, secure ? 1L : 0L);
        launch(p);
    }

    // One attempt: into the multi handle, or a failure of its own.
    void launch(member *p) noexcept {
        begin_attempt(p->t);
        const CURLMcode mc = curl_multi_add_handle(m_->multi.get(), p->t.curl.get());
        if (mc != CURLM_OK) {
            finish_failed(p, multi_error(mc));
            return;
        }
        p->st = member::state::running;
        ++running_;
    }

    void collect_done() noexcept {
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m_->multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // The message goes with the handle's removal: read it first.
            CURL *h = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            char *priv = nullptr;
            curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
            auto *p = reinterpret_cast<member *>(priv);
            curl_multi_remove_handle(m_->multi.get(), h);
            if (!p || p->st != member::state::running) continue;
            p->st = member::state::idle;
            --running_;
            settle(p, rc);
        }
    }

    // A finished attempt: retried later, as the plain table would after its
    // wait, or handed over.
    void settle(member *p, CURLcode rc) noexcept {
        long status = 0;
        if (rc == CURLE_OK) {
            curl_easy_getinfo(p->t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (wants_retry(m_->options, status, p->attempt)) {
                const int64_t wait = retry_wait_ms(m_->options, p->t, p->attempt);
                if (wait >= 0) {
                    ++p->attempt;
                    p->st = member::state::waiting;
                    p->due = clock_type::now() + std::chrono::milliseconds(wait);
                    ++waiting_;
                    return;
                }
            }
        }
        dv_answer &a = *p->answer;
        empty_answer(a);
        char *body = nullptr, *error = nullptr;
        uint64_t len = 0;
        int64_t code = 0;
        a.rc = hand_over(p->t, rc, status, &body, &len, &code, &error);
        a.status = code;
        a.body = body;
        a.body_len = len;
        a.error = error;
        a.header_count = a.rc == 0 ? static_cast<uint64_t>(p->t.header_count) : 0;
        release(p);
    }

    void finish_failed(member *p, char *text) noexcept {
        fail_answer(*p->answer, text);
        dvm::dv_ms_clear(&p->t.body);
        release(p);
    }

    // The member is done with its request and its answer.
    void release(member *p) noexcept {
        end_request(p->t);
        p->t.header_slots = nullptr;
        p->t.header_count = 0;
        p->answer = nullptr;
        p->st = member::state::idle;
    }

    void relaunch_due() noexcept {
        if (waiting_ == 0) return;
        const auto now = clock_type::now();
        for (uint64_t i = 0; i < count_ && i < m_->pool_cap; ++i) {
            member *p = m_->pool[i];
            if (!p || p->st != member::state::waiting || p->due > now) continue;
            --waiting_;
            p->st = member::state::idle;
            launch(p);
        }
    }

    // Until the next retry is due, at most idle_poll_ms.
    int poll_ms() const noexcept {
        int64_t wait = idle_poll_ms;
        if (waiting_ == 0) return static_cast<int>(wait);
        const auto now = clock_type::now();
        for (uint64_t i = 0; i < count_ && i < m_->pool_cap; ++i) {
            const member *p = m_->pool[i];
            if (!p || p->st != member::state::waiting) continue;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(p->due - now).count();
            if (left < wait) wait = left;
        }
        return static_cast<int>(wait < 0 ? 0 : wait);
    }

    // The multi handle failed: whatever is still going fails with it.
    void fail_left(CURLMcode mc) noexcept {
        for (uint64_t i = 0; i < count_ && i < m_->pool_cap; ++i) {
            member *p = m_->pool[i];
            if (!p || p->st == member::state::idle) continue;
            if (p->st == member::state::running)
                curl_multi_remove_handle(m_->multi.get(), p->t.curl.get());
            finish_failed(p, multi_error(mc));
        }
        running_ = waiting_ = 0;
    }

    many_ctx *const m_;
    const dv_request *const requests_;
    dv_answer *const answers_;
    const uint64_t count_;
    uint64_t running_ = 0;
    uint64_t waiting_ = 0;
};

int32_t many_send(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t count) {
    if (count == 0) return 0;
    if (!ctx || !answers) return -1;
    if (!requests) {
        for (uint64_t i = 0; i < count; ++i) fail_answer(answers[i], dv_strdup("no request"));
        return -1;
    }
    call c(static_cast<many_ctx *>(ctx), requests, answers, count);
    return c.run();
}

void many_free(void *, void *p) { std::free(p); }

}  // namespace

extern "C" {

DVMOVIE_HTTP_API dravik_io_many dravik_io_http_many(const dvmovie_http_options *opts) {
    std::unique_ptr<many_ctx> m(new (std::nothrow) many_ctx);
    if (!m || !m->global.held || !read_options(m->options, opts, m.get())) return dravik_io_many{};
    m->multi.reset(curl_multi_init());
    if (!m->multi ||
        curl_multi_setopt(m->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK)
        return dravik_io_many{};
    // The first member now: a libcurl that cannot take the table's settings
    // fails here, as the plain table does, and not request by request.
    if (!reserve(m.get(), 1) || !member_at(m.get(), 0)) return dravik_io_many{};
    dravik_io_many io{};
    io.struct_size = sizeof io;
    io.ctx = m.release();
    io.send = many_send;
    io.free = many_free;
    return io;
}

DVMOVIE_HTTP_API void dravik_io_http_many_free(dravik_io_many *io) {
    if (!io || !io->ctx || io->send != many_send) return;
    delete static_cast<many_ctx *>(io->ctx);
    *io = dravik_io_many{};
}

}  // extern "C"
