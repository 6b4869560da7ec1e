// A Java Backend as a library table (a plain one, or a many-request one when
// it overrides Backend.send), and the switching between backends.
//
// The table's ctx is a java_backend holding a global reference to the Java
// object. Each request calls BackendBridge.get or .post, which runs the
// backend and hands back an Answer already flattened into bytes; what is left
// here is copying: the status into its slot, the body into a NUL-terminated
// malloc block, the headers into g_dv's table. Whatever goes wrong becomes a
// transport failure with a text, and no Java exception is left pending when
// the callback returns to the library: the bridge keeps what the backend
// threw for the facade, which rethrows it once the fetch has returned.
//
// Whatever the binding installs, the library holds one table of the glue in
// front of it that counts the requests, so that a call can tell whether it
// made one (and so whether the header table is its own).
//
// Over the backend the binding may stack layers (the request policy, the
// answer store), each a table over the one below it, of the same kind. They
// are built from the backend up; the front table passes to the outermost;
// they are released outer-first, the backend last, once the library no longer
// reaches them: after another stack took their place, or at shutdown.
#include "dvmovie_jni_backend.h"

#include "dvmovie_jni_refs.h"

#include "dvmovie.h"
#include "dvmovie_policy.h"
#ifdef DVMOVIE_JNI_HAVE_HTTP
#include "dvmovie_http.h"
#endif
#ifdef DVMOVIE_JNI_HAVE_STORE
#include "dvmovie_store.h"
#endif

#include <cstring>
#include <new>

