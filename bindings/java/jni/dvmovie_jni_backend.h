// The backends the binding installs: a Java Backend bridged into a dravik_io
// table, the library's canned and stub backends, and the libcurl backend of
// libdvmovie_http when the build has it. The binding owns what it installs
// (the Java object's global reference, the libcurl table) and releases it
// when it is replaced and at shutdown.
#ifndef DVMOVIE_JNI_BACKEND_H
#define DVMOVIE_JNI_BACKEND_H

#include <jni.h>

#include <cstdint>

namespace dvj {

// Installs the Java backend, or removes the backend for null. false with an
// exception pending (out of memory), the backend before then left in place.
[[nodiscard]] bool install_java(JNIEnv *env, jobject backend) noexcept;
void install_canned(JNIEnv *env, const char *dir) noexcept;
void install_stub(JNIEnv *env) noexcept;

// The settings of dvmovie_http_options that the Java side passes.
struct curl_settings {
    const char *ca_file, *ca_path, *user_agent;
    int32_t connect_timeout_ms, total_timeout_ms;
    uint64_t max_body_bytes;
    int32_t retry_max, retry_base_ms, retry_max_wait_ms;
};
bool curl_built() noexcept;
// false when the table cannot be set up (or the build has none): the backend
// before stays.
bool install_curl(JNIEnv *env, const curl_settings &settings) noexcept;

// How many requests the installed backends have been given so far: a call
// that changes it made a request.
uint64_t requests_made() noexcept;

// Releases the glue's backend: after dvmovie_shutdown(), which disabled it,
// and when the glue unloads, whose callbacks go with it (a table of the glue
// that the library still holds is taken out of it first).
void release_backend(JNIEnv *env) noexcept;

}  // namespace dvj

#endif
