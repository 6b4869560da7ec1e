// dvmovie_py_schema: prints what the Python tests compare the package's record
// classes and ctypes layouts with, straight from the record schema and the
// public header. One line per item, tab-separated:
//
//   field TYPE NAME KIND ABSENT OFFSET COUNT_OFFSET ACCESSOR COUNT_ACCESSOR
//         KEY NKEY ELEMENT SECTION
//   size TYPE BYTES
//   member TYPE NAME OFFSET
//
// KIND is text, int, tri, real, texts or list; OFFSET is the member's offset
// in its struct, COUNT_OFFSET that of a list's count ("-" for other kinds);
// ACCESSOR reads the field (for a text list its entry, for an element's
// field the element accessor), "-" for none; KEY and NKEY are the export's
// member names; ELEMENT is a list's element type; SECTION the DV_DETAIL_*
// bits a list belongs to. "size" gives sizeof of each record, element and
// table type, "member" the offsets of the fields of g_dv, of the
// many-request structs and of the option structs that the package reads or
// writes.
#include "dvmovie.h"
#include "dvmovie_http.h"
#include "dvmovie_schema.h"
#if __has_include("dvmovie_policy.h")
#include "dvmovie_policy.h"
#define DVMOVIE_PY_POLICY 1
#endif
#if __has_include("dvmovie_store.h")
#include "dvmovie_store.h"
#define DVMOVIE_PY_STORE 1
#endif

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace {

const char *dash(const char *s) { return *s ? s : "-"; }

void row(const char *type, const char *field, const char *kind, double absent, size_t offset,
         long count_offset, const char *accessor, const char *count_accessor, const char *key,
         const char *nkey, const char *element, unsigned section) {
    char absent_text[32];
    if (std::isnan(absent))
        std::snprintf(absent_text, sizeof absent_text, "nan");
    else
        std::snprintf(absent_text, sizeof absent_text, "%g", absent);
    char count_text[32] = "-";
    if (count_offset >= 0) std::snprintf(count_text, sizeof count_text, "%ld", count_offset);
    std::printf("field\t%s\t%s\t%s\t%s\t%zu\t%s\t%s\t%s\t%s\t%s\t%s\t%u\n", type, field, kind,
                absent_text, offset, count_text, dash(accessor), dash(count_accessor), dash(key),
                dash(nkey), dash(element), section);
}

#define ACC_Y(name) name
#define ACC_N(name) ""
#define AT(type, f) offsetof(type, f)

// A record's fields: ctx is (list, type).
#define D_TEXT(f, acc, key, list, type) \
    row(#type, #f, "text", 0, AT(type, f), -1, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "", 0);
#define D_INT(f, absent, acc, none, key, list, type)                                         \
    row(#type, #f, "int", absent, AT(type, f), -1, ACC_##acc("dvmovie_" #list "_" #f), "", key, \
        "", "", 0);
#define D_TRI(f, acc, key, list, type) \
    row(#type, #f, "tri", -1, AT(type, f), -1, ACC_##acc("dvmovie_" #list "_" #f), "", key, "", "", 0);
#define D_REAL(f, absent, acc, none, key, list, type)                                         \
    row(#type, #f, "real", absent, AT(type, f), -1, ACC_##acc("dvmovie_" #list "_" #f), "", key, \
        "", "", 0);
#define D_TEXTS(f, count, section, entry, key, nkey, list, type)                              \
    row(#type, #f, "texts", 0, AT(type, f), static_cast<long>(AT(type, count)),               \
        "dvmovie_" #list "_" #entry, "dvmovie_" #list "_" #count, key, nkey, "", section);
#define D_LIST(f, etype, count, section, prefix, key, nkey, list, type)                       \
    row(#type, #f, "list", 0, AT(type, f), static_cast<long>(AT(type, count)), "",            \
        "dvmovie_" #list "_" #count, key, nkey, #etype, section);                              \
    DV_FIELDS_##etype(E, list, prefix, etype)                                                  \
    std::printf("size\t%s\t%zu\n", #etype, sizeof(etype));

// An element's fields: ctx is (list, prefix, element type).
#define E_TEXT(f, acc, key, list, prefix, etype)                                              \
    row(#etype, #f, "text", 0, AT(etype, f), -1, ACC_##acc("dvmovie_" #list "_" #prefix #f), "", \
        key, "", "", 0);
#define E_INT(f, absent, acc, none, key, list, prefix, etype)                                 \
    row(#etype, #f, "int", absent, AT(etype, f), -1,                                          \
        ACC_##acc("dvmovie_" #list "_" #prefix #f), "", key, "", "", 0);
#define E_REAL(f, absent, acc, none, key, list, prefix, etype)                                \
    row(#etype, #f, "real", absent, AT(etype, f), -1,                                         \
        ACC_##acc("dvmovie_" #list "_" #prefix #f), "", key, "", "", 0);

#define D_RECORD(list, type, array, count, unused) \
    DV_FIELDS_##type(D, list, type) std::printf("size\t%s\t%zu\n", #type, sizeof(type));

#define MEMBER(type, f) std::printf("member\t%s\t%s\t%zu\n", #type, #f, offsetof(type, f));

}  // namespace

int main() {
    DV_RESULT_LISTS(D_RECORD, 0)

    MEMBER(dv_state, io)
    MEMBER(dv_state, io_installed)
    MEMBER(dv_state, host)
    MEMBER(dv_state, last_error)
    MEMBER(dv_state, last_http_code)
    MEMBER(dv_state, headers)
    MEMBER(dv_state, header_count)
    MEMBER(dv_state, basics)
    MEMBER(dv_state, basics_count)
    MEMBER(dv_state, details)
    MEMBER(dv_state, details_count)
    MEMBER(dv_state, translations)
    MEMBER(dv_state, translations_count)
    MEMBER(dv_state, cache)
    MEMBER(dv_state, ttl_basic)
    MEMBER(dv_state, batch_ceiling)
    std::printf("size\tdv_state\t%zu\n", sizeof(dv_state));
    std::printf("size\tdv_header\t%zu\n", sizeof(dv_header));
    MEMBER(dv_header, value)
    MEMBER(dravik_io, get)
    MEMBER(dravik_io, post)
    MEMBER(dravik_io, free)
    std::printf("size\tdravik_io\t%zu\n", sizeof(dravik_io));
    MEMBER(dravik_io_many, send)
    MEMBER(dravik_io_many, free)
    std::printf("size\tdravik_io_many\t%zu\n", sizeof(dravik_io_many));
    MEMBER(dv_request, url)
    MEMBER(dv_request, body)
    MEMBER(dv_request, body_len)
    MEMBER(dv_request, content_type)
    MEMBER(dv_request, header_lines)
    MEMBER(dv_request, header_line_count)
    std::printf("size\tdv_request\t%zu\n", sizeof(dv_request));
    MEMBER(dv_answer, status)
    MEMBER(dv_answer, body)
    MEMBER(dv_answer, body_len)
    MEMBER(dv_answer, headers)
    MEMBER(dv_answer, header_count)
    MEMBER(dv_answer, error)
    std::printf("size\tdv_answer\t%zu\n", sizeof(dv_answer));

#define OPTIONS(type) \
    std::printf("size\t%s\t%zu\n", #type, sizeof(type));
    MEMBER(dvmovie_http_options, connect_timeout_ms)
    MEMBER(dvmovie_http_options, ca_file)
    MEMBER(dvmovie_http_options, user_agent)
    MEMBER(dvmovie_http_options, max_body_bytes)
    MEMBER(dvmovie_http_options, retry_max_wait_ms)
    OPTIONS(dvmovie_http_options)
#ifdef DVMOVIE_PY_STORE
    MEMBER(dvmovie_store_options, path)
    MEMBER(dvmovie_store_options, max_bytes)
    MEMBER(dvmovie_store_options, max_stale_s)
    MEMBER(dvmovie_store_options, offline)
    MEMBER(dvmovie_store_options, busy_timeout_ms)
    MEMBER(dvmovie_store_options, clock)
    MEMBER(dvmovie_store_options, clock_ctx)
    OPTIONS(dvmovie_store_options)
#endif
#ifdef DVMOVIE_PY_POLICY
    MEMBER(dvmovie_policy_options, rate_per_second)
    MEMBER(dvmovie_policy_options, burst)
    MEMBER(dvmovie_policy_options, breaker_cooldown_ms)
    MEMBER(dvmovie_policy_options, clock_ctx)
    MEMBER(dvmovie_policy_options, clock_ms)
    MEMBER(dvmovie_policy_options, sleep_ms)
    MEMBER(dvmovie_policy_options, epoch_seconds)
    OPTIONS(dvmovie_policy_options)
#endif
    return std::fflush(stdout) == 0 ? 0 : 1;
}
