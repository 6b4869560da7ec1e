// Readers: the service's JSON answers into basic records, detail records and
// translation sets. Outside input ends here, so every path gives a result code
// and leaves no block unowned.
#include "dvmovie_internal.h"
#include "dvmovie_schema.h"

#include <yyjson.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

// ---- reading the document ---------------------------------------------------

struct doc_deleter {
    void operator()(yyjson_doc *doc) const noexcept { yyjson_doc_free(doc); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

// Reads body into doc; 0, or the result code the reader returns.
int32_t read_doc(const char *body, uint64_t length, doc_ptr &doc) noexcept {
    if (!body) {
        dvm::set_err("empty body");
        return DVMOVIE_EEMPTY;
    }
    if (length == 0) length = std::strlen(body);
    if (length != static_cast<size_t>(length)) {  // beyond a 32-bit address space
        dvm::set_err("yyjson parse failed");
        return DVMOVIE_EBADANSWER;
    }
    // Without flags yyjson reads standard JSON only and never writes into the
    // body (it works on a copy), so dropping const is safe.
    yyjson_read_err err;
    doc.reset(yyjson_read_opts(const_cast<char *>(body), static_cast<size_t>(length), 0, nullptr,
                               &err));
    if (doc) return 0;
    // yyjson's own allocations failing is running out of memory, not an
    // unreadable answer.
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return DVMOVIE_ENOMEM;
    dvm::set_err("yyjson parse failed");
    return DVMOVIE_EBADANSWER;
}

// ---- values -----------------------------------------------------------------

// Texts end at their first NUL (a \u0000 in the JSON cuts the text there), so
// every rule that looks at a string's bytes looks at the same bytes it keeps.
// yyjson knows each string's length, so only a NUL inside it is searched for.
size_t text_len(yyjson_val *str) noexcept {
    const char *s = unsafe_yyjson_get_str(str);
    size_t n = unsafe_yyjson_get_len(str);
    // yyjson marks a string read without escapes as needing none, and a NUL
    // would need one: only strings that had escapes can hold a NUL.
    if (unsafe_yyjson_get_subtype(str) == YYJSON_SUBTYPE_NOESC) return n;
    if (const void *nul = std::memchr(s, 0, n))
        n = static_cast<size_t>(static_cast<const char *>(nul) - s);
    return n;
}

// A copy of a string value; none for any other value, or for none.
char *copy_text(yyjson_val *v) noexcept {
    if (!yyjson_is_str(v)) return nullptr;
    return dvm::copy_bytes(unsafe_yyjson_get_str(v), text_len(v));
}

// The service writes "N/A" (or "n/a") for a picture it does not have: that
// reads as an empty text, distinct from an absent member.
char *copy_url(yyjson_val *v) noexcept {
    if (!yyjson_is_str(v)) return nullptr;
    std::string_view t(unsafe_yyjson_get_str(v), text_len(v));
    if (t == "N/A" || t == "n/a") t = "";
    return dvm::copy_bytes(t.data(), t.size());
}

// The low 32 bits of an integer, read as signed: 4294967295 gives -1. yyjson
// keeps signed and unsigned integers in the same 64 bits (two's complement),
// so one read serves both.
int32_t low32(yyjson_val *v) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
}

// A real truncated toward zero. Outside the int32 range it saturates to
// INT32_MIN or INT32_MAX, so every double converts without undefined
// behaviour; standard JSON cannot carry a NaN, but one would read 0.
int32_t trunc32(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// An integer member's value into an int32 field; anything but a number (or no
// member at all) leaves the field.
void ji(yyjson_val *v, int32_t *out) noexcept {
    if (yyjson_is_int(v))
        *out = low32(v);
    else if (yyjson_is_real(v))
        *out = trunc32(yyjson_get_real(v));
}

// A rating or the IMDb rating: a real as it is, an integer by its low 32 bits.
double number_or(yyjson_val *v, double otherwise) noexcept {
    if (yyjson_is_real(v)) return yyjson_get_real(v);
    if (yyjson_is_int(v)) return static_cast<double>(low32(v));
    return otherwise;
}

// A list of names joined with ", " into one text; elements that are not
// strings are skipped, and the separator goes only after a non-empty start.
// An array without strings gives an empty text. nullptr when memory runs out.
char *join_names(yyjson_val *arr) noexcept {
    size_t size = 1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (yyjson_is_str(el)) size += text_len(el) + 2;
    }
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) return nullptr;
    size_t len = 0;
    yyjson_arr_foreach(arr, i, max, el) {
        if (!yyjson_is_str(el)) continue;
        if (len > 0) {
            std::memcpy(text + len, ", ", 2);
            len += 2;
        }
        size_t n = text_len(el);
        std::memcpy(text + len, unsafe_yyjson_get_str(el), n);
        len += n;
    }
    text[len] = '\0';
    return text;
}