namespace dvj {
namespace {

struct java_backend {
    jobject backend;  // a global reference
    bool many;        // it overrides Backend.send: installed as a many-request table
};

// A LayerClock of the Java side in place of the system's clock, for a layer.
struct java_clock {
    jobject clock;  // a global reference
    jmethodID millis, sleep, epoch_seconds;
};

// One table the glue made or holds, of either kind.
struct table {
    bool many = false;
    dravik_io io{};
    dravik_io_many many_io{};
};

struct layer {
    int32_t kind = 0;  // layer_policy or layer_store
    table t;
    java_clock *clock = nullptr;  // released after the table
};

// What the binding installed: the backend at the bottom (a Java backend and
// libcurl's table are the glue's to release; the canned and stub tables hold
// nothing) and the layers over it, innermost first.
struct stack {
    bool any = false;  // false: no backend
    java_backend *java = nullptr;
    dravik_io_many curl{};
    bool canned = false;
    table bottom;
    layer layers[max_layers];
    size_t count = 0;
    // The outermost table, which the front table passes to.
    const table &top() const noexcept { return count ? layers[count - 1].t : bottom; }
};
stack installed;

// The table in front of the installed one, of either kind.
struct counted {
    dravik_io inner{};
    dravik_io_many many_inner{};
    bool many = false;
    uint64_t requests = 0;
};
counted front;

int32_t counted_get(void *ctx, const char *url, char **body_out, int64_t *status_out,
                    char **error_out) {
    auto *c = static_cast<counted *>(ctx);
    ++c->requests;
    return c->inner.get(c->inner.ctx, url, body_out, status_out, error_out);
}

int32_t counted_post(void *ctx, const char *url, const char *body, const char *content_type,
                     char **body_out, int64_t *status_out, char **error_out) {
    auto *c = static_cast<counted *>(ctx);
    ++c->requests;
    return c->inner.post(c->inner.ctx, url, body, content_type, body_out, status_out,
                         error_out);
}

int32_t counted_send(void *ctx, const dv_request *requests, dv_answer *answers,
                     uint64_t count) {
    auto *c = static_cast<counted *>(ctx);
    c->requests += count;
    return c->many_inner.send(c->many_inner.ctx, requests, answers, count);
}

void counted_free(void *ctx, void *p) {
    auto *c = static_cast<counted *>(ctx);
    void (*release)(void *, void *) = c->many ? c->many_inner.free : c->inner.free;
    void *inner_ctx = c->many ? c->many_inner.ctx : c->inner.ctx;
    if (release)
        release(inner_ctx, p);
    else
        std::free(p);
}

// The front holds no table; its count of requests goes on.
void forget_inner() noexcept {
    front.inner = dravik_io{};
    front.many_inner = dravik_io_many{};
    front.many = false;
}

// The library holds the front table: the plain one, or the many one (which
// the binding alone installs, so that it is ours when g_dv holds none).
bool front_installed() noexcept {
    return (g_dv.io_installed && g_dv.io.ctx == &front) || (!g_dv.io_installed && front.many);
}

constexpr int32_t transport_failure = -1;
constexpr jint request_frame = 16;

int32_t fail(char **error_out, const char *message) noexcept {
    if (error_out) *error_out = dv_strdup(message);
    return transport_failure;
}

// A transport failure whose error text is the Java text `text` (none: the
// fallback, as when it cannot be copied).
int32_t fail_with(JNIEnv *env, jbyteArray text, char **error_out,
                  const char *fallback) noexcept {
    char *copy = text ? copy_bytes(env, text) : nullptr;
    if (!copy) return fail(error_out, fallback);
    if (error_out)
        *error_out = copy;
    else
        std::free(copy);
    return transport_failure;
}

// At most size - 1 bytes of a byte[] into a fixed slot, NUL-terminated.
void copy_cut(JNIEnv *env, jbyteArray bytes, char *slot, size_t size) noexcept {
    jsize n = bytes ? env->GetArrayLength(bytes) : 0;
    if (static_cast<size_t>(n) > size - 1) n = static_cast<jsize>(size - 1);
    if (n > 0) env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(slot));
    slot[n] = '\0';
}

constexpr size_t header_slots = sizeof g_dv.headers / sizeof g_dv.headers[0];

// The headers of an Answer into slots of a header table (g_dv's, or an
// answer's), cut to fit; gives how many.
uint64_t copy_headers(JNIEnv *env, jobject answer, dv_header *slots) noexcept {
    auto names = static_cast<jobjectArray>(env->GetObjectField(answer, R.answer_names));
    auto values = static_cast<jobjectArray>(env->GetObjectField(answer, R.answer_values));
    jsize n = 0;
    if (names && values) {
        n = env->GetArrayLength(names);
        const jsize nv = env->GetArrayLength(values);
        if (nv < n) n = nv;
        if (static_cast<size_t>(n) > header_slots) n = static_cast<jsize>(header_slots);
        for (jsize k = 0; k < n; ++k) {
            auto name = static_cast<jbyteArray>(env->GetObjectArrayElement(names, k));
            auto value = static_cast<jbyteArray>(env->GetObjectArrayElement(values, k));
            dv_header &slot = slots[k];
            copy_cut(env, name, slot.name, sizeof slot.name);
            copy_cut(env, value, slot.value, sizeof slot.value);
            env->DeleteLocalRef(name);
            env->DeleteLocalRef(value);
        }
    }
    env->DeleteLocalRef(names);
    env->DeleteLocalRef(values);
    return static_cast<uint64_t>(n);
}

// An exception that got past the bridge (it catches what the backend throws,
// so this is the bridge itself running out of memory or stack): cleared and
// kept for the facade unless the bridge kept one already, and its
// description, if that can still be had, is the error text.
int32_t escaped(JNIEnv *env, char **error_out) noexcept {
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    jobject kept = env->GetStaticObjectField(R.bridge, R.bridge_failure);
    if (!kept && t) env->SetStaticObjectField(R.bridge, R.bridge_failure, t);
    env->DeleteLocalRef(kept);
    auto text = static_cast<jbyteArray>(
        env->CallStaticObjectMethod(R.bridge, R.bridge_describe, t));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        text = nullptr;
    }
    return fail_with(env, text, error_out, "a Java exception escaped the backend bridge");
}

// An Answer of the bridge into the slots a request fills: gives the number
// of headers written into `headers`, or `failed` for a transport failure
// (its error text in *error_out).
constexpr uint64_t failed = UINT64_MAX;

