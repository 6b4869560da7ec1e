// The store layer: its options, the two tables it makes (over a many-request
// table and over a plain one) and the one path every request of either takes.
//
// A send call goes in two passes. The first looks each request up: a fresh
// answer (or, offline, any stored answer) is handed back at once; a stale one
// waits in the request's own answer slot, and the request goes down with the
// conditions that revalidate it. The requests that go down make one send call
// of the inner table. The second pass reads their answers: a 304 renews the
// stored answer, a failure hands back the stale one when it is not too old,
// anything else is copied up (and stored when a fetch would read it).
//
// Everything handed up is the layer's own heap block, so that the library
// gives every block back to the table it came from: what the inner table
// handed over goes back to it at once.
#include "dvmovie_store.h"

#include "dvmovie_store_internal.h"
#include "dvmovie_util_memory.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

namespace {

using namespace dvstore;

// The layer's fixed texts, handed up as error texts when nothing can be
// allocated (or nothing need be); its free knows them.
char out_of_memory_text[] = "store: out of memory";
char offline_text[] = "store: offline, the answer is not stored";

constexpr int64_t default_is_movie_ttl = 86400;
constexpr int64_t default_basic_ttl = 86400;
constexpr int64_t default_detail_ttl = 21600;
constexpr int64_t default_translations_ttl = 21600;
constexpr int64_t default_max_stale = 7 * 86400;
constexpr int32_t default_busy_ms = 5000;
constexpr uint64_t default_max_bytes = uint64_t{64} << 20;

struct layer {
    bool plain = false;
    dravik_io_many many{};
    dravik_io io{};
    int64_t ttl[5] = {};  // by dvstore::kind
    int64_t max_stale = 0;
    bool offline = false;
    int64_t (*clock)(void *) = nullptr;
    void *clock_ctx = nullptr;
    database db;
    // The fault was told in an answer's error text.
    bool told = false;
    // The answer of a plain table's call, kept here rather than on the stack.
    dv_answer plain_answer{};
};

// One request's way through a send call.
struct slot {
    key k;
    row at;
    bool cacheable = false;
    bool have = false;         // the stored answer waits in the request's answer
    bool conditional = false;  // it went down with conditions
    bool met_fault = false;    // its answer was made with the store failed
    int64_t down = -1;         // its place among the requests sent down
    const char *fixed_lines[2] = {};
    const char **lines = nullptr;  // above's lines and ours, when above gave any
    uint64_t line_count = 0;
    char if_none_match[sizeof(dv_header::value) + 16] = "";
    char if_modified_since[sizeof(dv_header::value) + 20] = "";
};

void release(void *p) noexcept {
    if (p != out_of_memory_text && p != offline_text) std::free(p);
}

void store_free(void *, void *p) { release(p); }

int64_t now_of(const layer &l) noexcept {
    return l.clock ? l.clock(l.clock_ctx) : static_cast<int64_t>(std::time(nullptr));
}

void empty_answer(dv_answer &a) noexcept {
    a.rc = DV_ANSWER_UNSET;
    a.status = 0;
    a.body = a.error = nullptr;
    a.body_len = a.header_count = 0;
}

// Lets go of what the layer put in an answer and empties it.
void clear_answer(dv_answer &a) noexcept {
    release(a.body);
    release(a.error);
    empty_answer(a);
}

void fail_answer(dv_answer &a, char *why) noexcept {
    clear_answer(a);
    a.rc = -1;
    a.error = why;
}

char *copy_block(const char *p, uint64_t n) noexcept {
    if (n >= SIZE_MAX) return nullptr;
    char *c = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!c) return nullptr;
    if (n) std::memcpy(c, p, static_cast<size_t>(n));
    c[n] = '\0';
    return c;
}

bool succeeded(const dv_answer &a) noexcept { return a.rc == 0 && a.status >= 200 && a.status <= 299; }

bool is_failure(const dv_answer &a) noexcept {
    return a.rc != 0 || a.status == 429 || (a.status >= 500 && a.status <= 599);
}

