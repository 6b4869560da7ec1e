// libdvmovie_jni: the native side of the org.dvmovie binding.
//
// Every native method of org.dvmovie.Native is registered here when the
// library loads, so that JNI_OnLoad and JNI_OnUnload are its only exports.
// The Java side calls them one at a time, under its lock; each makes one
// library call, or copies a result list into Java objects.
#include "dvmovie_jni_backend.h"
#include "dvmovie_jni_records.h"
#include "dvmovie_jni_refs.h"

#include "dvmovie.h"

#include <cstdint>

namespace {

using dvj::text_list;
using dvj::to_bytes;
using dvj::to_text;
using dvj::unique_block;

// A text argument that could not be copied leaves an OutOfMemoryError
// pending; what the method returns then is never read.
constexpr jint not_called = DVMOVIE_ENOMEM;

// Bit k of a sections argument is the Section enum's constant of ordinal k.
constexpr uint32_t section_bits[] = {DV_DETAIL_CAST, DV_DETAIL_PICTURES, DV_DETAIL_PROVIDERS,
                                     DV_DETAIL_VIDEOS};

uint32_t section_mask(jint ordinals) noexcept {
    uint32_t mask = 0;
    for (size_t k = 0; k < sizeof section_bits / sizeof section_bits[0]; ++k) {
        if (ordinals & (jint{1} << k)) mask |= section_bits[k];
    }
    return mask;
}

// MARK: backends

void set_backend(JNIEnv *env, jclass, jobject backend) {
    (void)dvj::install_java(env, backend);
}

void use_canned(JNIEnv *env, jclass, jbyteArray dir) {
    unique_block<char> d;
    if (to_text(env, dir, d)) dvj::install_canned(env, d.get());
}

void use_stub(JNIEnv *env, jclass) { dvj::install_stub(env); }

jboolean curl_built(JNIEnv *, jclass) { return dvj::curl_built() ? JNI_TRUE : JNI_FALSE; }

jboolean use_curl(JNIEnv *env, jclass, jbyteArray ca_file, jbyteArray ca_path,
                  jbyteArray user_agent, jint connect_ms, jint total_ms, jlong max_body,
                  jint retry_max, jint retry_base_ms, jint retry_max_wait_ms) {
    unique_block<char> file, path, agent;
    if (!to_text(env, ca_file, file) || !to_text(env, ca_path, path) ||
        !to_text(env, user_agent, agent))
        return JNI_FALSE;
    const dvj::curl_settings s{file.get(),
                               path.get(),
                               agent.get(),
                               connect_ms,
                               total_ms,
                               max_body > 0 ? static_cast<uint64_t>(max_body) : 0,
                               retry_max,
                               retry_base_ms,
                               retry_max_wait_ms};
    return dvj::install_curl(env, s) ? JNI_TRUE : JNI_FALSE;
}

// MARK: configuration and status

void set_host(JNIEnv *env, jclass, jbyteArray url) {
    unique_block<char> u;
    if (to_text(env, url, u)) dvmovie_set_host(u.get());
}

void set_batch_ceiling(JNIEnv *, jclass, jlong ceiling) {
    dvmovie_set_batch_ceiling(ceiling > 0 ? static_cast<uint64_t>(ceiling) : 0);
}

jlong batch_ceiling(JNIEnv *, jclass) {
    const uint64_t c = dvmovie_batch_ceiling();
    return c > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<jlong>(c);
}

void set_cache_ttl(JNIEnv *, jclass, jint basic_seconds, jint detail_seconds) {
    dvmovie_cache_set_ttl(basic_seconds, detail_seconds);
}

jbyteArray last_response_header(JNIEnv *env, jclass, jbyteArray name) {
    unique_block<char> n;
    if (!to_text(env, name, n)) return nullptr;
    return to_bytes(env, dvmovie_last_response_header(n.get()));
}

jlong last_http_status(JNIEnv *, jclass) { return dvmovie_last_http_code(); }

jbyteArray last_error(JNIEnv *env, jclass) { return to_bytes(env, dvmovie_last_error()); }

// MARK: fetches

jint is_movie(JNIEnv *env, jclass, jbyteArray imdb_id, jintArray answer) {
    unique_block<char> id;
    if (!to_text(env, imdb_id, id)) return not_called;
    int32_t movie = 0;
    const int32_t rc = dvmovie_is_movie(id.get(), &movie);
    const jint value = movie;
    env->SetIntArrayRegion(answer, 0, 1, &value);
    return rc;
}

jint get_basic(JNIEnv *env, jclass, jbyteArray imdb_id, jbyteArray language) {
    unique_block<char> id, lang;
    if (!to_text(env, imdb_id, id) || !to_text(env, language, lang)) return not_called;
    return dvmovie_get_basic(id.get(), lang.get());
}

jint get_detail(JNIEnv *env, jclass, jbyteArray imdb_id, jbyteArray language, jint sections) {
    unique_block<char> id, lang;
    if (!to_text(env, imdb_id, id) || !to_text(env, language, lang)) return not_called;
    return dvmovie_get_detail(id.get(), lang.get(), section_mask(sections));
}

jint get_basics(JNIEnv *env, jclass, jobjectArray imdb_ids) {
    text_list ids;
    if (!ids.take(env, imdb_ids)) return not_called;
    return dvmovie_get_basics(ids.data(), ids.size());
}

jint get_details(JNIEnv *env, jclass, jobjectArray imdb_ids, jint sections) {
    text_list ids;
    if (!ids.take(env, imdb_ids)) return not_called;
    return dvmovie_get_details(ids.data(), ids.size(), nullptr, section_mask(sections));
}

jint get_translations(JNIEnv *env, jclass, jobjectArray imdb_ids, jbyteArray part1,
                      jbyteArray part2) {
    text_list ids;
    unique_block<char> p1, p2;
    if (!ids.take(env, imdb_ids) || !to_text(env, part1, p1) || !to_text(env, part2, p2))
        return not_called;
    return dvmovie_get_translations(ids.data(), ids.size(), p1.get(), p2.get());
}

jobjectArray basics(JNIEnv *env, jclass) { return dvj::basics_to_java(env); }
jobjectArray details(JNIEnv *env, jclass) { return dvj::details_to_java(env); }
jobjectArray translations(JNIEnv *env, jclass) { return dvj::translations_to_java(env); }

// MARK: cache and lifecycle

jint cache_state(JNIEnv *env, jclass, jbyteArray imdb_id) {
    unique_block<char> id;
    if (!to_text(env, imdb_id, id)) return 0;
    int32_t basic_fresh = 0, detail_fresh = 0;
    const int32_t present = dvmovie_cache_has(id.get(), &basic_fresh, &detail_fresh);
    return (present ? 1 : 0) | (basic_fresh ? 2 : 0) | (detail_fresh ? 4 : 0);
}

void cache_invalidate(JNIEnv *env, jclass, jbyteArray imdb_id) {
    unique_block<char> id;
    if (to_text(env, imdb_id, id)) dvmovie_cache_invalidate(id.get());
}

void cache_clear(JNIEnv *, jclass) { dvmovie_cache_clear(); }

void shutdown(JNIEnv *env, jclass) {
    dvmovie_shutdown();
    dvj::release_backend(env);
}

template <class F>
void *fn(F *f) noexcept {
    return reinterpret_cast<void *>(f);
}

// Each row must match its declaration in Native.java; RegisterNatives checks
// that every one exists.
const JNINativeMethod native_methods[] = {
    {const_cast<char *>("setBackend"), const_cast<char *>("(Lorg/dvmovie/Backend;)V"),
     fn(set_backend)},
    {const_cast<char *>("useCanned"), const_cast<char *>("([B)V"), fn(use_canned)},
    {const_cast<char *>("useStub"), const_cast<char *>("()V"), fn(use_stub)},
    {const_cast<char *>("curlBuilt"), const_cast<char *>("()Z"), fn(curl_built)},
    {const_cast<char *>("useCurl"), const_cast<char *>("([B[B[BIIJIII)Z"), fn(use_curl)},
    {const_cast<char *>("setHost"), const_cast<char *>("([B)V"), fn(set_host)},
    {const_cast<char *>("setBatchCeiling"), const_cast<char *>("(J)V"), fn(set_batch_ceiling)},
    {const_cast<char *>("batchCeiling"), const_cast<char *>("()J"), fn(batch_ceiling)},
    {const_cast<char *>("setCacheTtl"), const_cast<char *>("(II)V"), fn(set_cache_ttl)},
    {const_cast<char *>("lastResponseHeader"), const_cast<char *>("([B)[B"),
     fn(last_response_header)},
    {const_cast<char *>("lastHttpStatus"), const_cast<char *>("()J"), fn(last_http_status)},
    {const_cast<char *>("lastError"), const_cast<char *>("()[B"), fn(last_error)},
    {const_cast<char *>("isMovie"), const_cast<char *>("([B[I)I"), fn(is_movie)},
    {const_cast<char *>("getBasic"), const_cast<char *>("([B[B)I"), fn(get_basic)},
    {const_cast<char *>("getDetail"), const_cast<char *>("([B[BI)I"), fn(get_detail)},
    {const_cast<char *>("getBasics"), const_cast<char *>("([[B)I"), fn(get_basics)},
    {const_cast<char *>("getDetails"), const_cast<char *>("([[BI)I"), fn(get_details)},
    {const_cast<char *>("getTranslations"), const_cast<char *>("([[B[B[B)I"),
     fn(get_translations)},
    {const_cast<char *>("basics"), const_cast<char *>("()[Lorg/dvmovie/BasicRecord;"),
     fn(basics)},
    {const_cast<char *>("details"), const_cast<char *>("()[Lorg/dvmovie/DetailRecord;"),
     fn(details)},
    {const_cast<char *>("translations"), const_cast<char *>("()[Lorg/dvmovie/Translation;"),
     fn(translations)},
    {const_cast<char *>("cacheState"), const_cast<char *>("([B)I"), fn(cache_state)},
    {const_cast<char *>("cacheInvalidate"), const_cast<char *>("([B)V"), fn(cache_invalidate)},
    {const_cast<char *>("cacheClear"), const_cast<char *>("()V"), fn(cache_clear)},
    {const_cast<char *>("shutdown"), const_cast<char *>("()V"), fn(shutdown)},
};

bool register_natives(JNIEnv *env) noexcept {
    const char *name = "org/dvmovie/Native";
    jclass cls = env->FindClass(name);
    if (!cls) {
        dvj::fail_load(env, "class", name, nullptr);
        return false;
    }
    const jint rc = env->RegisterNatives(
        cls, native_methods, static_cast<jint>(sizeof native_methods / sizeof native_methods[0]));
    env->DeleteLocalRef(cls);
    if (rc != JNI_OK) {
        dvj::fail_load(env, "a native method of", name, nullptr);
        return false;
    }
    return true;
}

void release_all(JNIEnv *env) noexcept {
    dvj::release_records(env);
    dvj::release_refs(env);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    dvj::R.vm = vm;
    // On failure the pending exception is what System.loadLibrary throws.
    if (!dvj::init_refs(env) || !dvj::init_records(env) || !register_natives(env)) {
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        release_all(env);
        if (pending) env->Throw(pending);
        return JNI_ERR;
    }
    return JNI_VERSION_1_6;
}

JNIEXPORT void JNI_OnUnload(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return;
    dvj::release_backend(env);
    release_all(env);
}

}  // extern "C"
