// The native side of the Java benchmark: the same calls as the Java side
// (dvmovie_get_details of the same ids, cache-hit dvmovie_get_basic and
// dvmovie_get_detail), timed inside the JVM that times the Java side. Both
// then go through the one libdvmovie of the process and the backend the Java
// side installed, so the ratio is what the binding adds: the JNI crossings,
// its lock and the Java objects it builds.
#include "bodies.h"

#include <dvmovie.h>
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The ids as the library takes them, copied once so that the timed calls
// convert nothing.
class id_list {
public:
    id_list() = default;
    id_list(const id_list &) = delete;
    id_list &operator=(const id_list &) = delete;
    ~id_list() { clear(); }

    void clear() noexcept {
        for (jsize i = 0; i < count_; ++i) std::free(ids_[i]);
        std::free(ids_);
        ids_ = nullptr;
        count_ = 0;
    }
    // false when memory ran out, with the list left empty.
    bool reserve(jsize n) noexcept {
        clear();
        ids_ = static_cast<char **>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof *ids_));
        if (!ids_) return false;
        count_ = n;
        return true;
    }
    char *&at(jsize i) noexcept { return ids_[i]; }
    const char *const *ids() const noexcept { return ids_; }
    jsize count() const noexcept { return count_; }

private:
    char **ids_ = nullptr;
    jsize count_ = 0;
};

id_list ids;

int64_t now_ns() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

extern "C" {

// Keeps a copy of the ids; 0, or -1 when one could not be copied.
JNIEXPORT jint JNICALL Java_org_dvmovie_bench_BindingBench_prepareNative(JNIEnv *env, jclass,
                                                                        jobjectArray array) {
    const jsize n = env->GetArrayLength(array);
    if (!ids.reserve(n)) return -1;
    for (jsize i = 0; i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        if (!s) {
            ids.clear();
            return -1;
        }
        // IMDb ids are ASCII, which modified UTF-8 leaves as it is.
        const char *text = env->GetStringUTFChars(s, nullptr);
        if (text) {
            ids.at(i) = dv_strdup(text);
            env->ReleaseStringUTFChars(s, text);
        }
        env->DeleteLocalRef(s);
        if (!ids.at(i)) {
            ids.clear();
            return -1;
        }
    }
    return 0;
}

// Nanoseconds that `calls` back-to-back fetches of every section take; minus
// the result code of a fetch that failed, or -100 for one that listed fewer
// records than ids. Runs outside the binding's lock: the benchmark has one
// thread.
JNIEXPORT jlong JNICALL Java_org_dvmovie_bench_BindingBench_timeNative(JNIEnv *, jclass,
                                                                      jint calls) {
    const int64_t start = now_ns();
    for (jint k = 0; k < calls; ++k) {
        const int32_t rc = dvmovie_get_details(ids.ids(), static_cast<uint64_t>(ids.count()),
                                               nullptr, DV_DETAIL_ALL);
        if (rc != DVMOVIE_OK) return -rc;
        if (dvmovie_detail_count() != ids.count()) return -100;
    }
    return now_ns() - start;
}

// Nanoseconds that `calls` fetches of the first id's basic (detail: 1)
// record take, each answered from the cache; as timeNative() otherwise.
JNIEXPORT jlong JNICALL Java_org_dvmovie_bench_BindingBench_timeNativeHits(JNIEnv *, jclass,
                                                                          jint kind, jint calls) {
    if (ids.count() == 0) return -100;
    const char *id = ids.ids()[0];
    const int64_t start = now_ns();
    for (jint k = 0; k < calls; ++k) {
        const int32_t rc = kind == 0 ? dvmovie_get_basic(id, nullptr)
                                     : dvmovie_get_detail(id, nullptr, DV_DETAIL_ALL);
        if (rc != DVMOVIE_OK) return -rc;
    }
    return now_ns() - start;
}

JNIEXPORT void JNICALL Java_org_dvmovie_bench_BindingBench_releaseNative(JNIEnv *, jclass) {
    ids.clear();
}

// The one title of a basic (kind 0) or detail (1) batch answer of title n,
// without the array's brackets; NULL, with an exception pending, when the
// array cannot be made.
JNIEXPORT jbyteArray JNICALL Java_org_dvmovie_bench_BindingBench_body(JNIEnv *env, jclass,
                                                                     jint kind, jint n) {
    const std::string batch = kind == 0 ? bench::basic_batch(n, 1) : bench::detail_batch(n, 1);
    const jsize length = static_cast<jsize>(batch.size() - 2);
    jbyteArray body = env->NewByteArray(length);
    if (body)
        env->SetByteArrayRegion(body, 0, length, reinterpret_cast<const jbyte *>(batch.data() + 1));
    return body;
}

}  // extern "C"
