// Records across JNI as flat blocks: one byte[] per call holding what the
// call left (its code, status, error text and response headers) and the
// records of the result list it filled, which Java turns into value objects
// (org.dvmovie.Flat reads it). Written and read by walking the library's one
// record schema (dvmovie_schema.h), so a field added there is carried without
// a line here; the Java side checks its own list of fields against
// schema_text() when the glue loads.
//
// The block, all numbers little-endian:
//   outcome  i32 code, i32 answer (isMovie's: 0 or 1), i64 HTTP status,
//            text error, i32 header count or -1 when the call made no
//            request, each header as text name and text value, i32 record
//            count, the records
//   record   i32 length of the fields that follow, then each field in the
//            schema's order:
//     text            i32 length or -1 for none, then its bytes
//     int, absent 0   i32                                  (kind I)
//     int, otherwise  u8 1 then i32, or u8 0 for absent    (kind i)
//     tri-state       u8 1 true, 0 false, 2 absent         (kind B)
//     real, absent 0  f64                                  (kind D)
//     real, otherwise u8 1 then f64, or u8 0 for absent    (kind d)
//     texts           i32 count, then the texts            (kind S)
//     list of E       i32 count, then E records            (kind L)
#ifndef DVMOVIE_JNI_RECORDS_H
#define DVMOVIE_JNI_RECORDS_H

#include <jni.h>

#include <cstdint>

namespace dvj {

// The schema as Java compares it with its own: per type, in the schema's
// order, "Class{field:K,...,list:L/Element}" joined by ";", with the kind
// letters above. nullptr with an exception pending.
jbyteArray schema_text(JNIEnv *env) noexcept;

// Which result list an outcome carries.
enum class records { none, basics, details, translations };

// What the call just made left, and the records of `list`: in `out` when the
// block fits there, else in a new array. nullptr with an exception pending
// (out of memory, or a block larger than a Java array).
jbyteArray outcome(JNIEnv *env, jbyteArray out, int32_t code, int32_t answer, bool requested,
                   records list) noexcept;

// The JSON export of one record given as a flat record (kind 0 basic, 1
// detail), as the library writes it; nullptr with an exception pending when
// memory runs out or the record cannot be read (IllegalArgumentException).
jbyteArray export_json(JNIEnv *env, jint kind, jbyteArray record) noexcept;

}  // namespace dvj

#endif