// Gives what the inner table handed over back to it, by its rules: a plain
// table takes back only the bodies of requests that succeeded (others go to
// free()) and error texts only when it has a free.
void give_back(const layer &l, dv_answer &d) noexcept {
    if (l.plain) {
        if (d.body) {
            if (l.io.free && succeeded(d))
                l.io.free(l.io.ctx, d.body);
            else
                std::free(d.body);
        }
        if (d.error && l.io.free) l.io.free(l.io.ctx, d.error);
    } else {
        for (char *p : {d.body, d.error}) {
            if (!p) continue;
            if (l.many.free)
                l.many.free(l.many.ctx, p);
            else
                std::free(p);
        }
    }
    d.body = d.error = nullptr;
}

// Copies the inner table's answer up, in the layer's own blocks.
void take(const layer &l, dv_answer &a, dv_answer &d) noexcept {
    clear_answer(a);
    char *body = d.body ? copy_block(d.body, d.body_len) : nullptr;
    char *error = d.error ? copy_block(d.error, std::strlen(d.error)) : nullptr;
    const bool short_of_memory = (d.body && !body) || (d.error && !error);
    a.rc = d.rc;
    a.status = d.status;
    a.body = body;
    a.body_len = body ? d.body_len : 0;
    a.error = error;
    a.header_count = d.header_count < header_slots ? d.header_count : header_slots;
    std::memcpy(a.headers, d.headers, static_cast<size_t>(a.header_count) * sizeof(dv_header));
    give_back(l, d);
    if (short_of_memory) fail_answer(a, out_of_memory_text);
}

bool header_is(const char *line, const char *prefix) noexcept {
    for (; *prefix; ++prefix, ++line) {
        char c = *line;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != *prefix) return false;
    }
    return true;
}

// Requests the store takes part in: the two methods the library sends, and
// not those a layer above already made conditional, whose answer is that
// layer's to read.
bool cacheable(const dv_request &r) noexcept {
    if (!r.method || !r.url) return false;
    if (std::strcmp(r.method, "GET") != 0 && std::strcmp(r.method, "POST") != 0) return false;
    if (r.header_lines)
        for (uint64_t i = 0; i < r.header_line_count; ++i)
            if (r.header_lines[i] && header_is(r.header_lines[i], "if-")) return false;
    return true;
}

