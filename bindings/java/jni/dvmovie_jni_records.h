// Records into Java value objects, generated from the library's one record
// schema (dvmovie_schema.h): each field of a record becomes one argument of
// its Java class's constructor, in the schema's order.
#ifndef DVMOVIE_JNI_RECORDS_H
#define DVMOVIE_JNI_RECORDS_H

#include <jni.h>

namespace dvj {

// Finds every value class and its constructor, whose signature is written
// from the schema: a Java class that disagrees with the schema in the number,
// order or kind of its fields fails here, when the library loads. false with
// an exception pending.
[[nodiscard]] bool init_records(JNIEnv *env) noexcept;
void release_records(JNIEnv *env) noexcept;

// The result lists of g_dv as they stand, as arrays of value objects;
// nullptr with an exception pending.
jobjectArray basics_to_java(JNIEnv *env) noexcept;
jobjectArray details_to_java(JNIEnv *env) noexcept;
jobjectArray translations_to_java(JNIEnv *env) noexcept;

}  // namespace dvj

#endif
