// The classes, members and text crossings the glue shares.
#include "dvmovie_jni_refs.h"

#include <cstdio>
#include <cstring>

namespace dvj {

// Keeps one shared table, R, of Java classes and member IDs, and copies texts between Java byte
// arrays and C memory. init_refs() fills the table, and throw_oom() depends on it for the class it
// throws. release_refs() gives the global references back. Failures are mostly reported as a
// pending Java exception plus a null or false result; copy_bytes() throws nothing, so
// id_list::take() raises the error for it.
refs R;

jclass global_class(JNIEnv *env, const char *name) noexcept {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    // FindClass gives a local reference that ends with the current native call; the global one
    // stays valid across calls and threads until release_refs() deletes it.
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!global) throw_oom(env, "a global reference");
    return global;
}

void fail_load(JNIEnv *env, const char *what, const char *name, const char *detail) noexcept {
    // FindClass and ThrowNew must not be called while an exception is pending, so the lookup's own
    // error is dropped and its details go into the message instead.
    env->ExceptionClear();
    char message[1024];
    std::snprintf(message, sizeof message,
                  "libdvmovie_jni: %s %s not found%s%s: the Java classes do not match this "
                  "glue library (rebuild both from the same sources)",
                  what, name, detail ? " " : "", detail ? detail : "");
    jclass error = env->FindClass("java/lang/UnsatisfiedLinkError");
    if (error) env->ThrowNew(error, message);
}

void throw_oom(JNIEnv *env, const char *what) noexcept {
    // An exception already pending is the earlier cause and is kept.
    if (env->ExceptionCheck()) return;
    char message[256];
    std::snprintf(message, sizeof message, "dvmovie: out of memory for %s", what);
    if (R.out_of_memory) env->ThrowNew(R.out_of_memory, message);
}

bool init_refs(JNIEnv *env) noexcept {
    // The error classes first, so that later failures can be reported.
    if (!(R.out_of_memory = global_class(env, "java/lang/OutOfMemoryError")) ||
        !(R.illegal_argument = global_class(env, "java/lang/IllegalArgumentException")) ||
        !(R.byte_array = global_class(env, "[B")) ||
        !(R.byte_arrays = global_class(env, "[[B")))
        return false;

    const char *bridge = "org/dvmovie/BackendBridge";
    if (!(R.bridge = global_class(env, bridge))) {
        fail_load(env, "class", bridge, nullptr);
        return false;
    }
    // Each entry refers to its slot in R, so the loop below stores the ID there directly. Name and
    // signature must both match the Java declaration exactly.
    struct method {
        jmethodID &id;
        const char *name, *sig;
    };
    const method methods[] = {
        {R.bridge_get, "get", "(Lorg/dvmovie/Backend;[B)Lorg/dvmovie/BackendBridge$Answer;"},
        {R.bridge_post, "post",
         "(Lorg/dvmovie/Backend;[B[B[B)Lorg/dvmovie/BackendBridge$Answer;"},
        {R.bridge_describe, "describe", "(Ljava/lang/Throwable;)[B"},
        {R.bridge_send, "send",
         "(Lorg/dvmovie/Backend;[[B[[B[[[B)[Lorg/dvmovie/BackendBridge$Answer;"},
        {R.bridge_sends_many, "sendsMany", "(Lorg/dvmovie/Backend;)Z"},
    };
    for (const method &m : methods) {
        if (!(m.id = env->GetStaticMethodID(R.bridge, m.name, m.sig))) {
            fail_load(env, "method BackendBridge.", m.name, m.sig);
            return false;
        }
    }
    if (!(R.bridge_failure =
              env->GetStaticFieldID(R.bridge, "failure", "Ljava/lang/Throwable;"))) {
        fail_load(env, "field BackendBridge.", "failure", "Ljava/lang/Throwable;");
        return false;
    }
    const char *answer_name = "org/dvmovie/BackendBridge$Answer";
    // Only field IDs are taken from this class, so a local reference is enough; it has to be
    // deleted on the failure path as well.
    jclass answer = env->FindClass(answer_name);
    if (!answer) {
        fail_load(env, "class", answer_name, nullptr);
        return false;
    }
    struct field {
        jfieldID &id;
        const char *name, *sig;
    };
    const field fields[] = {
        {R.answer_status, "status", "I"},       {R.answer_body, "body", "[B"},
        {R.answer_names, "headerNames", "[[B"}, {R.answer_values, "headerValues", "[[B"},
        {R.answer_error, "error", "[B"},
    };
    for (const field &f : fields) {
        if (!(f.id = env->GetFieldID(answer, f.name, f.sig))) {
            env->DeleteLocalRef(answer);
            fail_load(env, "field BackendBridge.Answer.", f.name, f.sig);
            return false;
        }
    }
    env->DeleteLocalRef(answer);
    return true;
}

