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
#include "dvmovie_jni_backend.h"

#include "dvmovie_jni_refs.h"

#include "dvmovie.h"
#ifdef DVMOVIE_JNI_HAVE_HTTP
#include "dvmovie_http.h"
#endif

#include <new>

namespace dvj {
namespace {

struct java_backend {
    jobject backend;  // a global reference
    bool many;        // it overrides Backend.send: installed as a many-request table
};

// What the binding installed last: a Java backend, or libcurl's many-request
// table (the glue releases both).
java_backend *installed_java = nullptr;
dravik_io_many installed_curl{};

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
            if (r.header_line_count > static_cast<uint64_t>(INT32_MAX)) return false;
            jobjectArray l = env->NewObjectArray(static_cast<jsize>(r.header_line_count),
                                                 R.byte_array, nullptr);
            if (!l) return false;
            for (jsize k = 0; k < static_cast<jsize>(r.header_line_count); ++k) {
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

// Releases a table the glue made. The library no longer reaches it: the front
// table was given the new one first, or taken out.
void release(JNIEnv *env, java_backend *java, dravik_io_many &curl) noexcept {
    if (java) {
        env->DeleteGlobalRef(java->backend);
        delete java;
    }
#ifdef DVMOVIE_JNI_HAVE_HTTP
    dravik_io_http_many_free(&curl);
#else
    curl = dravik_io_many{};
#endif
}

// The new table goes in before the old one is released, so the library never
// holds a table whose context is gone. Neither table: the backend is removed.
void replace(JNIEnv *env, const dravik_io *io, const dravik_io_many *many, java_backend *java,
             dravik_io_many curl) noexcept {
    java_backend *old_java = installed_java;
    dravik_io_many old_curl = installed_curl;
    if (many) {
        front.many_inner = *many;
        front.many = true;
        dravik_io_many table{};
        table.struct_size = sizeof table;
        table.ctx = &front;
        table.send = counted_send;
        table.free = counted_free;
        dvmovie_set_io_many(&table);
        front.inner = dravik_io{};
    } else if (io) {
        front.inner = *io;
        front.many = false;
        const dravik_io table{&front, counted_get, counted_post, counted_free};
        dvmovie_set_io(&table);
        front.many_inner = dravik_io_many{};
    } else {
        dvmovie_set_io(nullptr);
        forget_inner();
    }
    installed_java = java;
    installed_curl = curl;
    release(env, old_java, old_curl);
}

}  // namespace

bool install_java(JNIEnv *env, jobject backend) noexcept {
    if (!backend) {
        replace(env, nullptr, nullptr, nullptr, dravik_io_many{});
        return true;
    }
    const bool many = env->CallStaticBooleanMethod(R.bridge, R.bridge_sends_many, backend);
    if (env->ExceptionCheck()) return false;
    jobject global = env->NewGlobalRef(backend);
    if (!global) {
        throw_oom(env, "the backend's global reference");
        return false;
    }
    auto *java = new (std::nothrow) java_backend{global, many};
    if (!java) {
        env->DeleteGlobalRef(global);
        throw_oom(env, "the backend");
        return false;
    }
    if (many) {
        dravik_io_many table{};
        table.struct_size = sizeof table;
        table.ctx = java;
        table.send = java_send;
        table.free = java_free;
        replace(env, nullptr, &table, java, dravik_io_many{});
    } else {
        const dravik_io io{java, java_get, java_post, java_free};
        replace(env, &io, nullptr, java, dravik_io_many{});
    }
    return true;
}

void install_canned(JNIEnv *env, const char *dir) noexcept {
    const dravik_io io = dravik_io_fake(dir);
    replace(env, &io, nullptr, nullptr, dravik_io_many{});
}

void install_stub(JNIEnv *env) noexcept {
    const dravik_io io = dravik_io_stub();
    replace(env, &io, nullptr, nullptr, dravik_io_many{});
}

bool curl_built() noexcept {
#ifdef DVMOVIE_JNI_HAVE_HTTP
    return true;
#else
    return false;
#endif
}

bool install_curl(JNIEnv *env, const curl_settings &s) noexcept {
#ifdef DVMOVIE_JNI_HAVE_HTTP
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    o.connect_timeout_ms = s.connect_timeout_ms;
    o.total_timeout_ms = s.total_timeout_ms;
    o.ca_file = s.ca_file;
    o.ca_path = s.ca_path;
    o.user_agent = s.user_agent;
    o.max_body_bytes = s.max_body_bytes;
    o.retry_max = s.retry_max;
    o.retry_base_ms = s.retry_base_ms;
    o.retry_max_wait_ms = s.retry_max_wait_ms;
    // The many-request table: a batch fetch's batches in flight together.
    const dravik_io_many io = dravik_io_http_many(&o);
    if (!io.send) return false;
    replace(env, nullptr, &io, nullptr, io);
    return true;
#else
    (void)env;
    (void)s;
    return false;
#endif
}

void release_backend(JNIEnv *env) noexcept {
    if (front_installed()) dvmovie_set_io(nullptr);
    forget_inner();
    release(env, installed_java, installed_curl);
    installed_java = nullptr;
}

uint64_t requests_made() noexcept { return front.requests; }

}  // namespace dvj