// "genres" and "directors" of a detail record: a string as it is, a list
// joined. -1 only when the joined text cannot be allocated.
int32_t read_joined(yyjson_val *v, char *&out) noexcept {
    if (yyjson_is_str(v)) {
        out = copy_text(v);
    } else if (yyjson_is_arr(v)) {
        out = join_names(v);
        if (!out) return -1;
    }
    return 0;
}

// ---- member tables ----------------------------------------------------------

// How an object reader takes one member.
enum class take : uint8_t {
    text,      // a string, copied
    url,       // a string, copied; "N/A" and "n/a" read as an empty text
    spelling,  // a spelling of the identifier: the first such row holding a string
               // is copied (a table has one group of spellings)
    fallback,  // a string, copied only when the rows before left the field none
    joined,    // a string copied, or an array of strings joined with ", "
    number,    // an integer or a real, into an int32 field
    flag,      // a boolean, as 1 or 0
    real,      // a real, or an integer by its low 32 bits, into a double
    other,     // read by the object reader itself (a list, or a field read by hand)
};

// One member name of an object and the field it fills. Rows are filled in
// table order, which is also the order of the allocations.
template <class T>
struct member {
    std::string_view name;
    take how;
    char *T::*text;
    int32_t T::*number;
    double T::*real;
    std::string_view field;  // the field's name in T
};

// One row of the schema as the readers see it: the field, how its kind takes
// a member, and its read column.
template <class T>
struct field_rule {
    std::string_view field;
    dvm::read_rule read;
    take kind;  // text, number, flag or real; other for a list
    char *T::*text = nullptr;
    int32_t T::*number = nullptr;
    double T::*real = nullptr;
};

