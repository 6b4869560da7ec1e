// The client's backend and the layers over it, from the inside out: the
// canned or stub table (plain), or libdvmovie_http's many-request table with
// --host; the request policy (dvmovie_policy.h) when a policy option is given;
// the answer store (dvmovie_store.h) with --store; and over the store a small
// table of the client's own that reads the marks the store puts on the
// answers it hands back, for every request of a call (the library shows only
// the last request's headers). Plain tables get the plain layers, the
// many-request table the many-request ones.
#include "dvmovie.h"
#include "dvmovie_cli.h"
#include "dvmovie_policy.h"
#ifdef DVMOVIE_HAVE_HTTP
#include "dvmovie_http.h"
#endif
#ifdef DVMOVIE_HAVE_STORE
#include "dvmovie_store.h"
#endif

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace dvcli {

namespace {

// What the store's marks said since the last look: how many answers were
// stale, the stalest of them, and the first fault of the store's file.
// Filled inside the tables' callbacks, so it never allocates.
struct Marks {
    uint64_t stale = 0;
    int64_t stalest = -1, stalest_age = 0;
    char fault[256] = "";
    bool fault_said = false;

    void read(const dv_header *headers, uint64_t count) noexcept {
        const char *past = nullptr, *age = nullptr, *fault_text = nullptr;
        for (uint64_t k = 0; k < count && k < 32; ++k) {
            const dv_header &h = headers[k];
            if (!past && strcasecmp(h.name, "X-Dvmovie-Stale") == 0) past = h.value;
            if (!age && strcasecmp(h.name, "Age") == 0) age = h.value;
            if (!fault_text && strcasecmp(h.name, "X-Dvmovie-Store-Error") == 0) fault_text = h.value;
        }
        if (past) {
            ++stale;
            const int64_t s = std::strtoll(past, nullptr, 10);
            if (s > stalest) {
                stalest = s;
                stalest_age = age ? std::strtoll(age, nullptr, 10) : 0;
            }
        }
        if (fault_text && !fault_said && !fault[0])
            std::snprintf(fault, sizeof fault, "%s", fault_text);
    }
};

#ifdef DVMOVIE_HAVE_STORE
// The watching tables: every call goes to the inner table as it is, and the
// headers of its answers are read on the way back.
struct PlainWatch {
    dravik_io inner;
    Marks *marks;

    void look() const noexcept {
        const int32_t n = g_dv.header_count;
        marks->read(g_dv.headers, n > 0 ? static_cast<uint64_t>(n) : 0);
    }
};

int32_t watch_get(void *ctx, const char *url, char **body, int64_t *status, char **error) {
    const auto *w = static_cast<const PlainWatch *>(ctx);
    const int32_t rc = w->inner.get(w->inner.ctx, url, body, status, error);
    if (rc == 0) w->look();
    return rc;
}

int32_t watch_post(void *ctx, const char *url, const char *body, const char *type, char **out,
                   int64_t *status, char **error) {
    const auto *w = static_cast<const PlainWatch *>(ctx);
    const int32_t rc = w->inner.post(w->inner.ctx, url, body, type, out, status, error);
    if (rc == 0) w->look();
    return rc;
}

void watch_free(void *ctx, void *p) {
    const auto *w = static_cast<const PlainWatch *>(ctx);
    w->inner.free(w->inner.ctx, p);
}

struct ManyWatch {
    dravik_io_many inner;
    Marks *marks;
};

int32_t watch_send(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t count) {
    const auto *w = static_cast<const ManyWatch *>(ctx);
    const int32_t rc = w->inner.send(w->inner.ctx, requests, answers, count);
    for (uint64_t i = 0; i < count; ++i)
        if (answers[i].rc == 0) w->marks->read(answers[i].headers, answers[i].header_count);
    return rc;
}

void watch_many_free(void *ctx, void *p) {
    const auto *w = static_cast<const ManyWatch *>(ctx);
    if (w->inner.free)
        w->inner.free(w->inner.ctx, p);
    else
        std::free(p);
}

#endif

bool empty(const dravik_io &io) { return !io.get && !io.post; }

}  // namespace

struct Stack::Parts {
    bool many = false;
    // Plain tables: the backend, its policy, its store, the watch.
    dravik_io backend{}, policy{}, store{}, watched{};
    // Many-request tables.
    dravik_io_many backend_many{}, policy_many{}, store_many{}, watched_many{};
    Marks marks;
#ifdef DVMOVIE_HAVE_STORE
    PlainWatch plain_watch{};
    ManyWatch many_watch{};
#endif
    bool installed = false;

    ~Parts() {
        // The library lets go of the tables first; then each layer goes
        // before the table under it. Each free function leaves an empty or
        // foreign table alone.
        if (installed) dvmovie_shutdown();
#ifdef DVMOVIE_HAVE_STORE
        dvmovie_store_many_free(&store_many);
        dvmovie_store_plain_free(&store);
#endif
        dvmovie_policy_many_free(&policy_many);
        dvmovie_policy_plain_free(&policy);
#ifdef DVMOVIE_HAVE_HTTP
        dravik_io_http_many_free(&backend_many);
#endif
    }
};

Stack::Stack() = default;
Stack::~Stack() = default;

namespace {

int out_of_memory() {
    std::fprintf(stderr, "dvmovie: out of memory\n");
    return exit_library + DVMOVIE_ENOMEM;
}

}  // namespace

std::optional<int> Stack::open(const BackendOptions &o) {
    parts_.reset(new (std::nothrow) Parts);
    if (!parts_) return out_of_memory();
    Parts &p = *parts_;

    switch (o.kind) {
    case BackendOptions::Kind::stub: p.backend = dravik_io_stub(); break;
    case BackendOptions::Kind::canned: p.backend = dravik_io_fake(o.canned_dir.c_str()); break;
    case BackendOptions::Kind::host: {
#ifdef DVMOVIE_HAVE_HTTP
        dvmovie_http_options http;
        dvmovie_http_options_init(&http);
        if (!o.ca_file.empty()) http.ca_file = o.ca_file.c_str();
        if (o.timeout_ms > 0) http.total_timeout_ms = o.timeout_ms;
        // The table's own retries stay off (retry_max 0): --retry asks the
        // policy, which would otherwise retry what the table retried.
        p.backend_many = dravik_io_http_many(&http);
        if (!p.backend_many.send) {
            std::fprintf(stderr, "dvmovie: the network backend could not be set up\n");
            return exit_client;
        }
        p.many = true;
        dvmovie_set_host(o.host.c_str());
        break;
#else
        return exit_usage;  // refused while the command line was checked
#endif
    }
    }

    if (o.policy()) {
        dvmovie_policy_options po;
        dvmovie_policy_options_init(&po);
        po.rate_per_second = o.rate;
        if (o.burst > 0) po.burst = o.burst;
        po.retry_max = o.retry;
        po.deadline_ms = o.deadline_ms;
        po.breaker_failures = o.breaker;
        if (o.breaker_cooldown_ms > 0) po.breaker_cooldown_ms = o.breaker_cooldown_ms;
        if (p.many) {
            p.policy_many = dvmovie_policy_many(&p.backend_many, &po);
            if (!p.policy_many.send) return out_of_memory();
        } else {
            p.policy = dvmovie_policy_plain(&p.backend, &po);
            if (empty(p.policy)) return out_of_memory();
        }
    }
    const dravik_io &plain = o.policy() ? p.policy : p.backend;
    const dravik_io_many &many = o.policy() ? p.policy_many : p.backend_many;

    if (!o.store.empty()) {
#ifdef DVMOVIE_HAVE_STORE
        dvmovie_store_options so;
        dvmovie_store_options_init(&so);
        so.path = o.store.c_str();
        so.offline = o.offline ? 1 : 0;
        if (o.max_stale_s >= 0) so.max_stale_s = o.max_stale_s;
        if (o.store_ttl_s >= 0)
            so.is_movie_ttl_s = so.basic_ttl_s = so.detail_ttl_s = so.translations_ttl_s =
                o.store_ttl_s;
        char *why = nullptr;
        bool made;
        if (p.many) {
            p.store_many = dvmovie_store_many(&many, &so, &why);
            made = p.store_many.send != nullptr;
        } else {
            p.store = dvmovie_store_plain(&plain, &so, &why);
            made = !empty(p.store);
        }
        if (!made) {
            if (why)
                std::fprintf(stderr, "dvmovie: %s\n", why);
            else
                std::fprintf(stderr, "dvmovie: store: out of memory\n");
            std::free(why);
            return exit_client;
        }
        // The watch over the store, for its marks.
        if (p.many) {
            p.many_watch = ManyWatch{p.store_many, &p.marks};
            p.watched_many = dravik_io_many{sizeof(dravik_io_many), &p.many_watch, watch_send,
                                            watch_many_free};
        } else {
            p.plain_watch = PlainWatch{p.store, &p.marks};
            p.watched = dravik_io{&p.plain_watch, p.store.get ? watch_get : nullptr,
                                  p.store.post ? watch_post : nullptr,
                                  p.store.free ? watch_free : nullptr};
        }
#else
        return exit_usage;  // refused while the command line was checked
#endif
    }

    const bool stored = !o.store.empty();
    if (p.many) {
        dvmovie_set_io_many(stored ? &p.watched_many : &many);
        if (o.parallel > 0) dvmovie_set_parallel(o.parallel);
    } else {
        dvmovie_set_io(stored ? &p.watched : &plain);
    }
    p.installed = true;
    return std::nullopt;
}

std::string Stack::take_notes() {
    if (!parts_) return "";
    Marks &m = parts_->marks;
    std::string notes;
    char line[320];
    if (m.stale == 1) {
        std::snprintf(line, sizeof line,
                      "dvmovie: stale answer, stored %" PRId64 " s ago, %" PRId64
                      " s past its lifetime\n",
                      m.stalest_age, m.stalest);
        notes += line;
    } else if (m.stale > 1) {
        std::snprintf(line, sizeof line,
                      "dvmovie: %" PRIu64 " stale answers, the stalest stored %" PRId64
                      " s ago, %" PRId64 " s past its lifetime\n",
                      m.stale, m.stalest_age, m.stalest);
        notes += line;
    }
    if (m.fault[0] && !m.fault_said) {
        notes += std::string("dvmovie: store: ") + m.fault + ", requests now pass through\n";
        m.fault_said = true;
    }
    m.stale = 0;
    m.stalest = -1;
    m.stalest_age = 0;
    return notes;
}

}  // namespace dvcli
