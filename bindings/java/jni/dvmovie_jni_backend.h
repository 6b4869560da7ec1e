// The backends the binding installs: a Java Backend bridged into a dravik_io
// table, the library's canned and stub backends, and the libcurl backend of
// libdvmovie_http when the build has it; over any of them, layers of the
// request policy (dvmovie_policy.h) and of the answer store of
// libdvmovie_store when the build has it. The binding owns what it installs
// (the Java object's global reference, the libcurl table, the layers) and
// releases it when it is replaced and at shutdown.
#ifndef DVMOVIE_JNI_BACKEND_H
#define DVMOVIE_JNI_BACKEND_H

#include "dvmovie_jni_refs.h"

#include <jni.h>

#include <cstddef>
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

// MARK: layers

bool store_built() noexcept;

// What a stack's bottom is: Layers.BASE_* of the Java side.
enum : int32_t { base_none = 0, base_java = 1, base_canned = 2, base_stub = 3, base_curl = 4 };
// A layer's kind: Native.LAYER_*.
enum : int32_t { layer_policy = 1, layer_store = 2 };
// Layers.MAX_LAYERS, and the numbers of one layer (Native.POLICY_NUMBERS,
// Native.STORE_NUMBERS), in the order Native.java lists them.
constexpr size_t max_layers = 8;
constexpr size_t layer_numbers = 8;

struct layer_plan {
    int32_t kind;
    int64_t numbers[layer_numbers];
    const char *path;  // a store's file
    jobject clock;     // an org.dvmovie.LayerClock, or null for the system's clock
};

// A backend and the layers over it, innermost first.
struct stack_plan {
    int32_t base;
    jobject backend;            // base_java
    const char *dir;            // base_canned
    const curl_settings *curl;  // base_curl
    const layer_plan *layers;
    size_t count;
};

// Why a stack was not installed, when no exception says it: a fixed text, or
// a heap one (the store's message).
struct reason {
    unique_block<char> heap;
    const char *fixed = nullptr;
    const char *text() const noexcept { return heap ? heap.get() : fixed; }
};

// Builds the stack from the backend up and installs its outermost table in
// place of what was installed, which is then released outer-first. false when
// it cannot be built: the backend before stays, what was built is released,
// and either an exception is pending (out of memory, a Java error) or `why`
// says why.
[[nodiscard]] bool install_stack(JNIEnv *env, const stack_plan &plan, reason &why) noexcept;

// How many requests the installed backends have been given so far: a call
// that changes it made a request.
uint64_t requests_made() noexcept;

// Releases the glue's backend: after dvmovie_shutdown(), which disabled it,
// and when the glue unloads, whose callbacks go with it (a table of the glue
// that the library still holds is taken out of it first).
void release_backend(JNIEnv *env) noexcept;

}  // namespace dvj

#endif
