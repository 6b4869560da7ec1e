// A Java Backend as a dravik_io table, and the switching between backends.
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
};

// What the binding installed last.
java_backend *installed_java = nullptr;
dravik_io installed_curl{};

// The table in front of the installed one.
struct counted {
    dravik_io inner{};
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

void counted_free(void *ctx, void *p) {
    auto *c = static_cast<counted *>(ctx);
    if (c->inner.free)
        c->inner.free(c->inner.ctx, p);
    else
        std::free(p);
}

bool front_installed() noexcept { return g_dv.io_installed && g_dv.io.ctx == &front; }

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

void copy_headers(JNIEnv *env, jobject answer) noexcept {
    auto names = static_cast<jobjectArray>(env->GetObjectField(answer, R.answer_names));
    auto values = static_cast<jobjectArray>(env->GetObjectField(answer, R.answer_values));
    if (names && values) {
        jsize n = env->GetArrayLength(names);
        const jsize nv = env->GetArrayLength(values);
        if (nv < n) n = nv;
        if (static_cast<size_t>(n) > header_slots) n = static_cast<jsize>(header_slots);
        for (jsize k = 0; k < n; ++k) {
            auto name = static_cast<jbyteArray>(env->GetObjectArrayElement(names, k));
            auto value = static_cast<jbyteArray>(env->GetObjectArrayElement(values, k));
            dv_header &slot = g_dv.headers[k];
            copy_cut(env, name, slot.name, sizeof slot.name);
            copy_cut(env, value, slot.value, sizeof slot.value);
            env->DeleteLocalRef(name);
            env->DeleteLocalRef(value);
        }
        g_dv.header_count = n;
    }
    env->DeleteLocalRef(names);
    env->DeleteLocalRef(values);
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

    if (auto error = static_cast<jbyteArray>(env->GetObjectField(answer, R.answer_error)))
        return fail_with(env, error, error_out, "out of memory for the Java backend's error text");
    if (auto j_answer_body = static_cast<jbyteArray>(env->GetObjectField(answer, R.answer_body))) {
        char *copy = copy_bytes(env, j_answer_body);
        if (!copy) return fail(error_out, "out of memory for the response body");
        *body_out = copy;
    }
    *status_out = env->GetIntField(answer, R.answer_status);
    copy_headers(env, answer);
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

// Releases a table the glue made. The library no longer reaches it: the front
// table was given the new one first, or taken out.
void release(JNIEnv *env, java_backend *java, dravik_io &curl) noexcept {
    if (java) {
        env->DeleteGlobalRef(java->backend);
        delete java;
    }
#ifdef DVMOVIE_JNI_HAVE_HTTP
    dravik_io_http_free(&curl);
#else
    curl = dravik_io{};
#endif
}

// The new table goes in before the old one is released, so the library never
// holds a table whose context is gone. NULL removes the backend.
void replace(JNIEnv *env, const dravik_io *io, java_backend *java, dravik_io curl) noexcept {
    java_backend *old_java = installed_java;
    dravik_io old_curl = installed_curl;
    if (io) {
        front.inner = *io;
        const dravik_io table{&front, counted_get, counted_post, counted_free};
        dvmovie_set_io(&table);
    } else {
        dvmovie_set_io(nullptr);
        front.inner = dravik_io{};
    }
    installed_java = java;
    installed_curl = curl;
    release(env, old_java, old_curl);
}

}  // namespace

bool install_java(JNIEnv *env, jobject backend) noexcept {
    if (!backend) {
        replace(env, nullptr, nullptr, dravik_io{});
        return true;
    }
    jobject global = env->NewGlobalRef(backend);
    if (!global) {
        throw_oom(env, "the backend's global reference");
        return false;
    }
    auto *java = new (std::nothrow) java_backend{global};
    if (!java) {
        env->DeleteGlobalRef(global);
        throw_oom(env, "the backend");
        return false;
    }
    const dravik_io io{java, java_get, java_post, java_free};
    replace(env, &io, java, dravik_io{});
    return true;
}

void install_canned(JNIEnv *env, const char *dir) noexcept {
    const dravik_io io = dravik_io_fake(dir);
    replace(env, &io, nullptr, dravik_io{});
}

void install_stub(JNIEnv *env) noexcept {
    const dravik_io io = dravik_io_stub();
    replace(env, &io, nullptr, dravik_io{});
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
    const dravik_io io = dravik_io_http(&o);
    if (!io.get) return false;
    replace(env, &io, nullptr, io);
    return true;
#else
    (void)env;
    (void)s;
    return false;
#endif
}

void release_backend(JNIEnv *env) noexcept {
    if (front_installed()) dvmovie_set_io(nullptr);
    front.inner = dravik_io{};
    release(env, installed_java, installed_curl);
    installed_java = nullptr;
}

uint64_t requests_made() noexcept { return front.requests; }

}  // namespace dvj