uint64_t fill(JNIEnv *env, jobject answer, char **body_out, int64_t *status_out,
              char **error_out, dv_header *headers) noexcept {
    if (auto error = static_cast<jbyteArray>(env->GetObjectField(answer, R.answer_error))) {
        fail_with(env, error, error_out, "out of memory for the Java backend's error text");
        env->DeleteLocalRef(error);
        return failed;
    }
    if (auto j_answer_body = static_cast<jbyteArray>(env->GetObjectField(answer, R.answer_body))) {
        char *copy = copy_bytes(env, j_answer_body);
        env->DeleteLocalRef(j_answer_body);
        if (!copy) {
            fail(error_out, "out of memory for the response body");
            return failed;
        }
        *body_out = copy;
    }
    *status_out = env->GetIntField(answer, R.answer_status);
    return copy_headers(env, answer, headers);
}

// The request inside its local frame.
int32_t call(JNIEnv *env, const java_backend &b, bool post, const char *url, const char *body,
             const char *content_type, char **body_out, int64_t *status_out,
             char **error_out) noexcept {
    jbyteArray j_url = to_bytes(env, url);
    if (env->ExceptionCheck()) return escaped(env, error_out);
    jobject answer;
    if (post) {
        jbyteArray j_body = to_bytes(env, body);
        if (env->ExceptionCheck()) return escaped(env, error_out);
        jbyteArray j_type = to_bytes(env, content_type);
        if (env->ExceptionCheck()) return escaped(env, error_out);
        answer = env->CallStaticObjectMethod(R.bridge, R.bridge_post, b.backend, j_url, j_body,
                                             j_type);
    } else {
        answer = env->CallStaticObjectMethod(R.bridge, R.bridge_get, b.backend, j_url);
    }
    if (env->ExceptionCheck()) return escaped(env, error_out);
    if (!answer) return fail(error_out, "the backend bridge gave no answer");

    const uint64_t n = fill(env, answer, body_out, status_out, error_out, g_dv.headers);
    if (n == failed) return transport_failure;
    // Like a backend of C, the table is written only when there are headers.
    if (n) g_dv.header_count = static_cast<int32_t>(n);
    return 0;
}

int32_t request(void *ctx, bool post, const char *url, const char *body,
                const char *content_type, char **body_out, int64_t *status_out,
                char **error_out) noexcept {
    const auto *b = static_cast<const java_backend *>(ctx);
    JNIEnv *env = nullptr;
    if (!b || R.vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK)
        return fail(error_out, "the Java backend was called on a thread the JVM does not know");
    if (env->PushLocalFrame(request_frame) != 0) {
        env->ExceptionClear();
        return fail(error_out, "out of memory for the Java backend's call");
    }
    const int32_t rc =
        call(env, *b, post, url, body, content_type, body_out, status_out, error_out);
    env->PopLocalFrame(nullptr);
    return rc;
}

int32_t java_get(void *ctx, const char *url, char **body_out, int64_t *status_out,
                 char **error_out) {
    return request(ctx, false, url, nullptr, nullptr, body_out, status_out, error_out);
}

int32_t java_post(void *ctx, const char *url, const char *body, const char *content_type,
                  char **body_out, int64_t *status_out, char **error_out) {
    return request(ctx, true, url, body, content_type, body_out, status_out, error_out);
}

// Bodies and error texts come from malloc.
void java_free(void *, void *p) { std::free(p); }

