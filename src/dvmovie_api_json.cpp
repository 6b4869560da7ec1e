// The JSON export: compact JSON text of one basic or detail result record,
// with the members the schema gives a key, in field order.
#include "dvmovie_api_json_write.h"
#include "dvmovie_schema.h"

#include <cmath>

namespace {

using dvm::dv_ms;

// One record's text, written straight into the buffer. The buffer grows only
// by what is written, as appends of it would make it grow: a number goes in
// place when the room for its longest form is there already, else through a
// scratch area of that size and one append. A member whose key is "" is not
// written.
class record_writer {
public:
    // A member's key comes with its separator: every member goes out after a
    // comma, and the first one's becomes the opening brace when the text is
    // taken.
    template <size_t K, size_t N>
    void text(const char (&)[K], const char (&member)[N], const char *s) noexcept {
        if constexpr (K > 1) put_text(member, s);
    }

    template <size_t K, size_t N>
    void number(const char (&)[K], const char (&member)[N], int32_t v) noexcept {
        if constexpr (K > 1)
            put_number<N + 11>([&](char *d) { return dvm::put_i32(dvm::put_lit(d, member), v); });
    }

    // An absent double (NaN) is written as null.
    template <size_t K, size_t N>
    void number(const char (&)[K], const char (&member)[N], double v) noexcept {
        if constexpr (K > 1)
            put_number<N + 32>([&](char *d) {
                d = dvm::put_lit(d, member);
                return std::isnan(v) ? dvm::put_lit(d, "null") : reals_.put(d, v);
            });
    }

    // A tri-state: true, false, or null for absent (or any other value).
    template <size_t K, size_t N>
    void tri(const char (&)[K], const char (&member)[N], int32_t v) noexcept {
        if constexpr (K > 1) {
            put(member);
            if (v == 1)
                put("true");
            else if (v == 0)
                put("false");
            else
                put("null");
        }
    }

    // A list: its entries under one key, its count under the other.
    template <size_t K, size_t N, size_t C, size_t M, class E>
    void list(const char (&)[K], const char (&member)[N], const E *entries, const char (&)[C],
              const char (&count_member)[M], uint64_t count) noexcept {
        if constexpr (K > 1) write_entries(member, entries, count);
        if constexpr (C > 1)
            put_number<M + 20>(
                [&](char *d) { return dvm::put_u64(dvm::put_lit(d, count_member), count); });
    }

    // The text (a heap block the caller frees), or none when memory ran out.
    char *take() noexcept {
        put("}");
        if (ms_.size()) dvm::dv_ms_overwrite(&ms_, 0, "{", 1);
        return dvm::dv_ms_take(&ms_);
    }

private:
    // A list of texts: an array of strings.
    template <size_t N>
    void write_entries(const char (&member)[N], char *const *texts, uint64_t n) noexcept {
        put(member);
        put("[");
        for (uint64_t k = 0; k < n; ++k) put_entry(k, texts[k]);
        put("]");
    }

    // Ratings: an object of each source's value.
    template <size_t N>
    void write_entries(const char (&member)[N], const dv_rating *ratings, uint64_t n) noexcept {
        put(member);
        put("{");
        for (uint64_t k = 0; k < n; ++k) {
            put_entry(k, ratings[k].source);
            put_number<33>([&](char *d) {
                *d++ = ':';
                return reals_.put(d, ratings[k].value);
            });
        }
        put("}");
    }

    template <size_t N>
    void put(const char (&s)[N]) noexcept {
        dvm::dv_ms_lit(&ms_, s);
    }

    // The literal, then the text or null.
    template <size_t N>
    void put_text(const char (&lead)[N], const char *s) noexcept {
        dvm::json_esc(&ms_, lead, s);
    }

    // The k-th entry of a list: a text after a comma, the first without.
    void put_entry(uint64_t k, const char *s) noexcept {
        if (k)
            put_text(",", s);
        else
            put_text("", s);
    }

    // What write(d) writes at d, at most Most bytes; it gives the end, or none
    // when it failed.
    template <size_t Most, class Write>
    void put_number(Write write) noexcept {
        if (ms_.failed()) return;
        if (dvm::dv_ms_space(&ms_) >= Most) {
            if (char *end = write(dvm::dv_ms_reserve(&ms_, Most)))
                dvm::dv_ms_wrote(&ms_, end);
            else
                dvm::dv_ms_fail(&ms_);
            return;
        }
        char scratch[Most];
        if (char *end = write(scratch))
            dvm::dv_ms_append(&ms_, scratch, static_cast<uint64_t>(end - scratch));
        else
            dvm::dv_ms_fail(&ms_);
    }

    dv_ms ms_{};
    const dvm::real_format reals_;  // decided once for the whole text
};

#define DVJ_TEXT(f, acc, key, r) w.text(key, ",\"" key "\":", r.f);
#define DVJ_INT(f, absent, acc, none, key, r) w.number(key, ",\"" key "\":", r.f);
#define DVJ_TRI(f, acc, key, r) w.tri(key, ",\"" key "\":", r.f);
#define DVJ_REAL(f, absent, acc, none, key, r) w.number(key, ",\"" key "\":", r.f);
#define DVJ_TEXTS(f, count, section, entry, key, nkey, r) \
    w.list(key, ",\"" key "\":", r.f, nkey, ",\"" nkey "\":", r.count);
#define DVJ_LIST(f, type, count, section, prefix, key, nkey, r) \
    w.list(key, ",\"" key "\":", r.f, nkey, ",\"" nkey "\":", r.count);
#define DVJ_EXPORT(T)                          \
    char *export_record(const T &r) noexcept { \
        record_writer w;                       \
        DV_FIELDS_##T(DVJ, r) return w.take(); \
    }

DVJ_EXPORT(dv_basic)
DVJ_EXPORT(dv_detail)

#undef DVJ_EXPORT
#undef DVJ_LIST
#undef DVJ_TEXTS
#undef DVJ_REAL
#undef DVJ_TRI
#undef DVJ_INT
#undef DVJ_TEXT

template <class T>
char *export_at(const T *array, uint64_t count, int32_t i) noexcept {
    if (i < 0 || static_cast<uint64_t>(i) >= count || !array) return nullptr;
    return export_record(array[i]);
}

}  // namespace

extern "C" {

DVMOVIE_API char *dvmovie_basic_to_json(int32_t i) {
    return export_at(g_dv.basics, g_dv.basics_count, i);
}

DVMOVIE_API char *dvmovie_detail_to_json(int32_t i) {
    return export_at(g_dv.details, g_dv.details_count, i);
}

DVMOVIE_API char *dv_export_basic(const dv_basic *record) {
    return record ? export_record(*record) : nullptr;
}

DVMOVIE_API char *dv_export_detail(const dv_detail *record) {
    return record ? export_record(*record) : nullptr;
}

}  // extern "C"
