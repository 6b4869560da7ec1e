// What the client prints: records whole or as the library's export, and
// translation sets, each a JSON text of its own line.
//
// Whole records and translation sets are written from the library's one
// record schema (src/kit/dvmovie_schema.h): every row whose field has an accessor
// becomes a call of that accessor, so a field added there with an accessor is
// printed here without a change. Fields without an accessor are left out:
// the client reads the library as a C application does, through the
// accessors.
#include "dvmovie_cli.h"
#include "dvmovie_schema.h"

#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dvcli {

namespace {

using MutDoc = std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)>;
using Text = std::unique_ptr<char, decltype(&std::free)>;

yyjson_write_flag write_flags(bool pretty) {
    // Texts are passed on byte for byte, as the library's export does.
    yyjson_write_flag f = YYJSON_WRITE_ALLOW_INVALID_UNICODE;
    if (pretty) f |= YYJSON_WRITE_PRETTY_TWO_SPACES;
    return f;
}

// The document as one line (or indented), or false when memory ran out.
bool print_doc(yyjson_mut_doc *doc, bool pretty) {
    Text text(yyjson_mut_write(doc, write_flags(pretty), nullptr), &std::free);
    if (!text) return false;
    std::puts(text.get());
    return true;
}

// A JSON array or object being filled. The first addition that fails (memory
// ran out) clears `ok`; later ones fail too, since yyjson ignores a missing
// container, and the record is then not printed.
struct Array;

struct Object {
    yyjson_mut_doc *doc;
    yyjson_mut_val *val;
    bool &ok;

    void put(const char *key, const char *text) {
        ok &= text ? yyjson_mut_obj_add_str(doc, val, key, text)
                   : yyjson_mut_obj_add_null(doc, val, key);
    }
    void put(const char *key, int32_t v) { ok &= yyjson_mut_obj_add_int(doc, val, key, v); }
    // NaN (absent) and infinities have no JSON form: null.
    void put(const char *key, double v) {
        ok &= std::isfinite(v) ? yyjson_mut_obj_add_real(doc, val, key, v)
                               : yyjson_mut_obj_add_null(doc, val, key);
    }
    // A tri-state: 1 true, 0 false, anything else (absent is -1) null.
    void tri(const char *key, int32_t v) {
        ok &= v == 1 || v == 0 ? yyjson_mut_obj_add_bool(doc, val, key, v == 1)
                               : yyjson_mut_obj_add_null(doc, val, key);
    }
    Array array(const char *key);
};

struct Array {
    yyjson_mut_doc *doc;
    yyjson_mut_val *val;
    bool &ok;

    void put(const char *text) {
        ok &= text ? yyjson_mut_arr_add_str(doc, val, text) : yyjson_mut_arr_add_null(doc, val);
    }
    Object object() {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, val);
        ok &= o != nullptr;
        return Object{doc, o, ok};
    }
};

Array Object::array(const char *key) {
    yyjson_mut_val *a = yyjson_mut_obj_add_arr(doc, val, key);
    ok &= a != nullptr;
    return Array{doc, a, ok};
}

