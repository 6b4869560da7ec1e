// libdvmovie_jni_test: what the Java tests read from the C side, to compare the
// binding's value objects with.
//
//   NativeSchema.describe()        every field of the record schema, one line
//                                  each, straight from the X-macro lists
//   NativeSchema.access(name,i,j)  any of the library's accessors by name,
//                                  from the accessor table of the schema
//
// It reads the result lists directly, bypassing the binding's lock: the tests
// call it only from one thread, right after a fetch.
#include "dvmovie.h"
#include "dvmovie_schema.h"

#include <jni.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One line per field, tab-separated:
//   type field kind absent accessor count_accessor key nkey element
// where accessor reads the field (for a list: an element's field, a text
// list's entry), "-" for none; key and nkey are the export's member names,
// "-" when it has none.
std::string lines;

void row(const char *type, const char *field, const char *kind, double absent,
         const char *accessor, const char *count_accessor, const char *key, const char *nkey,
         const char *element) {
    char absent_text[32];
    if (std::isnan(absent))
        std::snprintf(absent_text, sizeof absent_text, "nan");
    else
        std::snprintf(absent_text, sizeof absent_text, "%g", absent);
    auto dash = [](const char *s) { return *s ? s : "-"; };
    lines += std::string(type) + '\t' + field + '\t' + kind + '\t' + absent_text + '\t' +
             dash(accessor) + '\t' + dash(count_accessor) + '\t' + dash(key) + '\t' + dash(nkey) +
             '\t' + dash(element) + '\n';
}

#define ACC_Y(name) name
#define ACC_N(name) ""

// A record's fields: ctx is (list, type).
#define D_TEXT(f, acc, key, list, type) \
    row(#type, #f, "text", 0, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "");
#define D_INT(f, absent, acc, none, key, list, type) \
    row(#type, #f, "int", absent, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "");
#define D_TRI(f, acc, key, list, type) \
    row(#type, #f, "tri", -1, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "");
#define D_REAL(f, absent, acc, none, key, list, type) \
    row(#type, #f, "real", absent, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "");
#define D_TEXTS(f, count, section, entry, key, nkey, list, type)                                 \
    row(#type, #f, "texts", 0, "dvmovie_" #list "_" #entry, "dvmovie_" #list "_" #count, key, \
        nkey, "");
#define D_LIST(f, etype, count, section, prefix, key, nkey, list, type)                           \
    row(#type, #f, "list", 0, "", "dvmovie_" #list "_" #count, key, nkey, #etype);              \
    DV_FIELDS_##etype(E, list, prefix, etype)

// An element's fields: ctx is (list, prefix, element type).
#define E_TEXT(f, acc, key, list, prefix, etype) \
    row(#etype, #f, "text", 0, ACC_##acc("dvmovie_" #list "_" #prefix #f), "", key, "", "");
#define E_INT(f, absent, acc, none, key, list, prefix, etype) \
    row(#etype, #f, "int", absent, ACC_##acc("dvmovie_" #list "_" #prefix #f), "", key, "", "");
#define E_REAL(f, absent, acc, none, key, list, prefix, etype) \
    row(#etype, #f, "real", absent, ACC_##acc("dvmovie_" #list "_" #prefix #f), "", key, "", "");

#define D_RECORD(list, type, array, count, unused) DV_FIELDS_##type(D, list, type)

void describe_all() {
    if (lines.empty()) { DV_RESULT_LISTS(D_RECORD, 0) }
}

// The accessors by name, from the schema's accessor table.
struct value {
    enum { text, i32, real } kind;
    const char *s;
    int32_t i;
    double d;
};
value of(const char *s) { return value{value::text, s, 0, 0}; }
value of(int32_t i) { return value{value::i32, nullptr, i, 0}; }
value of(double d) { return value{value::real, nullptr, 0, d}; }

struct accessor {
    const char *name;
    value (*read)(int32_t i, int32_t j);
};

#define A_COUNT(list, count) \
    {"dvmovie_" #list "_count", [](int32_t, int32_t) { return of(dvmovie_##list##_count()); }},
#define A_FIELD(list, name, type, none, expr) \
    {"dvmovie_" #list "_" #name, [](int32_t i, int32_t) { return of(dvmovie_##list##_##name(i)); }},
#define A_SIZE(list, name, n) A_FIELD(list, name, int32_t, 0, 0)
#define A_ENTRY(list, name, type, none, n, expr)                      \
    {"dvmovie_" #list "_" #name,                                      \
     [](int32_t i, int32_t j) { return of(dvmovie_##list##_##name(i, j)); }},

const accessor accessors[] = {DV_ACCESSORS(A_COUNT, A_FIELD, A_SIZE, A_ENTRY)};

jbyteArray bytes(JNIEnv *env, const char *s, size_t n) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
    if (a) env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte *>(s));
    return a;
}

jbyteArray describe(JNIEnv *env, jclass) {
    describe_all();
    return bytes(env, lines.data(), lines.size());
}

// A text comes back as byte[] (null for NULL), a number boxed; an unknown
// name throws IllegalArgumentException.
jobject access(JNIEnv *env, jclass, jbyteArray name, jint i, jint j) {
    const jsize n = env->GetArrayLength(name);
    std::string wanted(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(name, 0, n, reinterpret_cast<jbyte *>(&wanted[0]));
    for (const accessor &a : accessors) {
        if (wanted != a.name) continue;
        const value v = a.read(i, j);
        switch (v.kind) {
        case value::text:
            return v.s ? bytes(env, v.s, std::strlen(v.s)) : nullptr;
        case value::i32: {
            jclass c = env->FindClass("java/lang/Integer");
            jmethodID m = env->GetStaticMethodID(c, "valueOf", "(I)Ljava/lang/Integer;");
            return env->CallStaticObjectMethod(c, m, jint{v.i});
        }
        case value::real: {
            jclass c = env->FindClass("java/lang/Double");
            jmethodID m = env->GetStaticMethodID(c, "valueOf", "(D)Ljava/lang/Double;");
            return env->CallStaticObjectMethod(c, m, jdouble{v.d});
        }
        }
    }
    jclass e = env->FindClass("java/lang/IllegalArgumentException");
    env->ThrowNew(e, ("no accessor " + wanted).c_str());
    return nullptr;
}

template <class F>
void *fn(F *f) {
    return reinterpret_cast<void *>(f);
}

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    jclass cls = env->FindClass("org/dvmovie/NativeSchema");
    if (!cls) return JNI_ERR;
    const JNINativeMethod methods[] = {
        {const_cast<char *>("describe"), const_cast<char *>("()[B"), fn(describe)},
        {const_cast<char *>("access"), const_cast<char *>("([BII)Ljava/lang/Object;"),
         fn(access)},
    };
    if (env->RegisterNatives(cls, methods, 2) != JNI_OK) return JNI_ERR;
    return JNI_VERSION_1_6;
}
