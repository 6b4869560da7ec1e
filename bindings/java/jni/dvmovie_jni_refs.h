// What every part of the JNI glue shares: the classes and member IDs looked up
// once when the library loads, held as global references, and the crossings
// of texts between C and Java.
//
// Texts cross as plain bytes: C texts become byte[] that Java decodes as UTF-8,
// and Java texts arrive as UTF-8 byte[] that become NUL-terminated heap copies
// here. JNI's string functions are never used on data: they speak modified
// UTF-8.
//
// Exceptions: every call that can throw is followed by a test. The New...
// functions report their failure (out of memory, or for NewObject an
// exception of the constructor) by a null result, which is tested; a call
// into Java by ExceptionCheck. The array calls whose only exception is an
// index out of range (Get/Set...ArrayRegion, Get/SetObjectArrayElement) are
// made only within the array's length, where they cannot throw, and are not
// tested.
#ifndef DVMOVIE_JNI_REFS_H
#define DVMOVIE_JNI_REFS_H

#include "dvmovie.h"
#include "dvmovie_util_memory.h"

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace dvj {

using dvm::unique_block;  // the library's owner of a malloc block

// Looked up by init_refs() in JNI_OnLoad; read-only afterwards.
struct refs {
    JavaVM *vm = nullptr;
    jclass out_of_memory = nullptr;
    jclass illegal_argument = nullptr;
    jclass byte_array = nullptr;   // byte[]
    jclass byte_arrays = nullptr;  // byte[][]
    // org.dvmovie.BackendBridge and its Answer.
    jclass bridge = nullptr;
    jmethodID bridge_get = nullptr;
    jmethodID bridge_post = nullptr;
    jmethodID bridge_describe = nullptr;
    jmethodID bridge_send = nullptr;
    jmethodID bridge_sends_many = nullptr;
    jfieldID bridge_failure = nullptr;  // static Throwable failure
    jfieldID answer_status = nullptr;
    jfieldID answer_body = nullptr;
    jfieldID answer_names = nullptr;
    jfieldID answer_values = nullptr;
    jfieldID answer_error = nullptr;
};
extern refs R;

// false with an exception pending when a class or member is missing.
[[nodiscard]] bool init_refs(JNIEnv *env) noexcept;
void release_refs(JNIEnv *env) noexcept;

// A global reference to the named class; nullptr with an exception pending.
jclass global_class(JNIEnv *env, const char *name) noexcept;

// Replaces a pending NoSuchMethodError or NoClassDefFoundError with an
// UnsatisfiedLinkError that says which part of the Java side the glue did not
// find, so that the loader's message names it.
void fail_load(JNIEnv *env, const char *what, const char *name, const char *detail) noexcept;

void throw_oom(JNIEnv *env, const char *what) noexcept;

// The length of a Java array of n elements; -1 when n is past what a Java
// array can hold (the one check before every array made from a C count).
inline jsize java_length(uint64_t n) noexcept {
    return n > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<jsize>(n);
}

// A byte[] holding the n bytes at s; nullptr with an exception pending.
jbyteArray to_bytes(JNIEnv *env, const char *s, size_t n) noexcept;
// A byte[] of a C text without its NUL; nullptr for a NULL text (no
// exception then) or with an exception pending.
jbyteArray to_bytes(JNIEnv *env, const char *s) noexcept;

// A NUL-terminated malloc copy of a byte[] that is not null; nullptr when
// memory runs out (no exception is thrown).
char *copy_bytes(JNIEnv *env, jbyteArray bytes) noexcept;

// A text argument: the bytes of a Java array, NUL-terminated, in a buffer of
// its own when they are short (an id, a language) and on the heap otherwise.
// The Java side has refused texts holding U+0000. A null array is a NULL
// text.
class text_arg {
public:
    text_arg() = default;
    text_arg(const text_arg &) = delete;
    text_arg &operator=(const text_arg &) = delete;

    // false with an exception pending (out of memory).
    [[nodiscard]] bool take(JNIEnv *env, jbyteArray bytes) noexcept;
    const char *get() const noexcept { return text_; }

private:
    char small_[128];
    unique_block<char> heap_;
    const char *text_ = nullptr;
};

// A list of ids given as one array: each id's bytes followed by a NUL, as
// the Java side joins them. Holds the bytes and the pointers into them.
class id_list {
public:
    id_list() = default;
    id_list(const id_list &) = delete;
    id_list &operator=(const id_list &) = delete;

    // A null array leaves the list NULL with count 0. false with an exception
    // pending.
    [[nodiscard]] bool take(JNIEnv *env, jbyteArray joined, jint count) noexcept;
    const char *const *data() const noexcept { return items_.get(); }
    uint64_t size() const noexcept { return count_; }

private:
    unique_block<char> bytes_;
    unique_block<const char *> items_;
    uint64_t count_ = 0;
};

}  // namespace dvj

#endif