// The schema's rows as calls of the accessors of record i of result list
// `list`, each field under its own name (put picks the JSON type by the
// accessor's). Lists become arrays of their entries
// (an element's fields read by dvmovie_<list>_<prefix><field>(i, j)); a list
// whose section was not fetched is empty, as its accessors say.
#define DVC_PUT(f, acc, list) DV_IF_##acc(o.put(#f, dvmovie_##list##_##f(i));)
#define DVC_TEXT(f, acc, key, list) DVC_PUT(f, acc, list)
#define DVC_INT(f, absent, acc, none, key, list) DVC_PUT(f, acc, list)
#define DVC_TRI(f, acc, key, list) DV_IF_##acc(o.tri(#f, dvmovie_##list##_##f(i));)
#define DVC_REAL(f, absent, acc, none, key, list) DVC_PUT(f, acc, list)
#define DVC_TEXTS(f, count, section, entry, key, nkey, list)                  \
    {                                                                         \
        Array a = o.array(#f);                                                \
        for (int32_t j = 0, n = dvmovie_##list##_##count(i); j < n; ++j)      \
            a.put(dvmovie_##list##_##entry(i, j));                            \
    }
#define DVC_LIST(f, type, count, section, prefix, key, nkey, list)            \
    {                                                                         \
        Array a = o.array(#f);                                                \
        for (int32_t j = 0, n = dvmovie_##list##_##count(i); j < n; ++j) {    \
            Object e = a.object();                                            \
            DV_FIELDS_##type(DVCE, list, prefix)                              \
        }                                                                     \
    }
#define DVCE_PUT(f, acc, list, prefix) DV_IF_##acc(e.put(#f, dvmovie_##list##_##prefix##f(i, j));)
#define DVCE_TEXT(f, acc, key, list, prefix) DVCE_PUT(f, acc, list, prefix)
#define DVCE_INT(f, absent, acc, none, key, list, prefix) DVCE_PUT(f, acc, list, prefix)
#define DVCE_TRI(f, acc, key, list, prefix) \
    DV_IF_##acc(e.tri(#f, dvmovie_##list##_##prefix##f(i, j));)
#define DVCE_REAL(f, absent, acc, none, key, list, prefix) DVCE_PUT(f, acc, list, prefix)

void write_basic(Object &o, int32_t i) { DV_FIELDS_dv_basic(DVC, basic) }
void write_detail(Object &o, int32_t i) { DV_FIELDS_dv_detail(DVC, detail) }

#undef DVCE_REAL
#undef DVCE_TRI
#undef DVCE_INT
#undef DVCE_TEXT
#undef DVCE_PUT
#undef DVC_LIST
#undef DVC_TEXTS
#undef DVC_REAL
#undef DVC_TRI
#undef DVC_INT
#undef DVC_TEXT
#undef DVC_PUT

bool print_whole(int32_t i, void (*write)(Object &, int32_t), bool pretty) {
    MutDoc doc(yyjson_mut_doc_new(nullptr), &yyjson_mut_doc_free);
    if (!doc) return false;
    bool ok = true;
    Object root{doc.get(), yyjson_mut_obj(doc.get()), ok};
    if (!root.val) return false;
    yyjson_mut_doc_set_root(doc.get(), root.val);
    write(root, i);
    return ok && print_doc(doc.get(), pretty);
}

// One compact JSON text of the library, re-indented with --pretty.
bool print_exported(char *(*to_json)(int32_t), int32_t i, bool pretty) {
    Text json(to_json(i), &std::free);
    if (!json) return false;
    if (pretty) {
        using Doc = std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)>;
        Doc doc(yyjson_read(json.get(), std::strlen(json.get()), YYJSON_READ_ALLOW_INVALID_UNICODE),
                &yyjson_doc_free);
        Text text(doc ? yyjson_write(doc.get(), write_flags(true), nullptr) : nullptr, &std::free);
        if (text) {
            std::puts(text.get());
            return true;
        }
        // Not readable back: printed as the library made it.
    }
    std::puts(json.get());
    return true;
}

// One translation set as {"imDbId":..., "items":[{...}, ...]}: the rows with
// an accessor, each under the first member name its read column gives, the
// name the service writes.
#define DVT_NAME(rule) rule.names[0].data()
#define DVT_TEXT(f, acc, key, read, list) \
    DV_IF_##acc(o.put(DVT_NAME(DV_READ_##read), dvmovie_##list##_##f(i));)
#define DVT_INT(f, absent, acc, none, key, read, list) DVT_TEXT(f, acc, key, read, list)
#define DVT_TRI(f, acc, key, read, list) \
    DV_IF_##acc(o.tri(DVT_NAME(DV_READ_##read), dvmovie_##list##_##f(i));)
#define DVT_REAL(f, absent, acc, none, key, read, list) DVT_TEXT(f, acc, key, read, list)
#define DVT_TEXTS(f, count, section, entry, key, nkey, read, list)             \
    {                                                                          \
        Array a = o.array(DVT_NAME(DV_READ_##read));                           \
        for (int32_t j = 0, n = dvmovie_##list##_##count(i); j < n; ++j)       \
            a.put(dvmovie_##list##_##entry(i, j));                             \
    }
#define DVT_LIST(f, type, count, section, prefix, key, nkey, read, list)       \
    {                                                                          \
        Array a = o.array(DVT_NAME(DV_READ_##read));                           \
        for (int32_t j = 0, n = dvmovie_##list##_##count(i); j < n; ++j) {     \
            Object e = a.object();                                             \
            DV_SCHEMA_##type(DVTE, list, prefix)                               \
        }                                                                      \
    }
#define DVTE_TEXT(f, acc, key, read, list, prefix) \
    DV_IF_##acc(e.put(DVT_NAME(DV_READ_##read), dvmovie_##list##_##prefix##f(i, j));)
#define DVTE_INT(f, absent, acc, none, key, read, list, prefix) \
    DVTE_TEXT(f, acc, key, read, list, prefix)
#define DVTE_TRI(f, acc, key, read, list, prefix) \
    DV_IF_##acc(e.tri(DVT_NAME(DV_READ_##read), dvmovie_##list##_##prefix##f(i, j));)
#define DVTE_REAL(f, absent, acc, none, key, read, list, prefix) \
    DVTE_TEXT(f, acc, key, read, list, prefix)

void write_translation(Object &o, int32_t i) { DV_SCHEMA_dv_trans(DVT, trans) }

#undef DVTE_REAL
#undef DVTE_TRI
#undef DVTE_INT
#undef DVTE_TEXT
#undef DVT_LIST
#undef DVT_TEXTS
#undef DVT_REAL
#undef DVT_TRI
#undef DVT_INT
#undef DVT_TEXT
#undef DVT_NAME

}  // namespace

bool print_records(RecordList list, bool exported, bool pretty) {
    const bool basic = list == RecordList::basic;
    const int32_t count = basic ? dvmovie_basic_count() : dvmovie_detail_count();
    for (int32_t i = 0; i < count; ++i) {
        bool printed = exported ? print_exported(basic ? dvmovie_basic_to_json
                                                       : dvmovie_detail_to_json,
                                                 i, pretty)
                                : print_whole(i, basic ? write_basic : write_detail, pretty);
        if (!printed) return false;
    }
    return true;
}

bool print_translations(bool pretty) {
    for (int32_t i = 0; i < dvmovie_trans_count(); ++i)
        if (!print_whole(i, write_translation, pretty)) return false;
    return true;
}

}  // namespace dvcli
