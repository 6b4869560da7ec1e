// Records into Java value objects, walked over the fields of the schema.
//
// Each field of a record is one argument of its class's constructor:
//   text        long: the span of its bytes in the record's pool (below),
//               offset << 32 | length; -1 for none
//   int32       int where the absent value is 0, which the service also
//               sends as a value; otherwise Integer, null when absent
//   tri-state   Boolean: TRUE for 1, FALSE for 0, null otherwise
//   double      as int32: double where absent is 0, else Double, null for NaN
//   texts       long[] of spans, null when empty
//   list of E   E[] of E's value objects, null when empty
// Records the library exports (basic, detail) take the span of their JSON
// export last.
//
// Every constructor takes the pool first: one byte[] holding every text of
// the record, of the elements of its lists and its export, end to end, in the
// order the constructors read them. Java decodes each span as UTF-8. A text
// costs no JNI call of its own that way: a record of a few hundred texts
// crosses as one array.
#include "dvmovie_jni_records.h"

#include "dvmovie_jni_refs.h"
#include "dvmovie_schema.h"
#include "dvmovie_util_text.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace dvj {
namespace {

using dvm::each_field;
using dvm::type_tag;

// The Java class of each record and element type, and whether the library
// exports it.
template <class T>
struct java_type;

char *no_export(int32_t) noexcept { return nullptr; }

#define DVJ_TYPE(T, NAME, EXPORTED, EXPORT)                                 \
    template <>                                                             \
    struct java_type<T> {                                                   \
        static constexpr const char *name = "org/dvmovie/" NAME;            \
        static constexpr bool exported = EXPORTED;                          \
        static char *export_json(int32_t i) noexcept { return EXPORT(i); }  \
    };
DVJ_TYPE(dv_rating, "Rating", false, no_export)
DVJ_TYPE(dv_basic, "BasicRecord", true, dvmovie_basic_to_json)
DVJ_TYPE(dv_cast, "CastMember", false, no_export)
DVJ_TYPE(dv_picture, "Picture", false, no_export)
DVJ_TYPE(dv_provider, "Provider", false, no_export)
DVJ_TYPE(dv_video, "Video", false, no_export)
DVJ_TYPE(dv_detail, "DetailRecord", true, dvmovie_detail_to_json)
DVJ_TYPE(dv_trans_item, "TranslationItem", false, no_export)
DVJ_TYPE(dv_trans, "Translation", false, no_export)
#undef DVJ_TYPE

// Filled by init_records().
template <class T>
struct java_class {
    static jclass cls;
    static jmethodID ctor;
    static int ref_args;  // arguments that are new local references
};
template <class T>
jclass java_class<T>::cls = nullptr;
template <class T>
jmethodID java_class<T>::ctor = nullptr;
template <class T>
int java_class<T>::ref_args = 0;

// The widest record, dv_detail, has the pool, 24 fields and its export.
constexpr int max_args = 32;

// A number whose absent value is 0 cannot be told from a 0 the service sent,
// so it stays a plain number; the other absent values (-1, NaN) are no value
// of the service and become null.
constexpr bool boxed(int32_t absent) noexcept { return absent != 0; }
constexpr bool boxed(double absent) noexcept { return !(absent == 0.0); }
bool is_absent(double v, double absent) noexcept {
    return std::isnan(absent) ? std::isnan(v) : v == absent;
}

using dvm::pass_over;

// MARK: constructors

class signature {
public:
    void add(const char *s) noexcept {
        const size_t n = std::strlen(s);
        if (len_ + n >= sizeof buf_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, s, n + 1);
        len_ += n;
    }
    const char *text() const noexcept { return overflow_ ? nullptr : buf_; }

private:
    char buf_[1024] = "";
    size_t len_ = 0;
    bool overflow_ = false;
};

// The constructor's JNI signature, one type per field.
template <class T>
struct write_signature {
    signature &sig;
    int &args;
    int &ref_args;
    void text(const char *, char *T::*) noexcept { add("J", false); }
    void i32(const char *, int32_t T::*, int32_t absent) noexcept {
        add(boxed(absent) ? "Ljava/lang/Integer;" : "I", boxed(absent));
    }
    // TRUE and FALSE are global references.
    void tri(const char *, int32_t T::*, int32_t) noexcept { add("Ljava/lang/Boolean;", false); }
    void real(const char *, double T::*, double absent) noexcept {
        add(boxed(absent) ? "Ljava/lang/Double;" : "D", boxed(absent));
    }
    void texts(const char *, char **T::*, uint64_t T::*, uint32_t) noexcept { add("[J", true); }
    template <class E>
    void list(const char *, E *T::*, uint64_t T::*, uint32_t) noexcept {
        sig.add("[L");
        add(java_type<E>::name, true);
        sig.add(";");
    }
    void add(const char *s, bool new_reference) noexcept {
        sig.add(s);
        ++args;
        if (new_reference) ++ref_args;
    }
};

template <class T>
bool init_class(JNIEnv *env) noexcept {
    const char *name = java_type<T>::name;
    if (!(java_class<T>::cls = global_class(env, name))) {
        fail_load(env, "class", name, nullptr);
        return false;
    }
    signature sig;
    int args = 1, ref_args = 0;
    sig.add("([B");
    each_field(write_signature<T>{sig, args, ref_args}, type_tag<T>{});
    if constexpr (java_type<T>::exported) {
        sig.add("J");
        ++args;
    }
    sig.add(")V");
    if (!sig.text() || args > max_args) {
        fail_load(env, "room for the constructor of", name, nullptr);
        return false;
    }
    java_class<T>::ref_args = ref_args;
    if (!(java_class<T>::ctor = env->GetMethodID(java_class<T>::cls, "<init>", sig.text()))) {
        fail_load(env, "constructor of", name, sig.text());
        return false;
    }
    return true;
}

template <class T>
void release_class(JNIEnv *env) noexcept {
    if (java_class<T>::cls) env->DeleteGlobalRef(java_class<T>::cls);
    java_class<T>::cls = nullptr;
    java_class<T>::ctor = nullptr;
}

// MARK: the pool

// One record's texts end to end, in the library's text buffer, reused from
// record to record: it fails when memory runs out or the pool would outgrow
// a Java array.
struct pool_buffer : dvm::dv_ms {
    pool_buffer() noexcept : dv_ms(4096, INT_MAX) {}
    void clear() noexcept { len = 0; }
    // false once an add failed.
    [[nodiscard]] bool add(const char *s, size_t n) noexcept {
        dvm::dv_ms_append(this, s, n);
        return !failed;
    }
};

// Every text of a record in the order write_args below meets them: its
// fields in order, each list's elements where the list stands.
template <class T>
struct collect_texts : pass_over {
    pool_buffer &pool;
    const T &r;
    bool &ok;

