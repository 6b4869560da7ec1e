// Records across JNI as flat blocks: what a fetch left comes back as its
// status (its code, HTTP status, error text and response headers) and its
// records, which Java turns into value objects (org.dvmovie.Flat and Record
// read them). One record or none follows the status in the same byte[];
// more come as a byte[][] whose first array is the status and whose others
// hold one record each, which its Java object keeps as it is. Written and
// read by walking the library's one record schema (dvmovie_schema.h), so a
// field added there is carried without a line here; the Java side checks its
// own list of fields against schema_text() when the glue loads.
//
// The blocks, all numbers little-endian:
//   status   i32 code, i32 answer (isMovie's: 0 or 1), i64 HTTP status,
//            text error, i32 header count or -1 when the call made no
//            request, each header as text name and text value, i32 record
//            count; in the one-array form, the record as i32 length and its
//            fields
//   record   each field in the schema's order:
//     text            i32 length or -1 for none, then its bytes
//     int, absent 0   i32                                  (kind I)
//     int, otherwise  u8 1 then i32, or u8 0 for absent    (kind i)
//     tri-state       u8 1 true, 0 false, 2 absent         (kind B)
//     real, absent 0  f64                                  (kind D)
//     real, otherwise u8 1 then f64, or u8 0 for absent    (kind d)
//     texts           i32 count, then the texts            (kind S)
//     list of E       i32 count, then each E as i32 length and its fields
//                                                          (kind L)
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

// What the call just made left, and the records of `list`, in one of the
// two forms above; the status goes in `out` when it fits there, else in a
// new array. nullptr with an exception pending (out of memory, or a record
// larger than a Java array).
jobject outcome(JNIEnv *env, jbyteArray out, int32_t code, int32_t answer, bool requested,
                records list) noexcept;

// The JSON export of one record given as its flat fields (kind 0 basic, 1
// detail), as the library writes it;
// nullptr with an exception pending when memory runs out or the fields
// cannot be read (IllegalArgumentException).
jbyteArray export_json(JNIEnv *env, jint kind, jbyteArray record) noexcept;

}  // namespace dvj

#endif
