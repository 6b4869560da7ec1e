// libdvmovie_jni: the native side of the org.dvmovie binding.
//
// Every native method of org.dvmovie.Native is registered here when the
// library loads, so that JNI_OnLoad and JNI_OnUnload are its only exports.
// The Java side calls them one at a time, under its lock (all but toJson,
// which reads only its argument); each makes one library call, and a fetch
// hands back everything it left in one flat block.
#include "dvmovie_jni_backend.h"
#include "dvmovie_jni_records.h"
#include "dvmovie_jni_refs.h"

#include "dvmovie.h"

#include <cstdint>
#include <initializer_list>

namespace {

using dvj::id_list;
using dvj::records;
using dvj::text_arg;
using dvj::to_bytes;

// Bit k of a sections argument is the Section enum's constant of ordinal k.
constexpr uint32_t section_bits[] = {DV_DETAIL_CAST, DV_DETAIL_PICTURES, DV_DETAIL_PROVIDERS,
                                     DV_DETAIL_VIDEOS};

// Translates the ordinals bit by bit: 5 (binary 101) has bits 0 and 2 set and gives DV_DETAIL_CAST
// | DV_DETAIL_PROVIDERS. Bits beyond the table are ignored, and 0 gives an empty mask.
uint32_t section_mask(jint ordinals) noexcept {
    uint32_t mask = 0;
    for (size_t k = 0; k < sizeof section_bits / sizeof section_bits[0]; ++k) {
        if (ordinals & (jint{1} << k)) mask |= section_bits[k];
    }
    return mask;
}

// One fetch: the library call, then what it left as one block. A text
// argument that could not be copied leaves an OutOfMemoryError pending, and
// nothing is called.
template <class Call>
jobject fetch(JNIEnv *env, jbyteArray out, records list, Call call) noexcept {
    // Sampled before the call so that the comparison below can tell whether this fetch made a
    // request; it reports that the counter moved, not by how much.
    const uint64_t before = dvj::requests_made();
    // Only is_movie passes this on to the library; the other fetches ignore the pointer, so their
    // outcome carries 0.
    int32_t answer = 0;
    const int32_t code = call(&answer);
    return dvj::outcome(env, out, code, answer, dvj::requests_made() != before, list);
}

// MARK: the binding itself

jbyteArray schema(JNIEnv *env, jclass) { return dvj::schema_text(env); }

jbyteArray version(JNIEnv *env, jclass) { return to_bytes(env, DVMOVIE_VERSION_STRING); }

// Runs outside the Java side's lock, so it may overlap a fetch and must not come to depend on the
// library's lists or other shared state.
jbyteArray to_json(JNIEnv *env, jclass, jint kind, jbyteArray record) {
    return dvj::export_json(env, kind, record);
}

// MARK: backends

void set_backend(JNIEnv *env, jclass, jobject backend) {
    (void)dvj::install_java(env, backend);
}

void use_canned(JNIEnv *env, jclass, jbyteArray dir) {
    text_arg d;
    if (d.take(env, dir)) dvj::install_canned(env, d.get());
}

void use_stub(JNIEnv *env, jclass) { dvj::install_stub(env); }

jboolean curl_built(JNIEnv *, jclass) { return dvj::curl_built() ? JNI_TRUE : JNI_FALSE; }

jboolean use_curl(JNIEnv *env, jclass, jbyteArray ca_file, jbyteArray ca_path,
                  jbyteArray user_agent, jint connect_ms, jint total_ms, jlong max_body,
                  jint retry_max, jint retry_base_ms, jint retry_max_wait_ms) {
    text_arg file, path, agent;
    // The test stops at the first copy that fails, so no further argument is read with an
    // exception pending. Java then sees that exception, not the JNI_FALSE returned.
    if (!file.take(env, ca_file) || !path.take(env, ca_path) || !agent.take(env, user_agent))
        return JNI_FALSE;
    // Filled by position, so the order must follow curl_settings; swapping two neighbouring
    // integers would still compile. A negative max_body becomes 0, since a plain cast would turn
    // -1 into 18446744073709551615.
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

jboolean store_built(JNIEnv *, jclass) { return dvj::store_built() ? JNI_TRUE : JNI_FALSE; }

// The element of a Java array of arrays; a local reference.
template <class T>
T element(JNIEnv *env, jobjectArray a, jsize i) noexcept {
    // A missing outer array reads as a null element. The cast checks nothing at run time and
    // relies on the element types in the registered signature.
    return a ? static_cast<T>(env->GetObjectArrayElement(a, i)) : nullptr;
}

// Collects the Java arguments into one plan, in which layer i is entry i of kinds, numbers, paths
// and clocks, and hands it to install_stack. Returns null on success and the reason as bytes on a
// refusal; null with an exception pending is a failure too, such as an argument that could not be
// copied.
jbyteArray install(JNIEnv *env, jclass, jint base, jobject backend, jbyteArray canned_dir,
                   jobjectArray curl_texts, jlongArray curl_numbers, jintArray kinds,
                   jobjectArray numbers, jobjectArray paths, jobjectArray clocks) {
    const jsize n = kinds ? env->GetArrayLength(kinds) : 0;
    // Must come before the arrays below, which have room for max_layers entries and are indexed up
    // to n.
    if (static_cast<size_t>(n) > dvj::max_layers) return to_bytes(env, "too many layers");
    // Each layer has its entry in every array, so that no index below is out
    // of range.
    for (jobjectArray a : {numbers, paths, clocks}) {
        if (n > 0 && (!a || env->GetArrayLength(a) < n))
            return to_bytes(env, "a layer without its settings");
    }
    // Every array element taken below is a local reference: at most three of
    // each layer, three texts of libcurl's, and the reason.
    if (env->PushLocalFrame(4 * static_cast<jint>(dvj::max_layers) + 8) != 0) return nullptr;
    // The plan holds plain pointers to these locals, so they are declared beside it and stay alive
    // until install_stack has returned.
    text_arg dir, texts[3], layer_paths[dvj::max_layers];
    dvj::curl_settings curl{};
    dvj::layer_plan layers[dvj::max_layers] = {};
    dvj::stack_plan plan{};
    plan.base = base;
    plan.backend = backend;
    plan.layers = layers;
    plan.count = static_cast<size_t>(n);
    // Once the frame is pushed there is no early return: `ok` turns false at the first failed
    // copy, the remaining layers and the installation are skipped, and control still reaches
    // PopLocalFrame.
    bool ok = dir.take(env, canned_dir);
    plan.dir = dir.get();
    if (ok && curl_texts && curl_numbers && env->GetArrayLength(curl_texts) == 3 &&
        env->GetArrayLength(curl_numbers) == 6) {
        for (jsize i = 0; ok && i < 3; ++i)
            ok = texts[i].take(env, element<jbyteArray>(env, curl_texts, i));
        jlong v[6];
        env->GetLongArrayRegion(curl_numbers, 0, 6, v);
        // The numbers come in the order that use_curl takes them: connect_ms, total_ms, max_body,
        // then the three retry settings. Only max_body is kept at 64 bits, and zero or less
        // becomes 0.
        curl = dvj::curl_settings{texts[0].get(),
                                  texts[1].get(),
                                  texts[2].get(),
                                  static_cast<int32_t>(v[0]),
                                  static_cast<int32_t>(v[1]),
                                  v[2] > 0 ? static_cast<uint64_t>(v[2]) : 0,
                                  static_cast<int32_t>(v[3]),
                                  static_cast<int32_t>(v[4]),
                                  static_cast<int32_t>(v[5])};
        plan.curl = &curl;
    } else if (base == dvj::base_curl) {
        plan.curl = &curl;  // the defaults
    }
    for (jsize i = 0; ok && i < n; ++i) {
        dvj::layer_plan &l = layers[i];
        env->GetIntArrayRegion(kinds, i, 1, &l.kind);
        // A row may be shorter or longer than layer_numbers: the surplus is dropped, and `got`
        // starts zeroed so that the entries a short row lacks arrive as 0.
        auto v = element<jlongArray>(env, numbers, i);
        if (v) {
            jsize m = env->GetArrayLength(v);
            if (static_cast<size_t>(m) > dvj::layer_numbers) m = dvj::layer_numbers;
            jlong got[dvj::layer_numbers] = {};
            env->GetLongArrayRegion(v, 0, m, got);
            for (size_t k = 0; k < dvj::layer_numbers; ++k) l.numbers[k] = got[k];
        }
        // Each layer has a text_arg of its own because the plan refers to all the paths until
        // install_stack runs; one reused in the loop could not hold them all.
        ok = layer_paths[i].take(env, element<jbyteArray>(env, paths, i));
        l.path = layer_paths[i].get();
        // A local reference that dies with the frame, so whoever keeps the clock after the
        // installation needs a global reference.
        l.clock = element<jobject>(env, clocks, i);
    }
    dvj::reason why;
    jbyteArray out = nullptr;
    // A message is made only when no exception is pending, because JNI does not allow creating an
    // array with one pending; the exception then carries the reason.
    if (ok && !dvj::install_stack(env, plan, why) && !env->ExceptionCheck())
        out = to_bytes(env, why.text() ? why.text() : "the backend could not be installed");
    // Popping frees the frame's references and returns `out` as a new one in the outer frame;
    // returning `out` itself would hand Java a dead reference.
    return static_cast<jbyteArray>(env->PopLocalFrame(out));
}

// MARK: configuration

void set_host(JNIEnv *env, jclass, jbyteArray url) {
    text_arg u;
    if (u.take(env, url)) dvmovie_set_host(u.get());
}

void set_batch_ceiling(JNIEnv *, jclass, jlong ceiling) {
    // Zero and negative values become 0; without the test, -1 would reach the library as the
    // largest uint64_t.
    dvmovie_set_batch_ceiling(ceiling > 0 ? static_cast<uint64_t>(ceiling) : 0);
}

jlong batch_ceiling(JNIEnv *, jclass) {
    const uint64_t c = dvmovie_batch_ceiling();
    // Java's long is signed, so a ceiling of 2^63 or more is reported as 9223372036854775807
    // instead of turning negative.
    return c > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<jlong>(c);
}

void set_parallel(JNIEnv *, jclass, jlong n) {
    dvmovie_set_parallel(n > 0 ? static_cast<uint64_t>(n) : 0);
}

jlong parallel(JNIEnv *, jclass) {
    const uint64_t n = dvmovie_parallel();
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<jlong>(n);
}

void set_cache_ttl(JNIEnv *, jclass, jint basic_seconds, jint detail_seconds) {
    dvmovie_cache_set_ttl(basic_seconds, detail_seconds);
}

// MARK: fetches

jobject is_movie(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_id) {
    text_arg id;
    if (!id.take(env, imdb_id)) return nullptr;
    // There is no record list to hand back; the yes or no travels in `answer`.
    return fetch(env, out, records::none, [&](int32_t *answer) {
        return dvmovie_is_movie(id.get(), answer);
    });
}

jobject get_basic(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_id,
                     jbyteArray language) {
    text_arg id, lang;
    if (!id.take(env, imdb_id) || !lang.take(env, language)) return nullptr;
    return fetch(env, out, records::basics,
                 [&](int32_t *) { return dvmovie_get_basic(id.get(), lang.get()); });
}

jobject get_detail(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_id,
                      jbyteArray language, jint sections) {
    text_arg id, lang;
    if (!id.take(env, imdb_id) || !lang.take(env, language)) return nullptr;
    return fetch(env, out, records::details, [&](int32_t *) {
        return dvmovie_get_detail(id.get(), lang.get(), section_mask(sections));
    });
}

jobject get_basics(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_ids, jint count) {
    id_list ids;
    // All the ids arrive in one byte array, with `count` saying how many, rather than as an array
    // of Java strings.
    if (!ids.take(env, imdb_ids, count)) return nullptr;
    return fetch(env, out, records::basics,
                 [&](int32_t *) { return dvmovie_get_basics(ids.data(), ids.size()); });
}

jobject get_details(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_ids, jint count,
                       jint sections) {
    id_list ids;
    if (!ids.take(env, imdb_ids, count)) return nullptr;
    return fetch(env, out, records::details, [&](int32_t *) {
        return dvmovie_get_details(ids.data(), ids.size(), nullptr, section_mask(sections));
    });
}

jobject get_translations(JNIEnv *env, jclass, jbyteArray out, jbyteArray imdb_ids,
                            jint count, jbyteArray part1, jbyteArray part2) {
    id_list ids;
    text_arg p1, p2;
    if (!ids.take(env, imdb_ids, count) || !p1.take(env, part1) || !p2.take(env, part2))
        return nullptr;
    return fetch(env, out, records::translations, [&](int32_t *) {
        return dvmovie_get_translations(ids.data(), ids.size(), p1.get(), p2.get());
    });
}

// MARK: cache and lifecycle

jint cache_state(JNIEnv *env, jclass, jbyteArray imdb_id) {
    text_arg id;
    if (!id.take(env, imdb_id)) return 0;
    // These start at 0 so that a flag the library leaves unwritten reads as not fresh.
    int32_t basic_fresh = 0, detail_fresh = 0;
    const int32_t present = dvmovie_cache_has(id.get(), &basic_fresh, &detail_fresh);
    // Packs three flags into one int: 1 for present, 2 for a fresh basic record, 4 for a fresh
    // detail. A title present with a fresh basic and no fresh detail gives 1 | 2 = 3.
    return (present ? 1 : 0) | (basic_fresh ? 2 : 0) | (detail_fresh ? 4 : 0);
}

void cache_invalidate(JNIEnv *env, jclass, jbyteArray imdb_id) {
    text_arg id;
    if (id.take(env, imdb_id)) dvmovie_cache_invalidate(id.get());
}

void cache_clear(JNIEnv *, jclass) { dvmovie_cache_clear(); }

void shutdown(JNIEnv *env, jclass) {
    // The library goes first, so the backend is still there for whatever the shutdown calls;
    // released earlier, it could be called after its release.
    dvmovie_shutdown();
    dvj::release_backend(env);
}

// JNINativeMethod stores a void *, so the cast drops the function's type: a row whose signature
// text disagrees with the C++ parameters still compiles, and the call then misreads its arguments.
template <class F>
void *fn(F *f) noexcept {
    return reinterpret_cast<void *>(f);
}

// Each row must match its declaration in Native.java; RegisterNatives checks
// that every one exists.
const JNINativeMethod native_methods[] = {
    {const_cast<char *>("schema"), const_cast<char *>("()[B"), fn(schema)},
    {const_cast<char *>("version"), const_cast<char *>("()[B"), fn(version)},
    {const_cast<char *>("toJson"), const_cast<char *>("(I[B)[B"), fn(to_json)},
    {const_cast<char *>("setBackend"), const_cast<char *>("(Lorg/dvmovie/Backend;)V"),
     fn(set_backend)},
    {const_cast<char *>("useCanned"), const_cast<char *>("([B)V"), fn(use_canned)},
    {const_cast<char *>("useStub"), const_cast<char *>("()V"), fn(use_stub)},
    {const_cast<char *>("curlBuilt"), const_cast<char *>("()Z"), fn(curl_built)},
    {const_cast<char *>("useCurl"), const_cast<char *>("([B[B[BIIJIII)Z"), fn(use_curl)},
    {const_cast<char *>("storeBuilt"), const_cast<char *>("()Z"), fn(store_built)},
    {const_cast<char *>("install"),
     const_cast<char *>("(ILorg/dvmovie/Backend;[B[[B[J[I[[J[[B[Lorg/dvmovie/LayerClock;)[B"),
     fn(install)},
    {const_cast<char *>("setHost"), const_cast<char *>("([B)V"), fn(set_host)},
    {const_cast<char *>("setBatchCeiling"), const_cast<char *>("(J)V"), fn(set_batch_ceiling)},
    {const_cast<char *>("batchCeiling"), const_cast<char *>("()J"), fn(batch_ceiling)},
    {const_cast<char *>("setParallel"), const_cast<char *>("(J)V"), fn(set_parallel)},
    {const_cast<char *>("parallel"), const_cast<char *>("()J"), fn(parallel)},
    {const_cast<char *>("setCacheTtl"), const_cast<char *>("(II)V"), fn(set_cache_ttl)},
    {const_cast<char *>("isMovie"), const_cast<char *>("([B[B)Ljava/lang/Object;"), fn(is_movie)},
    {const_cast<char *>("getBasic"), const_cast<char *>("([B[B[B)Ljava/lang/Object;"),
     fn(get_basic)},
    {const_cast<char *>("getDetail"), const_cast<char *>("([B[B[BI)Ljava/lang/Object;"),
     fn(get_detail)},
    {const_cast<char *>("getBasics"), const_cast<char *>("([B[BI)Ljava/lang/Object;"),
     fn(get_basics)},
    {const_cast<char *>("getDetails"), const_cast<char *>("([B[BII)Ljava/lang/Object;"),
     fn(get_details)},
    {const_cast<char *>("getTranslations"),
     const_cast<char *>("([B[BI[B[B)Ljava/lang/Object;"), fn(get_translations)},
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

void release_all(JNIEnv *env) noexcept { dvj::release_refs(env); }

}  // namespace

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    dvj::R.vm = vm;
    // On failure the pending exception is what System.loadLibrary throws.
    if (!dvj::init_refs(env) || !register_natives(env)) {
        // The exception is set aside while the clean-up makes its JNI calls, then thrown again.
        // release_all also runs after an init_refs that failed, so it must cope with references
        // that were never made.
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        release_all(env);
        if (pending) env->Throw(pending);
        return JNI_ERR;
    }
    return JNI_VERSION_1_6;
}

// The JVM calls this when the class loader holding the library is collected. The backend is
// released before the shared references, which were made first, at load.
JNIEXPORT void JNI_OnUnload(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return;
    dvj::release_backend(env);
    release_all(env);
}

}  // extern "C"