    void text(const char *, char *T::*f) noexcept { add(r.*f); }
    void texts(const char *, char **T::*f, uint64_t T::*count, uint32_t) noexcept {
        for (uint64_t i = 0; i < r.*count && (r.*f); ++i) add((r.*f)[i]);
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*count, uint32_t) noexcept {
        for (uint64_t i = 0; i < r.*count && (r.*f); ++i)
            each_field(collect_texts<E>{{}, pool, (r.*f)[i], ok}, type_tag<E>{});
    }
    void add(const char *s) noexcept {
        if (ok && s) ok = pool.add(s, std::strlen(s));
    }
};

// The pool as a Java array, and how far the constructors have read it.
struct pool_cursor {
    jbyteArray pool;
    size_t at;
};

jlong span(pool_cursor &c, const char *s) noexcept {
    if (!s) return -1;
    const size_t n = std::strlen(s);
    const jlong v = static_cast<jlong>(c.at) << 32 | static_cast<jlong>(n);
    c.at += n;
    return v;
}

// MARK: values

template <class T>
jobject to_java(JNIEnv *env, pool_cursor &c, const T &r, jlong json) noexcept;

// As everywhere in the glue (dvmovie_jni_refs.h), failures of the New...
// calls show as null results; the Set... calls stay within their arrays, and
// SetObjectArrayElement stores objects of the array's element class.

// long[] of n texts' spans; nullptr for none (ok stays true) or with an
// exception pending (ok false).
jlongArray span_array(JNIEnv *env, pool_cursor &c, char *const *texts, uint64_t n,
                      bool &ok) noexcept {
    if (n == 0 || !texts) return nullptr;
    if (n > static_cast<uint64_t>(INT_MAX)) {
        throw_oom(env, "a list longer than a Java array");
        ok = false;
        return nullptr;
    }
    unique_block<jlong> spans(static_cast<jlong *>(std::malloc(n * sizeof(jlong))));
    if (!spans) {
        throw_oom(env, "a list of texts");
        ok = false;
        return nullptr;
    }
    for (uint64_t i = 0; i < n; ++i) spans.get()[i] = span(c, texts[i]);
    jlongArray a = env->NewLongArray(static_cast<jsize>(n));
    if (!a) {
        ok = false;
        return nullptr;
    }
    env->SetLongArrayRegion(a, 0, static_cast<jsize>(n), spans.get());
    return a;
}

// E[] of n elements' value objects; as span_array() otherwise.
template <class E>
jobjectArray object_array(JNIEnv *env, pool_cursor &c, const E *elements, uint64_t n,
                          bool &ok) noexcept {
    if (n == 0 || !elements) return nullptr;
    if (n > static_cast<uint64_t>(INT_MAX)) {
        throw_oom(env, "a list longer than a Java array");
        ok = false;
        return nullptr;
    }
    jobjectArray a = env->NewObjectArray(static_cast<jsize>(n), java_class<E>::cls, nullptr);
    if (!a) {
        ok = false;
        return nullptr;
    }
    for (jsize i = 0; i < static_cast<jsize>(n); ++i) {
        jobject o = to_java(env, c, elements[i], -1);
        if (!o) {
            ok = false;
            return nullptr;
        }
        env->SetObjectArrayElement(a, i, o);
        env->DeleteLocalRef(o);
    }
    return a;
}

// Each field into the next constructor argument. After a failure the rest
// are passed over; the exception stays pending.
template <class T>
struct write_args {
    JNIEnv *env;
    pool_cursor &c;
    const T &r;
    jvalue *args;
    int n;
    bool ok = true;