namespace {

template <class T>
void drop(JNIEnv *env, T &global) noexcept {
    if (global) env->DeleteGlobalRef(global);
    global = nullptr;
}

}  // namespace

// Method and field IDs are not references and need no release, but they must not be used once
// their class may be unloaded. Null slots are skipped, so a partly filled table or a second call
// does no harm.
void release_refs(JNIEnv *env) noexcept {
    drop(env, R.out_of_memory);
    drop(env, R.illegal_argument);
    drop(env, R.byte_array);
    drop(env, R.byte_arrays);
    drop(env, R.bridge);
}

jbyteArray to_bytes(JNIEnv *env, const char *s, size_t n) noexcept {
    // A length of 2147483647 passes and 2147483648 gives -1. Zero is valid and yields an empty
    // array, not null.
    const jsize len = java_length(n);
    if (len < 0) {
        throw_oom(env, "a text longer than a Java array");
        return nullptr;
    }
    jbyteArray a = env->NewByteArray(len);
    if (!a) return nullptr;
    env->SetByteArrayRegion(a, 0, len, reinterpret_cast<const jbyte *>(s));
    return a;
}

jbyteArray to_bytes(JNIEnv *env, const char *s) noexcept {
    return s ? to_bytes(env, s, std::strlen(s)) : nullptr;
}

char *copy_bytes(JNIEnv *env, jbyteArray bytes) noexcept {
    const jsize n = env->GetArrayLength(bytes);
    // Widening before the addition keeps the largest jsize from overflowing.
    char *p = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!p) return nullptr;
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(p));
    p[n] = '\0';
    return p;
}

bool text_arg::take(JNIEnv *env, jbyteArray bytes) noexcept {
    if (!bytes) return true;
    const jsize n = env->GetArrayLength(bytes);
    char *room = small_;
    // 127 bytes still fit in small_ with their NUL; 128 bytes go to a heap block of 129.
    if (static_cast<size_t>(n) >= sizeof small_) {
        heap_.reset(static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1)));
        if (!heap_) {
            throw_oom(env, "a text argument");
            return false;
        }
        room = heap_.get();
    }
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(room));
    room[n] = '\0';
    text_ = room;
    return true;
}

bool id_list::take(JNIEnv *env, jbyteArray joined, jint count) noexcept {
    if (!joined) return true;
    const jsize n = env->GetArrayLength(joined);
    if (count <= 0) return true;
    bytes_.reset(copy_bytes(env, joined));
    items_.reset(static_cast<const char **>(std::malloc(static_cast<size_t>(count) *
                                                        sizeof(const char *))));
    // One test covers both allocations, since copy_bytes() reports failure only by returning null.
    if (!bytes_ || !items_) {
        throw_oom(env, "the id list");
        return false;
    }
    // count ids, each ended by a NUL; copy_bytes() added one more at the end,
    // so a short array cannot lead past it.
    const char *p = bytes_.get();
    const char *end = p + n;
    for (jint i = 0; i < count; ++i) {
        items_.get()[i] = p;
        p += std::strlen(p) + 1;
        // For "tt1\0tt2" (n = 7) and count 5, p goes 0, 4, 8; 8 is past the end, so count becomes
        // 2 and both ids are kept. With a final NUL (n = 8), p stops exactly at the end, and a
        // further round would add one empty id before the cut.
        if (p > end) {
            count = i + 1;
            break;
        }
    }
    count_ = static_cast<uint64_t>(count);
    return true;
}

}  // namespace dvj