// The requests of one send call as the bridge takes them: byte[] URLs,
// byte[] bodies (null for a GET), byte[][] extra header lines.
bool to_java_requests(JNIEnv *env, const dv_request *requests, uint64_t n, jobjectArray &urls,
                      jobjectArray &bodies, jobjectArray &lines) noexcept {
    const auto count = static_cast<jsize>(n);
    urls = env->NewObjectArray(count, R.byte_array, nullptr);
    bodies = urls ? env->NewObjectArray(count, R.byte_array, nullptr) : nullptr;
    lines = bodies ? env->NewObjectArray(count, R.byte_arrays, nullptr) : nullptr;
    if (!lines) return false;
    for (jsize i = 0; i < count; ++i) {
        const dv_request &r = requests[i];
        jbyteArray url = to_bytes(env, r.url);
        if (!url) return false;
        env->SetObjectArrayElement(urls, i, url);
        env->DeleteLocalRef(url);
        if (r.method && r.method[0] == 'P') {
            jbyteArray body =
                to_bytes(env, r.body ? r.body : "", r.body ? static_cast<size_t>(r.body_len) : 0);
            if (!body) return false;
            env->SetObjectArrayElement(bodies, i, body);
            env->DeleteLocalRef(body);
        }
        if (r.header_line_count > 0 && r.header_lines) {
            const jsize m = java_length(r.header_line_count);
            if (m < 0) return false;
            jobjectArray l = env->NewObjectArray(m, R.byte_array, nullptr);
            if (!l) return false;
            for (jsize k = 0; k < m; ++k) {
                jbyteArray line = to_bytes(env, r.header_lines[k]);
                if (env->ExceptionCheck()) return false;
                env->SetObjectArrayElement(l, k, line);
                env->DeleteLocalRef(line);
            }
            env->SetObjectArrayElement(lines, i, l);
            env->DeleteLocalRef(l);
        }
    }
    return true;
}

// Several requests through Backend.send: each answer filled from its Answer.
// A failure of the bridge itself fails the answers it left, with its text.
int32_t java_send(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t n) {
    const auto *b = static_cast<const java_backend *>(ctx);
    JNIEnv *env = nullptr;
    if (!b || R.vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK)
        return transport_failure;
    if (n > static_cast<uint64_t>(INT32_MAX / 8) || env->PushLocalFrame(request_frame) != 0) {
        env->ExceptionClear();
        return transport_failure;
    }
    jobjectArray urls = nullptr, bodies = nullptr, lines = nullptr;
    jobjectArray got = nullptr;
    if (to_java_requests(env, requests, n, urls, bodies, lines)) {
        got = static_cast<jobjectArray>(env->CallStaticObjectMethod(
            R.bridge, R.bridge_send, b->backend, urls, bodies, lines));
    }
    int32_t rc = 0;
    if (env->ExceptionCheck() || !got) {
        char *error = nullptr;
        if (env->ExceptionCheck())
            escaped(env, &error);
        else
            fail(&error, "the backend bridge gave no answers");
        // Each answer left gets a copy of the text, or none.
        for (uint64_t i = 0; i < n; ++i) {
            if (answers[i].rc != DV_ANSWER_UNSET) continue;
            answers[i].rc = transport_failure;
            answers[i].error = error ? dv_strdup(error) : nullptr;
        }
        std::free(error);
        rc = transport_failure;
    } else {
        const jsize m = env->GetArrayLength(got);
        for (jsize i = 0; i < m && static_cast<uint64_t>(i) < n; ++i) {
            jobject a = env->GetObjectArrayElement(got, i);
            dv_answer &out = answers[i];
            if (!a) continue;
            const uint64_t h = fill(env, a, &out.body, &out.status, &out.error, out.headers);
            if (h == failed) {
                out.rc = transport_failure;
            } else {
                out.rc = 0;
                out.header_count = h;
                out.body_len = out.body ? std::strlen(out.body) : 0;
            }
            env->DeleteLocalRef(a);
        }
    }
    env->PopLocalFrame(nullptr);
    return rc;
}

// MARK: clocks

JNIEnv *this_thread() noexcept {
    JNIEnv *env = nullptr;
    return R.vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK ? env
                                                                                     : nullptr;
}

