// The JSON export: compact JSON text of one basic or detail result record,
// with the members the schema gives a key, in field order.
#include "dvmovie_api_json_write.h"
#include "dvmovie_schema.h"

#include <cmath>

namespace {

using dvm::dv_ms;

// One record's text. Keys, numbers and punctuation collect in a piece on the
// stack, which goes into the buffer in one append before each text and at the
// end: the buffer grows by few appends, each of many bytes. A member whose key
// is "" is not written.
class record_writer {
public:
    // A member's key comes with its separator: every member goes out after a
    // comma, and the first one's becomes the opening brace when the text is
    // taken.
    template <size_t K, size_t N>
    void text(const char (&)[K], const char (&member)[N], const char *s) noexcept {
        if constexpr (K > 1) {
            put_and_flush(member);
            dvm::json_esc(&ms_, s);
        }
    }

    template <size_t K, size_t N>
    void number(const char (&)[K], const char (&member)[N], int32_t v) noexcept {
        if constexpr (K > 1) {
            room(N + 11);
            d_ = dvm::put_i32(dvm::put_lit(d_, member), v);
        }
    }

    // An absent double (NaN) is written as null.
    template <size_t K, size_t N>
    void number(const char (&)[K], const char (&member)[N], double v) noexcept {
        if constexpr (K > 1) {
            put(member);
            if (std::isnan(v))
                put("null");
            else
                put_real(v);
        }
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
        if constexpr (K > 1) {
            put(member);
            write_entries(entries, count);
        }
        if constexpr (C > 1) {
            room(M + 20);
            d_ = dvm::put_u64(dvm::put_lit(d_, count_member), count);
        }
    }

    // The text (a heap block the caller frees), or none when memory ran out.
    char *take() noexcept {
        put("}");
        flush();
        if (!ms_.failed && ms_.len) ms_.buf[0] = '{';
        return dvm::dv_ms_take(&ms_);
    }

private:
    // A list of texts: an array of strings.
    void write_entries(char *const *texts, uint64_t n) noexcept {
        put("[");
        for (uint64_t k = 0; k < n; ++k) {
            if (k)
                put_and_flush(",");
            else
                flush();
            dvm::json_esc(&ms_, texts[k]);
        }
        put("]");
    }

    // Ratings: an object of each source's value.
    void write_entries(const dv_rating *ratings, uint64_t n) noexcept {
        put("{");
        for (uint64_t k = 0; k < n; ++k) {
            if (k) put(",");
            flush();
            dvm::json_esc(&ms_, ratings[k].source);
            put(":");
            put_real(ratings[k].value);
        }
        put("}");
    }

    template <size_t N>
    void put(const char (&s)[N]) noexcept {
        room(N);
        d_ = dvm::put_lit(d_, s);
    }

    // What precedes a text: straight into the buffer when nothing waits in
    // the piece.
    template <size_t N>
    void put_and_flush(const char (&s)[N]) noexcept {
        if (d_ != piece_) {
            put(s);
            flush();
        } else {
            dv_ms_append(&ms_, s, N - 1);
        }
    }

    // "%g"; a formatting error fails the text as a failed append does.
    void put_real(double v) noexcept {
        room(32);
        if (char *end = dvm::put_g(d_, v))
            d_ = end;
        else
            ms_.failed = 1;
    }

    void room(size_t n) noexcept {
        if (static_cast<size_t>(piece_ + sizeof piece_ - d_) < n) flush();
    }

    void flush() noexcept {
        dvm::append_piece(&ms_, piece_, d_);
        d_ = piece_;
    }

    dv_ms ms_{};
    char piece_[256];
    char *d_ = piece_;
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

}  // extern "C"