    void text(const char *, char *T::*f) noexcept { args[n++].j = span(c, r.*f); }
    void i32(const char *, int32_t T::*f, int32_t absent) noexcept {
        if (!ok) return;
        const int32_t v = r.*f;
        if (!boxed(absent)) {
            args[n++].i = v;
        } else if (v == absent) {
            args[n++].l = nullptr;
        } else {
            args[n++].l = env->CallStaticObjectMethod(R.integer, R.integer_of, jint{v});
            ok = !env->ExceptionCheck();
        }
    }
    void tri(const char *, int32_t T::*f, int32_t) noexcept {
        const int32_t v = r.*f;
        args[n++].l = v == 1 ? R.boolean_true : v == 0 ? R.boolean_false : nullptr;
    }
    void real(const char *, double T::*f, double absent) noexcept {
        if (!ok) return;
        const double v = r.*f;
        if (!boxed(absent)) {
            args[n++].d = v;
        } else if (is_absent(v, absent)) {
            args[n++].l = nullptr;
        } else {
            args[n++].l = env->CallStaticObjectMethod(R.real, R.real_of, jdouble{v});
            ok = !env->ExceptionCheck();
        }
    }
    void texts(const char *, char **T::*f, uint64_t T::*count, uint32_t) noexcept {
        if (!ok) return;
        args[n++].l = span_array(env, c, r.*f, r.*count, ok);
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*count, uint32_t) noexcept {
        if (!ok) return;
        args[n++].l = object_array(env, c, r.*f, r.*count, ok);
    }
};

// One value object. A type whose arguments include new references is made in
// a local frame of its own, so that they go when it is made, however long
// the list it sits in; each such argument holds one reference at a time, and
// so does the object. `json` is the export's span, for the types exported.
template <class T>
jobject to_java(JNIEnv *env, pool_cursor &c, const T &r, jlong json) noexcept {
    const bool framed = java_class<T>::ref_args > 0;
    if (framed && env->PushLocalFrame(java_class<T>::ref_args + 2) != 0) return nullptr;
    jvalue args[max_args];
    args[0].l = c.pool;
    write_args<T> w{env, c, r, args, 1};
    each_field(w, type_tag<T>{});
    if constexpr (java_type<T>::exported) args[w.n++].j = json;
    (void)json;
    jobject o = w.ok ? env->NewObjectA(java_class<T>::cls, java_class<T>::ctor, args) : nullptr;
    return framed ? env->PopLocalFrame(o) : o;
}

// A result list of g_dv; record i is exported as record i of its list.
template <class T>
jobjectArray list_to_java(JNIEnv *env, const T *records, uint64_t count) noexcept {
    if (count > static_cast<uint64_t>(INT_MAX)) {
        throw_oom(env, "a result list longer than a Java array");
        return nullptr;
    }
    const auto n = static_cast<jsize>(count);
    jobjectArray a = env->NewObjectArray(n, java_class<T>::cls, nullptr);
    if (!a) return nullptr;
    pool_buffer buffer;
    for (jsize i = 0; i < n; ++i) {
        buffer.clear();
        bool ok = true;
        each_field(collect_texts<T>{{}, buffer, records[i], ok}, type_tag<T>{});
        const uint64_t json_at = buffer.len;
        size_t json_len = 0;
        if constexpr (java_type<T>::exported) {
            unique_block<char> json(java_type<T>::export_json(i));
            json_len = json ? std::strlen(json.get()) : 0;
            ok = ok && json && buffer.add(json.get(), json_len);
        }
        if (!ok) {
            throw_oom(env, "a record's texts");
            env->DeleteLocalRef(a);
            return nullptr;
        }
        jbyteArray pool = env->NewByteArray(static_cast<jsize>(buffer.len));
        if (!pool) {
            env->DeleteLocalRef(a);
            return nullptr;
        }
        env->SetByteArrayRegion(pool, 0, static_cast<jsize>(buffer.len),
                                reinterpret_cast<const jbyte *>(buffer.buf));
        pool_cursor c{pool, 0};
        const jlong json = static_cast<jlong>(json_at) << 32 | static_cast<jlong>(json_len);
        jobject o = to_java(env, c, records[i], json);
        env->DeleteLocalRef(pool);
        if (!o) {
            env->DeleteLocalRef(a);
            return nullptr;
        }
        env->SetObjectArrayElement(a, i, o);
        env->DeleteLocalRef(o);
    }
    return a;
}

// Every type of the schema, elements before the records that hold them.
template <class... T>
struct all_types {
    static bool init(JNIEnv *env) noexcept { return (init_class<T>(env) && ...); }
    static void release(JNIEnv *env) noexcept { (release_class<T>(env), ...); }
};
using schema_types = all_types<dv_rating, dv_basic, dv_cast, dv_picture, dv_provider, dv_video,
                               dv_detail, dv_trans_item, dv_trans>;

}  // namespace

bool init_records(JNIEnv *env) noexcept { return schema_types::init(env); }

void release_records(JNIEnv *env) noexcept { schema_types::release(env); }

jobjectArray basics_to_java(JNIEnv *env) noexcept {
    return list_to_java(env, g_dv.basics, g_dv.basics_count);
}

jobjectArray details_to_java(JNIEnv *env) noexcept {
    return list_to_java(env, g_dv.details, g_dv.details_count);
}

jobjectArray translations_to_java(JNIEnv *env) noexcept {
    return list_to_java(env, g_dv.translations, g_dv.translations_count);
}

}  // namespace dvj