// What a clock threw is dropped: the layer reads 0, or does not wait.
bool dropped(JNIEnv *env) noexcept {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

int64_t clock_millis(void *ctx) {
    const auto *c = static_cast<const java_clock *>(ctx);
    JNIEnv *env = this_thread();
    if (!env) return 0;
    const jlong t = env->CallLongMethod(c->clock, c->millis);
    return dropped(env) ? 0 : t;
}

void clock_sleep(void *ctx, int64_t ms) {
    const auto *c = static_cast<const java_clock *>(ctx);
    JNIEnv *env = this_thread();
    if (!env) return;
    env->CallVoidMethod(c->clock, c->sleep, static_cast<jlong>(ms));
    dropped(env);
}

int64_t clock_epoch_seconds(void *ctx) {
    const auto *c = static_cast<const java_clock *>(ctx);
    JNIEnv *env = this_thread();
    if (!env) return 0;
    const jlong t = env->CallLongMethod(c->clock, c->epoch_seconds);
    return dropped(env) ? 0 : t;
}

// nullptr with an exception pending.
java_clock *make_clock(JNIEnv *env, jobject clock) noexcept {
    jclass type = env->GetObjectClass(clock);
    if (!type) return nullptr;
    java_clock c{};
    c.millis = env->GetMethodID(type, "millis", "()J");
    c.sleep = c.millis ? env->GetMethodID(type, "sleep", "(J)V") : nullptr;
    c.epoch_seconds = c.sleep ? env->GetMethodID(type, "epochSeconds", "()J") : nullptr;
    env->DeleteLocalRef(type);
    if (!c.epoch_seconds) return nullptr;
    if (!(c.clock = env->NewGlobalRef(clock))) {
        throw_oom(env, "the clock's global reference");
        return nullptr;
    }
    auto *made = new (std::nothrow) java_clock(c);
    if (!made) {
        env->DeleteGlobalRef(c.clock);
        throw_oom(env, "the clock");
    }
    return made;
}

void release_clock(JNIEnv *env, java_clock *c) noexcept {
    if (!c) return;
    env->DeleteGlobalRef(c->clock);
    delete c;
}

// MARK: stacks

void release_layer(JNIEnv *env, layer &l) noexcept {
    if (l.kind == layer_policy) {
        if (l.t.many)
            dvmovie_policy_many_free(&l.t.many_io);
        else
            dvmovie_policy_plain_free(&l.t.io);
    } else if (l.kind == layer_store) {
#ifdef DVMOVIE_JNI_HAVE_STORE
        if (l.t.many)
            dvmovie_store_many_free(&l.t.many_io);
        else
            dvmovie_store_plain_free(&l.t.io);
#endif
    }
    release_clock(env, l.clock);
    l = layer{};
}

// Releases what a stack holds, outer layers first, the backend last. The
// library no longer reaches any of it: the front table was given another
// table first, or taken out.
void release(JNIEnv *env, stack &s) noexcept {
    while (s.count > 0) release_layer(env, s.layers[--s.count]);
    if (s.java) {
        env->DeleteGlobalRef(s.java->backend);
        delete s.java;
    }
#ifdef DVMOVIE_JNI_HAVE_HTTP
    dravik_io_http_many_free(&s.curl);
#endif
    s = stack{};
}

// The front table over `top`, or no backend at all.
void set_front(const table *top) noexcept {
    if (top && top->many) {
        front.many_inner = top->many_io;
        front.many = true;
        dravik_io_many t{};
        t.struct_size = sizeof t;
        t.ctx = &front;
        t.send = counted_send;
        t.free = counted_free;
        dvmovie_set_io_many(&t);
        front.inner = dravik_io{};
    } else if (top) {
        front.inner = top->io;
        front.many = false;
        const dravik_io t{&front, counted_get, counted_post, counted_free};
        dvmovie_set_io(&t);
        front.many_inner = dravik_io_many{};
    } else {
        dvmovie_set_io(nullptr);
        forget_inner();
    }
}

// The new stack goes in before the old one is released, so the library never
// holds a table whose context is gone.
void replace(JNIEnv *env, stack &s) noexcept {
    set_front(s.any ? &s.top() : nullptr);
    stack old = installed;
    installed = s;
    s = stack{};
    release(env, old);
}

int32_t to_i32(int64_t v) noexcept {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

constexpr char no_curl[] = "the libcurl backend could not be set up";

// The bottom of a stack. false with an exception pending or `why` set.
bool build_base(JNIEnv *env, const stack_plan &plan, stack &s, reason &why) noexcept {
    switch (plan.base) {
    case base_java: {
        const bool many =
            env->CallStaticBooleanMethod(R.bridge, R.bridge_sends_many, plan.backend);
        if (env->ExceptionCheck()) return false;
        jobject global = env->NewGlobalRef(plan.backend);
        if (!global) {
            throw_oom(env, "the backend's global reference");
            return false;
        }
        s.java = new (std::nothrow) java_backend{global, many};
        if (!s.java) {
            env->DeleteGlobalRef(global);
            throw_oom(env, "the backend");
            return false;
        }
        s.bottom.many = many;
        if (many) {
            s.bottom.many_io.struct_size = sizeof s.bottom.many_io;
            s.bottom.many_io.ctx = s.java;
            s.bottom.many_io.send = java_send;
            s.bottom.many_io.free = java_free;
        } else {
            s.bottom.io = dravik_io{s.java, java_get, java_post, java_free};
        }
        break;
    }
    case base_canned:
        s.bottom.io = dravik_io_fake(plan.dir);
        s.canned = true;
        break;
    case base_stub:
        s.bottom.io = dravik_io_stub();
        break;
    case base_curl: {
#ifdef DVMOVIE_JNI_HAVE_HTTP
        const curl_settings &c = *plan.curl;
        dvmovie_http_options o;
        dvmovie_http_options_init(&o);
        o.connect_timeout_ms = c.connect_timeout_ms;
        o.total_timeout_ms = c.total_timeout_ms;
        o.ca_file = c.ca_file;
        o.ca_path = c.ca_path;
        o.user_agent = c.user_agent;
        o.max_body_bytes = c.max_body_bytes;
        o.retry_max = c.retry_max;
        o.retry_base_ms = c.retry_base_ms;
        o.retry_max_wait_ms = c.retry_max_wait_ms;
        // The many-request table: a batch fetch's batches in flight together.
        s.curl = dravik_io_http_many(&o);
        if (!s.curl.send) {
            why.fixed = no_curl;
            return false;
        }
        s.bottom.many = true;
        s.bottom.many_io = s.curl;
        break;
#else
        why.fixed = no_curl;
        return false;
#endif
    }
    default:
        return true;  // no backend
    }
    s.any = true;
    return true;
}

// A request policy over the top of `s`. false with an exception pending.
bool build_policy(JNIEnv *env, const layer_plan &l, java_clock *clock, table &t,
                  const table &inner) noexcept {
    dvmovie_policy_options o;
    dvmovie_policy_options_init(&o);
    const int64_t *v = l.numbers;
    static_assert(sizeof o.rate_per_second == sizeof v[0], "the rate crosses as its bits");
    std::memcpy(&o.rate_per_second, &v[0], sizeof o.rate_per_second);
    o.burst = to_i32(v[1]);
    o.retry_max = to_i32(v[2]);
    o.retry_base_ms = to_i32(v[3]);
    o.retry_max_wait_ms = to_i32(v[4]);
    o.deadline_ms = to_i32(v[5]);
    o.breaker_failures = to_i32(v[6]);
    o.breaker_cooldown_ms = to_i32(v[7]);
    if (clock) {
        o.clock_ctx = clock;
        o.clock_ms = clock_millis;
        o.sleep_ms = clock_sleep;
        o.epoch_seconds = clock_epoch_seconds;
    }
    t.many = inner.many;
    if (t.many)
        t.many_io = dvmovie_policy_many(&inner.many_io, &o);
    else
        t.io = dvmovie_policy_plain(&inner.io, &o);
    // The options are valid and the inner table has a way to send: an empty
    // table is memory running out.
    if ((t.many ? t.many_io.ctx : t.io.ctx) == nullptr) {
        throw_oom(env, "the request policy");
        return false;
    }
    return true;
}

// An answer store over the top of `s`. false with an exception pending or
// `why` set.
bool build_store(JNIEnv *env, const layer_plan &l, java_clock *clock, table &t,
                 const table &inner, reason &why) noexcept {
#ifdef DVMOVIE_JNI_HAVE_STORE
    dvmovie_store_options o;
    dvmovie_store_options_init(&o);
    const int64_t *v = l.numbers;
    o.path = l.path;
    o.max_bytes = v[0] > 0 ? static_cast<uint64_t>(v[0]) : 0;
    o.is_movie_ttl_s = v[1];
    o.basic_ttl_s = v[2];
    o.detail_ttl_s = v[3];
    o.translations_ttl_s = v[4];
    o.max_stale_s = v[5];
    o.offline = v[6] ? 1 : 0;
    o.busy_timeout_ms = to_i32(v[7]);
    if (clock) {
        o.clock = clock_epoch_seconds;
        o.clock_ctx = clock;
    }
    char *error = nullptr;
    t.many = inner.many;
    if (t.many)
        t.many_io = dvmovie_store_many(&inner.many_io, &o, &error);
    else
        t.io = dvmovie_store_plain(&inner.io, &o, &error);
    if ((t.many ? t.many_io.ctx : t.io.ctx) != nullptr) return true;
    if (error) {
        why.heap.reset(error);
    } else {
        throw_oom(env, "the answer store");
    }
    return false;
#else
    (void)env;
    (void)l;
    (void)clock;
    (void)t;
    (void)inner;
    why.fixed = "this build has no answer store (libdvmovie_store was not built)";
    return false;
#endif
}

bool build_layer(JNIEnv *env, const layer_plan &l, stack &s, reason &why) noexcept {
    if (s.count == max_layers || !s.any) {
        why.fixed = s.any ? "too many layers" : "layers need a backend";
        return false;
    }
    java_clock *clock = nullptr;
    if (l.clock && !(clock = make_clock(env, l.clock))) return false;
    layer &made = s.layers[s.count];
    const table &inner = s.top();
    bool ok = false;
    if (l.kind == layer_policy)
        ok = build_policy(env, l, clock, made.t, inner);
    else if (l.kind == layer_store)
        ok = build_store(env, l, clock, made.t, inner, why);
    else
        why.fixed = "an unknown layer";
    if (!ok) {
        made = layer{};
        release_clock(env, clock);
        return false;
    }
    made.kind = l.kind;
    made.clock = clock;
    ++s.count;
    return true;
}

// What the canned tables read: one process-wide directory, which a new
// canned table redirects (dravik_io_fake). Kept while a stack is built, to be
// put back when it is not installed after all.
struct canned_dir {
    char saved[512] = "";
    bool held = false;

    void keep() noexcept {
        if (!installed.canned) return;
        const char *dir = static_cast<const char *>(installed.bottom.io.ctx);
        std::strncpy(saved, dir, sizeof saved - 1);
        held = true;
    }
    void restore() const noexcept {
        if (held) (void)dravik_io_fake(saved);
    }
};

}  // namespace

bool install_stack(JNIEnv *env, const stack_plan &plan, reason &why) noexcept {
    canned_dir dir;
    if (plan.base == base_canned) dir.keep();
    stack s;
    bool ok = build_base(env, plan, s, why);
    for (size_t i = 0; ok && i < plan.count; ++i) ok = build_layer(env, plan.layers[i], s, why);
    if (!ok) {
        release(env, s);
        dir.restore();
        return false;
    }
    replace(env, s);
    return true;
}

bool install_java(JNIEnv *env, jobject backend) noexcept {
    stack_plan plan{};
    plan.base = backend ? base_java : base_none;
    plan.backend = backend;
    reason why;
    return install_stack(env, plan, why);
}

void install_canned(JNIEnv *env, const char *dir) noexcept {
    stack_plan plan{};
    plan.base = base_canned;
    plan.dir = dir;
    reason why;
    (void)install_stack(env, plan, why);
}

void install_stub(JNIEnv *env) noexcept {
    stack_plan plan{};
    plan.base = base_stub;
    reason why;
    (void)install_stack(env, plan, why);
}

bool curl_built() noexcept {
#ifdef DVMOVIE_JNI_HAVE_HTTP
    return true;
#else
    return false;
#endif
}

bool install_curl(JNIEnv *env, const curl_settings &s) noexcept {
    stack_plan plan{};
    plan.base = base_curl;
    plan.curl = &s;
    reason why;
    return install_stack(env, plan, why);
}

bool store_built() noexcept {
#ifdef DVMOVIE_JNI_HAVE_STORE
    return true;
#else
    return false;
#endif
}

void release_backend(JNIEnv *env) noexcept {
    if (front_installed()) dvmovie_set_io(nullptr);
    forget_inner();
    release(env, installed);
}

uint64_t requests_made() noexcept { return front.requests; }

}  // namespace dvj