#define DVR_TEXT(f, acc, key, read, T) field_rule<T>{#f, DV_READ_##read, take::text, &T::f},
#define DVR_INT(f, absent, acc, none, key, read, T) \
    field_rule<T>{#f, DV_READ_##read, take::number, nullptr, &T::f},
#define DVR_TRI(f, acc, key, read, T) field_rule<T>{#f, DV_READ_##read, take::flag, nullptr, &T::f},
#define DVR_REAL(f, absent, acc, none, key, read, T) \
    field_rule<T>{#f, DV_READ_##read, take::real, nullptr, nullptr, &T::f},
#define DVR_TEXTS(f, count, section, entry, key, nkey, read, T) \
    field_rule<T>{#f, DV_READ_##read, take::other},
#define DVR_LIST(f, type, count, section, prefix, key, nkey, read, T) \
    field_rule<T>{#f, DV_READ_##read, take::other},

// Each row's read column fits its field: the rules but AS and BY_HAND read
// texts, and each names as many members as it says.
#define DVRC_RULE(T, f, kind, read)                                                   \
    static_assert(fits(DV_READ_##read, kind), #T "::" #f ": its read column does not " \
                                                     "fit the field (see dvmovie_schema.h)");
#define DVRC_TEXT(f, acc, key, read, T) DVRC_RULE(T, f, take::text, read)
#define DVRC_INT(f, absent, acc, none, key, read, T) DVRC_RULE(T, f, take::number, read)
#define DVRC_TRI(f, acc, key, read, T) DVRC_RULE(T, f, take::flag, read)
#define DVRC_REAL(f, absent, acc, none, key, read, T) DVRC_RULE(T, f, take::real, read)
#define DVRC_TEXTS(f, count, section, entry, key, nkey, read, T) DVRC_RULE(T, f, take::other, read)
#define DVRC_LIST(f, type, count, section, prefix, key, nkey, read, T) \
    DVRC_RULE(T, f, take::other, read)

constexpr bool fits(const dvm::read_rule &r, take kind) {
    const size_t n = r.name_count();
    switch (r.how) {
        case dvm::reads::as: return n == 1;
        case dvm::reads::url:
        case dvm::reads::joined: return n == 1 && kind == take::text;
        case dvm::reads::spelled: return n >= 2 && kind == take::text;
        case dvm::reads::second_name: return n == 2 && kind == take::text;
        case dvm::reads::by_hand: return true;
    }
    return false;
}

// The schema's rows of the types an object reader reads.
template <class T>
struct rules_of;
#define DVR_RULES(T)                                                          \
    template <>                                                               \
    struct rules_of<T> {                                                      \
        static constexpr field_rule<T> fields[] = {DV_SCHEMA_##T(DVR, T)};   \
    };                                                                        \
    DV_SCHEMA_##T(DVRC, T)
DVR_RULES(dv_basic)
DVR_RULES(dv_cast)
DVR_RULES(dv_picture)
DVR_RULES(dv_provider)
DVR_RULES(dv_video)
DVR_RULES(dv_detail)
DVR_RULES(dv_trans_item)
DVR_RULES(dv_trans)
#undef DVR_RULES
#undef DVRC_LIST
#undef DVRC_TEXTS
#undef DVRC_REAL
#undef DVRC_TRI
#undef DVRC_INT
#undef DVRC_TEXT
#undef DVRC_RULE
#undef DVR_LIST
#undef DVR_TEXTS
#undef DVR_REAL
#undef DVR_TRI
#undef DVR_INT
#undef DVR_TEXT

// How row n of a field's member names takes its member.
template <class T>
constexpr take take_of(const field_rule<T> &f, size_t n) {
    switch (f.read.how) {
        case dvm::reads::as: return f.kind;
        case dvm::reads::url: return take::url;
        case dvm::reads::joined: return take::joined;
        case dvm::reads::spelled: return take::spelling;
        case dvm::reads::second_name: return n == 0 ? f.kind : take::fallback;
        case dvm::reads::by_hand: return take::other;
    }
    return take::other;
}

template <class T, size_t N>
constexpr size_t row_count(const field_rule<T> (&fields)[N]) {
    size_t rows = 0;
    for (const field_rule<T> &f : fields) rows += f.read.name_count();
    return rows;
}

template <size_t Rows, class T, size_t N>
constexpr std::array<member<T>, Rows> member_rows(const field_rule<T> (&fields)[N]) {
    std::array<member<T>, Rows> rows{};
    size_t k = 0;
    for (const field_rule<T> &f : fields)
        for (size_t n = 0; n < f.read.name_count(); ++n)
            rows[k++] = member<T>{f.read.names[n], take_of(f, n), f.text, f.number, f.real, f.field};
    return rows;
}

// The member table of T: one row per member name of its schema rows, in
// field order, and each field's names in the order of its read column.
template <class T>
constexpr auto members = member_rows<row_count(rules_of<T>::fields)>(rules_of<T>::fields);

// The row of member name `nth` of field `field`, read by the object reader
// itself; the row count when there is none.
template <class T, size_t N>
constexpr size_t slot(const std::array<member<T>, N> &table, std::string_view field,
                      size_t nth = 0) {
    for (size_t i = 0; i < N; ++i)
        if (table[i].field == field && table[i].how == take::other && nth-- == 0) return i;
    return N;
}

// Whether the field's read column says BY_HAND: a field the object reader's
// own code reads.
template <class T, size_t N>
constexpr bool by_hand(const field_rule<T> (&fields)[N], std::string_view field) {
    for (const field_rule<T> &f : fields)
        if (f.field == field) return f.read.how == dvm::reads::by_hand;
    return false;
}

// A name listed twice would leave its second row without a member; a second
// group of spellings would never be tried.
template <class T, size_t N>
constexpr bool names_unique(const std::array<member<T>, N> &table) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (table[i].name == table[j].name ||
                (table[i].how == take::spelling && table[j].how == take::spelling &&
                 table[i].field != table[j].field))
                return false;
    return true;
}
static_assert(names_unique(members<dv_basic>) && names_unique(members<dv_detail>) &&
                  names_unique(members<dv_cast>) && names_unique(members<dv_picture>) &&
                  names_unique(members<dv_provider>) && names_unique(members<dv_video>) &&
                  names_unique(members<dv_trans_item>) && names_unique(members<dv_trans>),
              "one row per member name, and one group of spellings per type");

// Only a joined text or a list can run out of memory and fail its object;
// the readers that cannot pass on a failure check that they meet neither.
template <class T, size_t N>
constexpr bool cannot_fail(const field_rule<T> (&fields)[N], bool lists_read_apart = false) {
    for (const field_rule<T> &f : fields)
        if ((f.kind == take::other && !lists_read_apart) || f.read.how == dvm::reads::joined)
            return false;
    return true;
}

// The row whose name is the n bytes at k, or the row count when none is. Each
// row's name and length are known when compiling, so this is a chain of
// length tests with a few word compares behind each match, no library call.
template <const auto &Table, size_t... I>
size_t row_of(const char *k, size_t n, std::index_sequence<I...>) noexcept {
    size_t row = sizeof...(I);
    (void)((Table[I].name.size() == n &&
            std::memcmp(k, Table[I].name.data(), Table[I].name.size()) == 0 && (row = I, true)) ||
           ...);
    return row;
}

// The members an object reader found: the first member of each name of its
// table. A slot is written only when its name is met, and `seen` tells which
// are, so finding costs nothing per absent name. The slots of the rows in
// `Apart`, which the object reader reads itself once the whole object is
// found, start none: inlined into it, the compiler may test such a slot
// before its bit (the outcome is the same, but memcheck reports the read).
template <size_t N, uint64_t Apart = 0>
struct found_members {
    static_assert(N <= 64, "one bit per row");
    yyjson_val *slot[N];
    uint64_t seen = 0;

    found_members() noexcept { clear_apart(std::make_index_sequence<N>()); }
    yyjson_val *operator[](size_t i) const noexcept {
        return (seen >> i & 1) ? slot[i] : nullptr;
    }

private:
    // One store for each row apart, and nothing for the others.
    template <size_t... I>
    void clear_apart(std::index_sequence<I...>) noexcept {
        ((Apart >> I & 1 ? (void)(slot[I] = nullptr) : (void)0), ...);
    }
};

// The rows of a table that fill_row leaves to the object reader.
template <class T, size_t N>
constexpr uint64_t rows_apart(const std::array<member<T>, N> &table) {
    uint64_t rows = 0;
    for (size_t i = 0; i < N; ++i)
        if (table[i].how == take::other) rows |= uint64_t{1} << i;
    return rows;
}

template <class T>
using found_in = found_members<std::size(members<T>), rows_apart(members<T>)>;

// One walk over the object's members; later members of a name are never read.
// The walk stops once every name is found.
template <const auto &Table, size_t N, uint64_t A>
void find_members(yyjson_val *obj, found_members<N, A> &found) noexcept {
    constexpr uint64_t all = N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1;
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, i, max, key, val) {
        size_t row = row_of<Table>(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key),
                                   std::make_index_sequence<N>());
        if (row < N && !(found.seen >> row & 1)) {
            found.slot[row] = val;
            found.seen |= uint64_t{1} << row;
            if (found.seen == all) return;
        }
    }
}

// Fills one field from the member found for row I of the table. Each row's
// rule is known when compiling, so a record's rows become straight-line code.
// -1 only when a joined text cannot be allocated.
template <const auto &Table, size_t I, class T>
int32_t fill_row(T &rec, yyjson_val *v, bool &spelled) noexcept {
    constexpr const auto &m = Table[I];
    if constexpr (m.how == take::text) {
        rec.*m.text = copy_text(v);
    } else if constexpr (m.how == take::url) {
        rec.*m.text = copy_url(v);
    } else if constexpr (m.how == take::spelling) {
        // A failed copy of the spelling that holds a string leaves the field
        // none: the other spellings are not tried.
        if (!spelled && yyjson_is_str(v)) {
            spelled = true;
            rec.*m.text = copy_text(v);
        }
    } else if constexpr (m.how == take::fallback) {
        if (!(rec.*m.text)) rec.*m.text = copy_text(v);
    } else if constexpr (m.how == take::joined) {
        return read_joined(v, rec.*m.text);
    } else if constexpr (m.how == take::number) {
        ji(v, &(rec.*m.number));
    } else if constexpr (m.how == take::flag) {
        if (yyjson_is_bool(v)) rec.*m.number = unsafe_yyjson_get_bool(v) ? 1 : 0;
    } else if constexpr (m.how == take::real) {
        rec.*m.real = number_or(v, rec.*m.real);
    }
    return 0;
}

// Fills the record from the members found, in table order; a row that fails
// stops the object. A text copy that fails leaves its field none.
template <const auto &Table, class T, size_t N, uint64_t A, size_t... I>
int32_t fill_members(T &rec, const found_members<N, A> &found,
                     std::index_sequence<I...>) noexcept {
    bool spelled = false;
    int32_t rc = 0;
    (void)(((rc = fill_row<Table, I>(rec, found[I], spelled)) == 0) && ...);
    return rc;
}

// Reads one object into rec with T's table: -1 when a joined text cannot be
// allocated. `found` keeps the members the caller reads itself.
template <class T>
int32_t read_members(yyjson_val *obj, T &rec, found_in<T> &found) noexcept {
    constexpr const auto &table = members<T>;
    find_members<table>(obj, found);
    return fill_members<table>(rec, found, std::make_index_sequence<std::size(table)>());
}

// ---- lists ------------------------------------------------------------------

// The string elements of an array, one slot allocated per element. An empty
// array (or a non-array) leaves none; an array without strings leaves the
// block with count 0. -1 when the block cannot be allocated.
int32_t read_str_list(yyjson_val *arr, char **&list, uint64_t &count) noexcept {
    size_t n = yyjson_arr_size(arr);
    if (n == 0) return 0;
    list = dvm::alloc_zeroed<char *>(n);
    if (!list) return -1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (yyjson_is_str(el)) list[count++] = copy_text(el);
    }
    return 0;
}

// One entry per object element of the array, also for an empty object; other
// elements are skipped. The block is stored before it is tested, so a failure
// leaves none and 0.
template <class T>
int32_t read_entries(yyjson_val *arr, T *&list, uint64_t &count) noexcept {
    static_assert(cannot_fail(rules_of<T>::fields),
                  "an element's rows join no text and read no list: reading one cannot fail");
    size_t n = yyjson_arr_size(arr);
    if (n == 0) return 0;
    list = dvm::alloc_zeroed<T>(n);
    if (!list) return -1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (!yyjson_is_obj(el)) continue;
        found_in<T> found;
        read_members(el, list[count++], found);
    }
    return 0;
}

// A list whose read column is AS, from the member of row At: texts or
// elements. Lists read by hand are left to their object reader.
template <dvm::reads How, size_t At, size_t N, uint64_t A, class E>
int32_t read_list([[maybe_unused]] const found_members<N, A> &found, [[maybe_unused]] E *&list,
                  [[maybe_unused]] uint64_t &count) noexcept {
    if constexpr (How != dvm::reads::as)
        return 0;
    else if constexpr (std::is_same<E, char *>::value)
        return read_str_list(found[At], list, count);
    else
        return read_entries(found[At], list, count);
}

// The lists of one section of a record, in field order, until one fails.
// The section is known when compiling, so each becomes straight-line code.
template <class T>
struct section_reader;

#define DVL_TEXT(...)
#define DVL_INT(...)
#define DVL_TRI(...)
#define DVL_REAL(...)
#define DVL_TEXTS(f, count, sec, entry, key, nkey, read, T) \
    DVL_READ(T, f, count, sec, DV_READ_##read)
#define DVL_LIST(f, type, count, sec, prefix, key, nkey, read, T) \
    DVL_READ(T, f, count, sec, DV_READ_##read)
#define DVL_READ(T, f, count, sec, rule)                                            \
    if (uint32_t{sec} == Section &&                                                 \
        read_list<rule.how, slot(members<T>, #f)>(found, rec.f, rec.count) != 0)    \
        return -1;
#define DVL_SECTIONS(T)                                                             \
    template <>                                                                     \
    struct section_reader<T> {                                                      \
        template <uint32_t Section>                                                 \
        static int32_t read(const found_in<T> &found, T &rec) noexcept {            \
            DV_SCHEMA_##T(DVL, T) return 0;                                         \
        }                                                                           \
    };
DVL_SECTIONS(dv_basic)
DVL_SECTIONS(dv_detail)
DVL_SECTIONS(dv_trans)
#undef DVL_SECTIONS
#undef DVL_READ
#undef DVL_LIST
#undef DVL_TEXTS
#undef DVL_REAL
#undef DVL_TRI
#undef DVL_INT
#undef DVL_TEXT

template <class T, size_t... I>
int32_t read_sections(const found_in<T> &found, T &rec, uint32_t mask,
                      std::index_sequence<I...>) noexcept {
    int32_t rc = 0;
    (void)(((rc = (dvm::copy_sections[I] == 0 || (mask & dvm::copy_sections[I]))
                      ? section_reader<T>::template read<dvm::copy_sections[I]>(found, rec)
                      : 0) == 0) &&
           ...);
    return rc;
}

// Every list the record's rows read, section by section in the order of the
// bits, the sections left out of the mask skipped: they are not read and
// allocate nothing. A failing list leaves the earlier ones filled.
template <class T>
int32_t read_lists(const found_in<T> &found, T &rec, uint32_t mask) noexcept {
    return read_sections(found, rec, mask,
                         std::make_index_sequence<std::size(dvm::copy_sections)>());
}

// ---- fields read by hand -----------------------------------------------------

// Splits a genre text at commas, trimming blanks (spaces only) around each
// segment. A comma at the very end adds no segment. -1 when memory runs out;
// nothing is left behind then.
int32_t split_genres(const char *s, size_t len, char **&out, uint64_t &out_count) noexcept {
    char **list = nullptr;
    uint64_t cap = 0, count = 0;
    if (!dvm::grow(list, cap, 1, 4)) return -1;
    const char *p = s;
    const char *const last = s + len;
    for (;;) {
        while (p < last && *p == ' ') ++p;
        const char *end = p;
        while (end < last && *end != ',') ++end;
        const char *stop = end;
        while (stop > p && stop[-1] == ' ') --stop;
        if (count == cap && !dvm::grow(list, cap, count + 1, 4)) {
            for (uint64_t i = 0; i < count; ++i) std::free(list[i]);
            std::free(list);
            return -1;
        }
        list[count++] = dvm::copy_bytes(p, static_cast<size_t>(stop - p));
        if (end == last || end + 1 == last) break;
        p = end + 1;
    }
    out = list;
    out_count = count;
    return 0;
}

// "directors" of a basic record: an array's strings, or one string.
int32_t read_basic_directors(yyjson_val *v, dv_basic *r) noexcept {
    if (yyjson_is_arr(v)) return read_str_list(v, r->directors, r->directors_count);
    if (!yyjson_is_str(v)) return 0;
    r->directors = dvm::alloc_zeroed<char *>(1);
    if (!r->directors) return -1;
    r->directors[0] = copy_text(v);
    r->directors_count = 1;
    return 0;
}

// "genres" of a basic record: an array's strings, or a text split at commas.
int32_t read_basic_genres(yyjson_val *v, dv_basic *r) noexcept {
    if (yyjson_is_arr(v)) return read_str_list(v, r->genres, r->genres_count);
    if (!yyjson_is_str(v)) return 0;
    size_t len = text_len(v);
    if (len == 0) return 0;
    return split_genres(unsafe_yyjson_get_str(v), len, r->genres, r->genres_count);
}

// One rating per member of the "ratings" object, in member order; a value
// that is not a number reads 0.
int32_t read_ratings(yyjson_val *ratings, dv_basic *r) noexcept {
    if (!yyjson_is_obj(ratings)) return 0;
    r->ratings = dvm::alloc_zeroed<dv_rating>(yyjson_obj_size(ratings));
    if (!r->ratings) return -1;
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(ratings, i, max, key, val) {
        dv_rating &entry = r->ratings[r->ratings_count++];
        entry.source = copy_text(key);
        entry.value = number_or(val, 0.0);
    }
    return 0;
}

// The members read by hand, found by their fields' rows.
constexpr size_t basic_directors = slot(members<dv_basic>, "directors");
constexpr size_t basic_genres = slot(members<dv_basic>, "genres");
constexpr size_t basic_ratings = slot(members<dv_basic>, "ratings");
constexpr size_t trans_items = slot(members<dv_trans>, "items");
constexpr size_t trans_items_alt = slot(members<dv_trans>, "items", 1);
static_assert(by_hand(rules_of<dv_basic>::fields, "directors") &&
                  by_hand(rules_of<dv_basic>::fields, "genres") &&
                  by_hand(rules_of<dv_basic>::fields, "ratings") &&
                  by_hand(rules_of<dv_trans>::fields, "items"),
              "the fields read by hand say BY_HAND in their rows");
static_assert(basic_directors < std::size(members<dv_basic>) &&
                  basic_genres < std::size(members<dv_basic>) &&
                  basic_ratings < std::size(members<dv_basic>) &&
                  trans_items < std::size(members<dv_trans>) &&
                  trans_items_alt < std::size(members<dv_trans>),
              "every member read by hand has a row");

// ---- object readers ----------------------------------------------------------

int32_t read_object(yyjson_val *value, dv_basic *record, uint32_t) noexcept {
    dvm::reset_basic(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    found_in<dv_basic> found;
    if (read_members(value, *record, found) != 0 ||
        read_basic_directors(found[basic_directors], record) != 0 ||
        read_basic_genres(found[basic_genres], record) != 0 ||
        read_ratings(found[basic_ratings], record) != 0)
        return -1;
    return read_lists(found, *record, DV_DETAIL_ALL);
}

int32_t read_object(yyjson_val *value, dv_detail *record, uint32_t mask) noexcept {
    dvm::reset_detail(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    found_in<dv_detail> found;
    if (read_members(value, *record, found) != 0) return -1;
    return read_lists(found, *record, mask);
}

void release(dv_basic *r) noexcept { dvm::release_basic(r); }
void release(dv_detail *r) noexcept { dvm::release_detail(r); }

constexpr const char *rejected(const dv_basic *) noexcept { return "basic object parse failed"; }
constexpr const char *rejected(const dv_detail *) noexcept { return "detail object parse failed"; }

// ---- document readers shared by basic and detail records --------------------

// A rejected element is released and its slot reused, so the filled records
// stay contiguous; null elements are skipped without a try.
template <class R>
int32_t read_record_array(yyjson_val *root, R **out_records, uint64_t *out_count,
                          uint32_t mask) noexcept {
    if (!yyjson_is_arr(root)) {
        if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
        dvm::set_err("expected JSON array");
        return DVMOVIE_EBADANSWER;
    }
    size_t n = yyjson_arr_size(root);
    R *records = dvm::alloc_zeroed<R>(n);
    if (!records) return DVMOVIE_ENOMEM;
    *out_records = records;
    uint64_t filled = 0;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(root, i, max, el) {
        if (yyjson_is_null(el)) continue;
        if (read_object(el, &records[filled], mask) == 0)
            ++filled;
        else
            release(&records[filled]);
    }
    *out_count = filled;
    return filled > 0 ? DVMOVIE_OK : DVMOVIE_EEMPTY;
}

template <class R>
int32_t read_record_doc(const char *body, uint64_t length, R **out_records, uint64_t *out_count,
                        int32_t array_expected, uint32_t mask) noexcept {
    *out_records = nullptr;
    *out_count = 0;
    doc_ptr doc;
    if (int32_t rc = read_doc(body, length, doc)) return rc;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (array_expected || yyjson_is_arr(root))
        return read_record_array(root, out_records, out_count, mask);
    if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
    if (!yyjson_is_obj(root)) {
        dvm::set_err("unexpected JSON root type");
        return DVMOVIE_EBADANSWER;
    }
    dvm::unique_block<R> record(dvm::alloc_zeroed<R>(1));
    if (!record) return DVMOVIE_ENOMEM;
    if (read_object(root, record.get(), mask) != 0) {
        release(record.get());
        dvm::set_err("%s", rejected(record.get()));
        return DVMOVIE_EBADANSWER;
    }
    // A title answer without identifier and title is no record; inside an
    // array such records are kept.
    if (!record->imdb_id && !record->title) {
        release(record.get());
        return DVMOVIE_EEMPTY;
    }
    *out_records = record.release();
    *out_count = 1;
    return DVMOVIE_OK;
}

// ---- translations -----------------------------------------------------------

// Out of memory in a list costs the set that list, not the answer.
void read_trans_set(yyjson_val *obj, dv_trans *set) noexcept {
    static_assert(cannot_fail(rules_of<dv_trans>::fields, true) &&
                      cannot_fail(rules_of<dv_trans_item>::fields),
                  "a translation set's and its items' rows join no text");
    found_in<dv_trans> found;
    read_members(obj, *set, found);
    (void)read_lists(found, *set, DV_DETAIL_ALL);
    // "Items" counts only when there is no "items" member at all: an "items"
    // that holds null or a number means no items.
    yyjson_val *items = found[trans_items] ? found[trans_items] : found[trans_items_alt];
    if (!yyjson_is_arr(items)) return;
    set->items = dvm::alloc_zeroed<dv_trans_item>(yyjson_arr_size(items));
    if (!set->items) return;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(items, i, max, el) {
        if (!yyjson_is_obj(el)) continue;
        found_in<dv_trans_item> item;
        read_members(el, set->items[set->items_count++], item);
    }
}

}  // namespace

namespace dvm {

int32_t read_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                       uint64_t *out_count, int32_t array_expected) noexcept {
    return read_record_doc(body, length, out_records, out_count, array_expected, DV_DETAIL_ALL);
}

int32_t read_detail_doc(const char *body, uint64_t length, dv_detail **out_records,
                        uint64_t *out_count, int32_t array_expected, uint32_t mask) noexcept {
    return read_record_doc(body, length, out_records, out_count, array_expected, mask);
}

int32_t read_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                       uint64_t *out_count) noexcept {
    *out_records = nullptr;
    *out_count = 0;
    doc_ptr doc;
    if (int32_t rc = read_doc(body, length, doc)) return rc;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
    // An object root gets a block but is not read as a title.
    if (!yyjson_is_arr(root) && !yyjson_is_obj(root)) {
        dvm::set_err("expected translations array");
        return DVMOVIE_EBADANSWER;
    }
    size_t n = yyjson_is_arr(root) ? yyjson_arr_size(root) : 1;
    dv_trans *sets = dvm::alloc_zeroed<dv_trans>(n);
    if (!sets) return DVMOVIE_ENOMEM;
    *out_records = sets;
    uint64_t filled = 0;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(root, i, max, el) {
        if (yyjson_is_obj(el)) read_trans_set(el, &sets[filled++]);
    }
    *out_count = filled;
    return filled > 0 ? DVMOVIE_OK : DVMOVIE_EEMPTY;
}

}  // namespace dvm

// The exported readers: a mask of 0 stands for every section here, at the edge.
extern "C" {

DVMOVIE_API int32_t dv_parse_basic_obj(yyjson_val *value, dv_basic *record) {
    return read_object(value, record, DV_DETAIL_ALL);
}

DVMOVIE_API int32_t dv_parse_detail_obj(yyjson_val *value, dv_detail *record, uint32_t mask) {
    return read_object(value, record, dvm::detail_sections(mask));
}

DVMOVIE_API int32_t dv_parse_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                                       uint64_t *out_count, int32_t array_expected) {
    return dvm::read_basic_doc(body, length, out_records, out_count, array_expected);
}

DVMOVIE_API int32_t dv_parse_detail_doc(const char *body, uint64_t length,
                                        dv_detail **out_records, uint64_t *out_count,
                                        int32_t array_expected, uint32_t mask) {
    return dvm::read_detail_doc(body, length, out_records, out_count, array_expected,
                                dvm::detail_sections(mask));
}

DVMOVIE_API int32_t dv_parse_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                                       uint64_t *out_count) {
    return dvm::read_trans_doc(body, length, out_records, out_count);
}

}  // extern "C"