// A validator goes into a request header line only when it holds no control
// character that would end or split the line.
bool usable_validator(const dv_header *h) noexcept {
    if (!h) return false;
    const size_t n = value_len(*h);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(h->value[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The conditions that revalidate the stale answer waiting in `a`, after the
// lines a layer above gave. Without room for them the request goes down as it
// came.
void add_conditions(slot &s, const dv_request &r, const dv_answer &a) noexcept {
    const dv_header *etag = find_header(a.headers, a.header_count, "etag");
    const dv_header *modified = find_header(a.headers, a.header_count, "last-modified");
    const bool use_etag = usable_validator(etag), use_modified = usable_validator(modified);
    if (!use_etag && !use_modified) return;
    const uint64_t above = r.header_lines ? r.header_line_count : 0;
    if (above == 0) {
        s.lines = s.fixed_lines;
    } else {
        if (above > SIZE_MAX / sizeof(char *) - 2) return;
        s.lines = static_cast<const char **>(std::malloc((static_cast<size_t>(above) + 2) * sizeof(char *)));
        if (!s.lines) return;
        std::memcpy(s.lines, r.header_lines, static_cast<size_t>(above) * sizeof(char *));
    }
    s.line_count = above;
    if (use_etag) {
        std::snprintf(s.if_none_match, sizeof s.if_none_match, "If-None-Match: %s", etag->value);
        s.lines[s.line_count++] = s.if_none_match;
    }
    if (use_modified) {
        std::snprintf(s.if_modified_since, sizeof s.if_modified_since, "If-Modified-Since: %s",
                      modified->value);
        s.lines[s.line_count++] = s.if_modified_since;
    }
    s.conditional = true;
}

// Seconds since the answer was stored: 0 for a time ahead of the clock, and
// saturated, whatever a clock or a file says.
int64_t age_of(const row &at, int64_t now) noexcept {
    int64_t age = 0;
    if (now <= at.stored_at) return 0;
    return __builtin_sub_overflow(now, at.stored_at, &age) ? INT64_MAX : age;
}

void mark_stale(dv_answer &a, const row &at, int64_t now) noexcept {
    const int64_t age = age_of(at, now);
    add_header(a, "Age", age);
    add_header(a, "Warning", "110 - \"Response is Stale\"");
    add_header(a, "X-Dvmovie-Stale", age > at.lifetime ? age - at.lifetime : 0);
}

// The 304's headers in place of the stored ones of their names, or after
// them while there is room.
void merge_304(dv_answer &a, const dv_answer &d) noexcept {
    const uint64_t n = d.header_count < header_slots ? d.header_count : header_slots;
    for (uint64_t i = 0; i < n; ++i) {
        const dv_header &h = d.headers[i];
        if (!taken_from_304(h)) continue;
        dv_header *into = nullptr;
        for (uint64_t j = 0; j < a.header_count && !into; ++j)
            if (name_len(a.headers[j]) == name_len(h) && name_is(a.headers[j], h.name)) into = &a.headers[j];
        if (!into) {
            if (a.header_count >= kept_headers) continue;
            into = &a.headers[a.header_count++];
        }
        std::snprintf(into->name, sizeof into->name, "%.*s", static_cast<int>(name_len(h)), h.name);
        std::snprintf(into->value, sizeof into->value, "%.*s", static_cast<int>(value_len(h)), h.value);
    }
}

// Sends the requests down: one send call of a many-request table, or one
// request at a time through a plain table's get and post, whose headers come
// through g_dv.
int32_t send_down(const layer &l, const dv_request *r, dv_answer *d, uint64_t m) noexcept {
    for (uint64_t j = 0; j < m; ++j) empty_answer(d[j]);
    if (!l.plain) return l.many.send(l.many.ctx, r, d, m);
    for (uint64_t j = 0; j < m; ++j) {
        const bool post = r[j].method && r[j].method[0] == 'P';
        g_dv.header_count = 0;
        if (post && l.io.post)
            d[j].rc = l.io.post(l.io.ctx, r[j].url, r[j].body, r[j].content_type, &d[j].body,
                                &d[j].status, &d[j].error);
        else if (!post && l.io.get)
            d[j].rc = l.io.get(l.io.ctx, r[j].url, &d[j].body, &d[j].status, &d[j].error);
        else
            continue;
        d[j].body_len = d[j].body ? std::strlen(d[j].body) : 0;
        const int32_t n = g_dv.header_count;
        const uint64_t count = n < 0 ? 0 : n > 32 ? 32 : static_cast<uint64_t>(n);
        for (uint64_t k = 0; k < count; ++k) {
            const dv_header &h = g_dv.headers[k];
            std::snprintf(d[j].headers[k].name, sizeof h.name, "%.*s", static_cast<int>(name_len(h)), h.name);
            std::snprintf(d[j].headers[k].value, sizeof h.value, "%.*s", static_cast<int>(value_len(h)),
                          h.value);
        }
        d[j].header_count = count;
    }
    return 0;
}

int64_t lifetime_for(const layer &l, const dv_request &r) noexcept {
    return l.ttl[static_cast<int>(kind_of(r.url))];
}

// Reads the answer of a request that went down into its slot's answer.
void settle(layer &l, const dv_request &r, dv_answer &a, slot &s, dv_answer &d, int64_t now) noexcept {
    const bool had = s.have;
    if (s.have) {
        if (d.rc == 0 && d.status == 304 && s.conditional) {
            give_back(l, d);
            merge_304(a, d);
            const freshness f = freshness_of(a.headers, a.header_count, now, lifetime_for(l, r));
            if (f.no_store)
                l.db.remove(s.k);
            else
                l.db.renew(s.k, s.at, a, now, f.lifetime);
            add_header(a, "Age", int64_t{0});
            return;
        }
        if (is_failure(d) && l.max_stale > 0) {
            const int64_t age = age_of(s.at, now);
            if (age - s.at.lifetime <= l.max_stale) {
                give_back(l, d);
                mark_stale(a, s.at, now);
                l.db.touch(s.at.id, now);
                return;
            }
        }
    }
    take(l, a, d);
    if (!s.cacheable || !succeeded(a) || !a.body || !l.db.usable()) return;
    const freshness f = freshness_of(a.headers, a.header_count, now, lifetime_for(l, r));
    if (!f.no_store)
        l.db.put(s.k, a, now, f.lifetime);
    else if (had)
        l.db.remove(s.k);
}

// Says in the first answer made since the file failed that it did.
void tell_fault(layer &l, dv_answer &a) noexcept {
    const char *fault = l.db.fault();
    const char *after = a.rc == 0                ? nullptr
                        : a.error                ? a.error
                        : a.rc == DV_ANSWER_UNSET ? "the backend gave no answer"
                                                 : "unknown";
    const char *fmt = after ? "store: %s, requests now pass through; %s"
                            : "store: %s, requests now pass through%s";
    const int n = std::snprintf(nullptr, 0, fmt, fault, after ? after : "");
    if (n < 0) return;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) return;
    std::snprintf(text, static_cast<size_t>(n) + 1, fmt, fault, after ? after : "");
    release(a.error);
    a.error = text;
    l.told = true;
}

int32_t serve(layer &l, const dv_request *req, dv_answer *ans, uint64_t n) noexcept {
    for (uint64_t i = 0; i < n; ++i) empty_answer(ans[i]);
    if (n == 0) return 0;
    const int64_t now = now_of(l);
    const size_t each = sizeof(slot) + sizeof(dv_request) + sizeof(dv_answer);
    void *block = n <= SIZE_MAX / each ? std::calloc(static_cast<size_t>(n), each) : nullptr;
    if (!block) {
        for (uint64_t i = 0; i < n; ++i) fail_answer(ans[i], out_of_memory_text);
        return 0;
    }
    // Each part is an array of 8-byte-aligned members, so each starts aligned.
    static_assert(sizeof(slot) % alignof(dv_answer) == 0 && sizeof(dv_request) % alignof(dv_answer) == 0,
                  "the parts of the call's block stay aligned");
    auto *slots = static_cast<slot *>(block);
    auto *down = reinterpret_cast<dv_request *>(slots + n);
    auto *down_answers = reinterpret_cast<dv_answer *>(down + n);
    for (uint64_t i = 0; i < n; ++i) new (&slots[i]) slot();

    uint64_t m = 0;
    for (uint64_t i = 0; i < n; ++i) {
        slot &s = slots[i];
        dv_answer &a = ans[i];
        if (l.db.usable() && cacheable(req[i])) {
            s.cacheable = true;
            s.k = key_of(req[i]);
            if (l.db.find(s.k, a, s.at) == outcome::ok) {
                s.have = true;
                if (age_of(s.at, now) < s.at.lifetime || l.offline) {
                    if (age_of(s.at, now) < s.at.lifetime)
                        add_header(a, "Age", age_of(s.at, now));
                    else
                        mark_stale(a, s.at, now);
                    l.db.touch(s.at.id, now);
                    s.met_fault = !l.db.usable();
                    continue;
                }
                if (!l.plain) add_conditions(s, req[i], a);
            }
        }
        s.met_fault = !l.db.usable();
        if (l.offline) {
            fail_answer(a, offline_text);
            continue;
        }
        down[m] = req[i];
        if (s.conditional) {
            down[m].header_lines = s.lines;
            down[m].header_line_count = s.line_count;
        }
        s.down = static_cast<int64_t>(m++);
    }

    const int32_t rc = m ? send_down(l, down, down_answers, m) : 0;
    for (uint64_t i = 0; i < n; ++i) {
        slot &s = slots[i];
        if (s.down < 0) continue;
        settle(l, req[i], ans[i], s, down_answers[s.down], now);
        s.met_fault = s.met_fault || !l.db.usable();
    }

    for (uint64_t i = 0; i < n; ++i) {
        slot &s = slots[i];
        if (s.met_fault) {
            if (!l.told) tell_fault(l, ans[i]);
            add_header(ans[i], "X-Dvmovie-Store-Error", l.db.fault());
        }
        if (s.lines != s.fixed_lines) std::free(s.lines);
        s.~slot();
    }
    std::free(block);
    return rc;
}

int32_t many_send(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t count) {
    if (!ctx || (count && (!requests || !answers))) return -1;
    return serve(*static_cast<layer *>(ctx), requests, answers, count);
}

// One request of a plain table: its answer's headers go into g_dv, as a
// plain backend writes them.
int32_t plain_call(layer &l, const dv_request &r, char **body_out, int64_t *status_out,
                   char **error_out) noexcept {
    dv_answer &a = l.plain_answer;
    serve(l, &r, &a, 1);
    const uint64_t count = a.header_count < header_slots ? a.header_count : header_slots;
    std::memcpy(g_dv.headers, a.headers, static_cast<size_t>(count) * sizeof(dv_header));
    g_dv.header_count = static_cast<int32_t>(count);
    if (status_out) *status_out = a.status;
    if (body_out)
        *body_out = a.body;
    else
        release(a.body);
    if (error_out)
        *error_out = a.error;
    else
        release(a.error);
    const int32_t rc = a.rc == DV_ANSWER_UNSET ? -1 : a.rc;
    a.body = a.error = nullptr;
    return rc;
}

int32_t plain_get(void *ctx, const char *url, char **body_out, int64_t *status_out, char **error_out) {
    dv_request r{};
    r.method = "GET";
    r.url = url;
    return plain_call(*static_cast<layer *>(ctx), r, body_out, status_out, error_out);
}

int32_t plain_post(void *ctx, const char *url, const char *body, const char *content_type,
                   char **body_out, int64_t *status_out, char **error_out) {
    dv_request r{};
    r.method = "POST";
    r.url = url;
    r.body = body;
    r.body_len = body ? std::strlen(body) : 0;
    r.content_type = content_type;
    return plain_call(*static_cast<layer *>(ctx), r, body_out, status_out, error_out);
}

void set_error(char **error_out, const char *text) noexcept {
    if (!error_out) return;
    *error_out = copy_block(text, std::strlen(text));
}

// A new layer from the options, its file open; null with *error_out set.
layer *make_layer(const dvmovie_store_options *given, char **error_out) noexcept {
    if (!given) {
        set_error(error_out, "store: no options");
        return nullptr;
    }
    if (given->struct_size == 0) {
        set_error(error_out, "store: options not initialised (dvmovie_store_options_init)");
        return nullptr;
    }
    dvmovie_store_options defaults;
    dvmovie_store_options_init(&defaults);
    const dvmovie_store_options o = dvm::read_versioned(*given, defaults);
    if (given->struct_size < offsetof(dvmovie_store_options, path) + sizeof o.path || !o.path ||
        !o.path[0]) {
        set_error(error_out, "store: no database path");
        return nullptr;
    }
    layer *l = new (std::nothrow) layer();
    if (!l) {
        set_error(error_out, out_of_memory_text);
        return nullptr;
    }
    const auto pick = [](int64_t v, int64_t fallback) { return v < 0 ? fallback : v; };
    l->ttl[static_cast<int>(kind::is_movie)] = pick(o.is_movie_ttl_s, default_is_movie_ttl);
    l->ttl[static_cast<int>(kind::basic)] = pick(o.basic_ttl_s, default_basic_ttl);
    l->ttl[static_cast<int>(kind::detail)] = pick(o.detail_ttl_s, default_detail_ttl);
    l->ttl[static_cast<int>(kind::translations)] = pick(o.translations_ttl_s, default_translations_ttl);
    l->ttl[static_cast<int>(kind::other)] = 0;
    l->max_stale = pick(o.max_stale_s, default_max_stale);
    l->offline = o.offline != 0;
    l->clock = o.clock;
    l->clock_ctx = o.clock_ctx;
    const int32_t busy = o.busy_timeout_ms < 0 ? default_busy_ms : o.busy_timeout_ms;
    char *why = nullptr;
    if (!l->db.open(o.path, busy, o.max_bytes ? o.max_bytes : default_max_bytes, &why)) {
        if (error_out)
            *error_out = why;
        else
            std::free(why);
        delete l;
        return nullptr;
    }
    return l;
}

}  // namespace

extern "C" {

DVMOVIE_STORE_API void dvmovie_store_options_init(dvmovie_store_options *opts) {
    if (!opts) return;
    *opts = dvmovie_store_options{};
    opts->struct_size = sizeof *opts;
    opts->max_bytes = default_max_bytes;
    opts->is_movie_ttl_s = default_is_movie_ttl;
    opts->basic_ttl_s = default_basic_ttl;
    opts->detail_ttl_s = default_detail_ttl;
    opts->translations_ttl_s = default_translations_ttl;
    opts->max_stale_s = default_max_stale;
    opts->busy_timeout_ms = default_busy_ms;
}

DVMOVIE_STORE_API dravik_io_many dvmovie_store_many(const dravik_io_many *inner,
                                                    const dvmovie_store_options *opts,
                                                    char **error_out) {
    if (error_out) *error_out = nullptr;
    if (!inner) {
        set_error(error_out, "store: no inner table");
        return dravik_io_many{};
    }
    const dravik_io_many copy = dvm::read_versioned(*inner, dravik_io_many{});
    if (!copy.send && !(opts && opts->struct_size > offsetof(dvmovie_store_options, offline) &&
                        opts->offline)) {
        set_error(error_out, "store: the inner table has no send");
        return dravik_io_many{};
    }
    layer *l = make_layer(opts, error_out);
    if (!l) return dravik_io_many{};
    l->many = copy;
    dravik_io_many io{};
    io.struct_size = sizeof io;
    io.ctx = l;
    io.send = many_send;
    io.free = store_free;
    return io;
}

DVMOVIE_STORE_API void dvmovie_store_many_free(dravik_io_many *io) {
    if (!io || !io->ctx || io->struct_size < offsetof(dravik_io_many, free) ||
        io->send != many_send)
        return;
    delete static_cast<layer *>(io->ctx);
    *io = dravik_io_many{};
}

DVMOVIE_STORE_API dravik_io dvmovie_store_plain(const dravik_io *inner,
                                                const dvmovie_store_options *opts,
                                                char **error_out) {
    if (error_out) *error_out = nullptr;
    if (!inner) {
        set_error(error_out, "store: no inner table");
        return dravik_io{};
    }
    layer *l = make_layer(opts, error_out);
    if (!l) return dravik_io{};
    l->plain = true;
    l->io = *inner;
    dravik_io io{};
    io.ctx = l;
    io.get = inner->get || l->offline ? plain_get : nullptr;
    io.post = inner->post || l->offline ? plain_post : nullptr;
    io.free = store_free;
    return io;
}

DVMOVIE_STORE_API void dvmovie_store_plain_free(dravik_io *io) {
    if (!io || !io->ctx || io->free != store_free || !static_cast<layer *>(io->ctx)->plain) return;
    if (g_dv.io_installed && g_dv.io.ctx == io->ctx) dvmovie_set_io(nullptr);
    delete static_cast<layer *>(io->ctx);
    *io = dravik_io{};
}

}  // extern "C"
