// The internal kit (see dvmovie_util_memory.h): the fields of every record and
// element type, written down once. Release, reset, deep copy, the readers'
// member tables, the accessors, the JSON export, the client's output, the Java
// glue's record walk, the tests' record comparison and the campaign's accessor
// walk are all generated from these lists. A new field is its row here, its
// member in its struct in dvmovie.h and, when it has an accessor, the
// accessor's declaration there; nothing else. The checks at the end of this
// file fail the build, naming the field, when one of the three is missing
// (README.md, "Adding a field").
//
// Each list is DV_SCHEMA_<type>(X, ctx...): one row per member, in the order
// of the struct, each row X_<KIND>(columns..., ctx...). A use picks its prefix
// X and defines the row macros X_TEXT, X_INT, ... that it needs; the context
// arguments it passes come back at the end of every row. DV_FIELDS_<type>
// gives the same rows without their last column, `read`, for the uses that
// never look at an answer.
//
//   TEXT(field, acc, key, read)                  a text; absent: NULL
//   INT(field, absent, acc, none, key, read)     an int32
//   TRI(field, acc, key, read)                   a tri-state int32: 1, 0, or -1
//                                                (absent, and out of range)
//   REAL(field, absent, acc, none, key, read)    a double
//   TEXTS(field, count, section, entry, key, nkey, read)
//                                                a list of texts
//   LIST(field, type, count, section, prefix, key, nkey, read)
//                                                a list of `type` elements
//
// absent: the value of the reset state (and of a zero-filled element).
// acc:    Y when the field has an accessor, N when not. A record's field is
//         read by dvmovie_<list>_<field>; an element's by
//         dvmovie_<list>_<prefix><field>; a list's count by
//         dvmovie_<list>_<count>, a text list's entries by
//         dvmovie_<list>_<entry>. Every list has its accessors. Fields
//         without one are still released, copied, compared and handed to
//         the Java binding, which reads every field.
// none:   what the accessor gives for an index out of range (a text: NULL, a
//         count: 0).
// key:    the member name in the JSON export, "" when it is not exported; the
//         export writes the members in field order. For a list, key writes
//         its entries and nkey its count.
// section: the detail sections (DV_DETAIL_*) a list belongs to; 0: always.
//         The detail reader reads, and the copy copies, section by section.
// read:   how the readers fill the field from an object of the service's
//         answer, under the service's member names (not the export's keys):
//   AS(name)           member `name` by the field's kind: a text copies a
//                      string; an int32 takes an integer by its low 32 bits
//                      or a real truncated; a tri-state a boolean; a double a
//                      real, or an integer by its low 32 bits; a list of
//                      texts keeps the strings of an array; a list of
//                      elements one element per object of an array, each
//                      read by its own type's rows
//   URL(name)          a text: "N/A" and "n/a" (no picture) read as ""
//   JOINED(name)       a text: a string as it is, or an array's strings
//                      joined with ", "
//   SPELLED(a, b, c)   a text: the first of these names whose member holds a
//                      string (the identifier's three spellings; one such
//                      row in a type)
//   OR(name, second)   a text: `name`, then `second` when `name` left it none
//   BY_HAND(names...)  none, one or two names the object reader reads with
//                      code of its own in dvmovie_parse.cpp
//         Any other member is not read. A use pastes DV_READ_ in front of the
//         column to have it as a dvm::read_rule.
#ifndef DVMOVIE_SCHEMA_H
#define DVMOVIE_SCHEMA_H

#include "dvmovie.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace dvm {
// The one absent and out-of-range double: the quiet NaN 0x7FF8000000000000.
constexpr double absent_real = std::numeric_limits<double>::quiet_NaN();

// The read column as a value: how a field is read, and from which members.
enum class reads : uint8_t { as, url, joined, spelled, second_name, by_hand };
struct read_rule {
    reads how;
    std::string_view names[3];

    constexpr size_t name_count() const noexcept {
        size_t n = 0;
        while (n < 3 && !names[n].empty()) ++n;
        return n;
    }
};
}  // namespace dvm

#define DV_READ_AS(name) (dvm::read_rule{dvm::reads::as, {name}})
#define DV_READ_URL(name) (dvm::read_rule{dvm::reads::url, {name}})
#define DV_READ_JOINED(name) (dvm::read_rule{dvm::reads::joined, {name}})
#define DV_READ_SPELLED(...) (dvm::read_rule{dvm::reads::spelled, {__VA_ARGS__}})
#define DV_READ_OR(name, second) (dvm::read_rule{dvm::reads::second_name, {name, second}})
#define DV_READ_BY_HAND(...) (dvm::read_rule{dvm::reads::by_hand, {__VA_ARGS__}})

// clang-format off
// A rating is one member of "ratings": its name the source, its value the value.
#define DV_SCHEMA_dv_rating(X, ...)                                                            \
    X##_TEXT(source,            Y,                   "", BY_HAND(),        __VA_ARGS__)       \
    X##_REAL(value,     0.0,    Y, dvm::absent_real, "", BY_HAND(),        __VA_ARGS__)

#define DV_SCHEMA_dv_basic(X, ...)                                                             \
    X##_TEXT(imdb_id,            Y,     "imDbId",     SPELLED("imDbId", "IMDbId", "imdbId"),  \
             __VA_ARGS__)                                                                      \
    X##_TEXT(title,              Y,     "title",      AS("title"),        __VA_ARGS__)        \
    X##_TEXT(tagline,            Y,     "tagLine",    AS("tagLine"),      __VA_ARGS__)        \
    X##_TEXT(plot,               Y,     "plot",       AS("plot"),         __VA_ARGS__)        \
    X##_TEXT(poster_url,         Y,     "posterUrl",  URL("posterUrl"),   __VA_ARGS__)        \
    X##_TEXT(picture_url,        Y,     "pictureUrl", URL("pictureUrl"),  __VA_ARGS__)        \
    X##_INT(id,              0,  Y,  0, "id",         AS("id"),           __VA_ARGS__)        \
    X##_INT(year,           -1,  Y, -1, "year",       AS("year"),         __VA_ARGS__)        \
    X##_INT(duration,       -1,  Y, -1, "duration",   AS("duration"),     __VA_ARGS__)        \
    X##_TRI(is_tv,               Y,     "isTVShow",   AS("isTVShow"),     __VA_ARGS__)        \
    X##_TEXTS(directors, directors_count, 0, director, "directors", "",                        \
              BY_HAND("directors"), __VA_ARGS__)                                               \
    X##_TEXTS(genres,    genres_count,    0, genre,    "genres",    "",                        \
              BY_HAND("genres"), __VA_ARGS__)                                                  \
    X##_LIST(ratings, dv_rating, ratings_count, 0, rating_, "ratings", "",                     \
             BY_HAND("ratings"), __VA_ARGS__)

#define DV_SCHEMA_dv_cast(X, ...)                                                              \
    X##_TEXT(name,     Y, "", AS("name"),            __VA_ARGS__)                             \
    X##_TEXT(id,       Y, "", AS("idOrName"),        __VA_ARGS__)                             \
    X##_TEXT(poster,   Y, "", AS("poster"),          __VA_ARGS__)                             \
    X##_TEXT(role,     Y, "", AS("characterOrRole"), __VA_ARGS__)                             \
    X##_TEXT(birthday, Y, "", AS("birthday"),        __VA_ARGS__)

#define DV_SCHEMA_dv_picture(X, ...)                                                           \
    X##_TEXT(lang,        Y,    "", AS("language"),  __VA_ARGS__)                             \
    X##_TEXT(url,         Y,    "", AS("url"),       __VA_ARGS__)                             \
    X##_INT(w,         0, Y, 0, "", AS("width"),     __VA_ARGS__)                             \
    X##_INT(h,         0, Y, 0, "", AS("height"),    __VA_ARGS__)

#define DV_SCHEMA_dv_provider(X, ...)                                                          \
    X##_TEXT(country,                Y,    "", AS("countryCode"),            __VA_ARGS__)     \
    X##_TEXT(provider_id,            N,    "", AS("providerId"),             __VA_ARGS__)     \
    X##_TEXT(name,                   Y,    "", AS("providerName"),           __VA_ARGS__)     \
    X##_TEXT(logo,                   Y,    "", OR("logoUrl", "myProperty"),  __VA_ARGS__)     \
    X##_TEXT(type,                   Y,    "", AS("watchType"),              __VA_ARGS__)     \
    X##_INT(display_priority,     0, N, 0, "", AS("displayPriority"),        __VA_ARGS__)

#define DV_SCHEMA_dv_video(X, ...)                                                             \
    X##_TEXT(id,            N,    "", AS("id"),          __VA_ARGS__)                         \
    X##_TEXT(key,           Y,    "", AS("key"),         __VA_ARGS__)                         \
    X##_TEXT(name,          Y,    "", AS("name"),        __VA_ARGS__)                         \
    X##_TEXT(site,          Y,    "", AS("site"),        __VA_ARGS__)                         \
    X##_TEXT(type,          Y,    "", AS("type"),        __VA_ARGS__)                         \
    X##_TEXT(lang,          N,    "", AS("iso_639_1"),   __VA_ARGS__)                         \
    X##_TEXT(region,        N,    "", AS("iso_3166_1"),  __VA_ARGS__)                         \
    X##_INT(size,        0, N, 0, "", AS("size"),        __VA_ARGS__)

#define DV_SCHEMA_dv_detail(X, ...)                                                            \
    X##_TEXT(imdb_id,              Y,      "imDbId",         SPELLED("imDbId", "IMDbId",      \
             "imdbId"), __VA_ARGS__)                                                           \
    X##_TEXT(title,                Y,      "title",          AS("title"),          __VA_ARGS__) \
    X##_TEXT(original_title,       Y,      "originalTitle",  AS("originalTitle"),  __VA_ARGS__) \
    X##_TEXT(tagline,              Y,      "tagLine",        AS("tagLine"),        __VA_ARGS__) \
    X##_TEXT(plot,                 Y,      "plot",           AS("plot"),           __VA_ARGS__) \
    X##_TEXT(poster_url,           Y,      "posterUrl",      URL("posterUrl"),     __VA_ARGS__) \
    X##_TEXT(picture_url,          Y,      "pictureUrl",     URL("pictureUrl"),    __VA_ARGS__) \
    X##_TEXT(title_type,           Y,      "titleType",      AS("titleType"),      __VA_ARGS__) \
    X##_TEXT(genres,               Y,      "genres",         JOINED("genres"),     __VA_ARGS__) \
    X##_TEXT(directors,            Y,      "directors",      JOINED("directors"),  __VA_ARGS__) \
    X##_TEXT(trailer_url,          Y,      "",               AS("trailerUrl"),     __VA_ARGS__) \
    X##_TEXT(extension1,           Y,      "",               AS("extension1"),     __VA_ARGS__) \
    X##_TEXT(logo_base64,          N,      "",               AS("logoBase64"),     __VA_ARGS__) \
    X##_INT(id,                0,  Y,  0,  "id",             AS("id"),             __VA_ARGS__) \
    X##_INT(start_year,       -1,  Y, -1,  "startYear",      AS("startYear"),      __VA_ARGS__) \
    X##_INT(end_year,         -1,  Y, -1,  "endYear",        AS("endYear"),        __VA_ARGS__) \
    X##_INT(runtime,          -1,  Y, -1,  "runtimeMinutes", AS("runtimeMinutes"), __VA_ARGS__) \
    X##_TRI(is_tv,                 Y,      "",               AS("isTVShow"),       __VA_ARGS__) \
    X##_REAL(imdb_rating, dvm::absent_real, Y, dvm::absent_real, "imDbRating",                 \
             AS("imDbRating"), __VA_ARGS__)                                                    \
    X##_LIST(cast, dv_cast, cast_count, DV_DETAIL_CAST, cast_, "", "nCasts",                   \
             AS("casts"), __VA_ARGS__)                                                         \
    X##_LIST(pictures, dv_picture, picture_count, DV_DETAIL_PICTURES, picture_item_,           \
             "", "nPictures", AS("pictures"), __VA_ARGS__)                                     \
    X##_LIST(providers, dv_provider, provider_count, DV_DETAIL_PROVIDERS, provider_,           \
             "", "nProviders", AS("watchProviders"), __VA_ARGS__)                              \
    X##_LIST(videos, dv_video, video_count, DV_DETAIL_VIDEOS, video_,                          \
             "", "nVideos", AS("videos"), __VA_ARGS__)                                         \
    X##_TEXTS(related, related_count, DV_DETAIL_CAST, related_id, "", "nRelated",              \
              AS("relatedIMDbIds"), __VA_ARGS__)

#define DV_SCHEMA_dv_trans_item(X, ...)                                                        \
    X##_TEXT(title,     Y, "", OR("title", "Title"),           __VA_ARGS__)                   \
    X##_TEXT(tagline,   Y, "", OR("tagLine", "TagLine"),       __VA_ARGS__)                   \
    X##_TEXT(plot,      Y, "", OR("plot", "Plot"),             __VA_ARGS__)                   \
    X##_TEXT(directors, N, "", OR("directors", "Directors"),   __VA_ARGS__)                   \
    X##_TEXT(actors,    N, "", OR("actors", "Actors"),         __VA_ARGS__)                   \
    X##_TEXT(lang,      Y, "", OR("iso_639_1", "ISO_639_1"),   __VA_ARGS__)                   \
    X##_TEXT(region,    Y, "", OR("iso_3166_1", "ISO_3166_1"), __VA_ARGS__)

// "Items" counts only when there is no "items" member at all.
#define DV_SCHEMA_dv_trans(X, ...)                                                             \
    X##_TEXT(imdb_id, Y, "", SPELLED("imDbId", "IMDbId", "imdbId"), __VA_ARGS__)              \
    X##_LIST(items, dv_trans_item, items_count, 0, item_, "", "", BY_HAND("items", "Items"),  \
             __VA_ARGS__)

// The three result lists of g_dv: X(name, type, array, count, ctx...), read
// by dvmovie_<name>_count() and the accessors of `type`.
#define DV_RESULT_LISTS(X, ...)                                                                \
    X(basic,  dv_basic,  basics,       basics_count,       __VA_ARGS__)                        \
    X(detail, dv_detail, details,      details_count,      __VA_ARGS__)                        \
    X(trans,  dv_trans,  translations, translations_count, __VA_ARGS__)
// clang-format on

// The rows without their read column: DV_FIELDS_<type>(X, ctx...) is
// DV_SCHEMA_<type> with every row X_<KIND>(columns but read..., ctx...).
#define DVF_TEXT(f, acc, key, read, X, ...) X##_TEXT(f, acc, key, __VA_ARGS__)
#define DVF_INT(f, absent, acc, none, key, read, X, ...) \
    X##_INT(f, absent, acc, none, key, __VA_ARGS__)
#define DVF_TRI(f, acc, key, read, X, ...) X##_TRI(f, acc, key, __VA_ARGS__)
#define DVF_REAL(f, absent, acc, none, key, read, X, ...) \
    X##_REAL(f, absent, acc, none, key, __VA_ARGS__)
#define DVF_TEXTS(f, count, section, entry, key, nkey, read, X, ...) \
    X##_TEXTS(f, count, section, entry, key, nkey, __VA_ARGS__)
#define DVF_LIST(f, type, count, section, prefix, key, nkey, read, X, ...) \
    X##_LIST(f, type, count, section, prefix, key, nkey, __VA_ARGS__)

#define DV_FIELDS_dv_rating(X, ...) DV_SCHEMA_dv_rating(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_basic(X, ...) DV_SCHEMA_dv_basic(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_cast(X, ...) DV_SCHEMA_dv_cast(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_picture(X, ...) DV_SCHEMA_dv_picture(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_provider(X, ...) DV_SCHEMA_dv_provider(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_video(X, ...) DV_SCHEMA_dv_video(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_detail(X, ...) DV_SCHEMA_dv_detail(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_trans_item(X, ...) DV_SCHEMA_dv_trans_item(DVF, X, __VA_ARGS__)
#define DV_FIELDS_dv_trans(X, ...) DV_SCHEMA_dv_trans(DVF, X, __VA_ARGS__)

// Keeps a row's text when its acc column is Y.
#define DV_IF_Y(...) __VA_ARGS__
#define DV_IF_N(...)

// The 68 accessors, one row each, in field order:
//   COUNT(list, count)                       dvmovie_<list>_count(): a result
//                                            list's size, g_dv.count
//   FIELD(list, name, type, none, expr)      a field of record r = list[i]
//   SIZE(list, name, n)                      the size r->n of one of r's lists
//   ENTRY(list, name, type, none, n, expr)   entry j of r's list of size r->n
// where `none` is the value for an index out of range.
#define DV_ACCESSORS(COUNT, FIELD, SIZE, ENTRY) \
    DV_RESULT_LISTS(DVA_RECORD, COUNT, FIELD, SIZE, ENTRY)

#define DVA_RECORD(list, type, array, count, COUNT, FIELD, SIZE, ENTRY) \
    COUNT(list, count) DV_FIELDS_##type(DVA, list, FIELD, SIZE, ENTRY)
#define DVA_TEXT(f, acc, key, list, FIELD, SIZE, ENTRY) \
    DV_IF_##acc(FIELD(list, f, const char *, nullptr, r->f))
#define DVA_INT(f, absent, acc, none, key, list, FIELD, SIZE, ENTRY) \
    DV_IF_##acc(FIELD(list, f, int32_t, none, r->f))
#define DVA_TRI(f, acc, key, list, FIELD, SIZE, ENTRY) \
    DV_IF_##acc(FIELD(list, f, int32_t, -1, r->f))
#define DVA_REAL(f, absent, acc, none, key, list, FIELD, SIZE, ENTRY) \
    DV_IF_##acc(FIELD(list, f, double, none, r->f))
#define DVA_TEXTS(f, count, section, entry, key, nkey, list, FIELD, SIZE, ENTRY) \
    SIZE(list, count, count) ENTRY(list, entry, const char *, nullptr, count, r->f[j])
#define DVA_LIST(f, type, count, section, prefix, key, nkey, list, FIELD, SIZE, ENTRY) \
    SIZE(list, count, count) DV_FIELDS_##type(DVE, list, f, count, prefix, ENTRY)
// An element's fields, in list field `lf` of size `n`.
#define DVE_TEXT(f, acc, key, list, lf, n, prefix, ENTRY) \
    DV_IF_##acc(ENTRY(list, prefix##f, const char *, nullptr, n, r->lf[j].f))
#define DVE_INT(f, absent, acc, none, key, list, lf, n, prefix, ENTRY) \
    DV_IF_##acc(ENTRY(list, prefix##f, int32_t, none, n, r->lf[j].f))
#define DVE_REAL(f, absent, acc, none, key, list, lf, n, prefix, ENTRY) \
    DV_IF_##acc(ENTRY(list, prefix##f, double, none, n, r->lf[j].f))

namespace dvm {

// The lists of a detail record are copied (and read) section by section, in
// the order of the bits; lists of section 0 belong to no section and come
// first.
constexpr uint32_t copy_sections[] = {0, DV_DETAIL_CAST, DV_DETAIL_PICTURES, DV_DETAIL_PROVIDERS,
                                      DV_DETAIL_VIDEOS};

template <class T>
struct type_tag {};

// each_field(v, type_tag<T>{}) calls, for every field of T in order, one of
//   v.text(name, &T::field)
//   v.i32(name, &T::field, absent)
//   v.tri(name, &T::field, absent)       absent: -1
//   v.real(name, &T::field, absent)
//   v.texts(name, &T::field, &T::count, section)
//   v.list(name, &T::field, &T::count, section)   the element type follows
//                                                 from the member
// where name is the field's name as a text. A visitor that works on some
// kinds derives from pass_over, which passes over the rest.
struct pass_over {
    template <class... A> void text(A &&...) noexcept {}
    template <class... A> void i32(A &&...) noexcept {}
    template <class... A> void tri(A &&...) noexcept {}
    template <class... A> void real(A &&...) noexcept {}
    template <class... A> void texts(A &&...) noexcept {}
    template <class... A> void list(A &&...) noexcept {}
};

#define DVS_TEXT(f, acc, key, T) v.text(#f, &T::f);
#define DVS_INT(f, absent, acc, none, key, T) v.i32(#f, &T::f, int32_t{absent});
#define DVS_TRI(f, acc, key, T) v.tri(#f, &T::f, int32_t{-1});
#define DVS_REAL(f, absent, acc, none, key, T) v.real(#f, &T::f, double{absent});
#define DVS_TEXTS(f, count, section, entry, key, nkey, T) \
    v.texts(#f, &T::f, &T::count, uint32_t{section});
#define DVS_LIST(f, type, count, section, prefix, key, nkey, T) \
    v.list(#f, &T::f, &T::count, uint32_t{section});
#define DVS_EACH_FIELD(T) \
    template <class V>    \
    inline void each_field(V &&v, type_tag<T>) { DV_FIELDS_##T(DVS, T) }

DVS_EACH_FIELD(dv_rating)
DVS_EACH_FIELD(dv_basic)
DVS_EACH_FIELD(dv_cast)
DVS_EACH_FIELD(dv_picture)
DVS_EACH_FIELD(dv_provider)
DVS_EACH_FIELD(dv_video)
DVS_EACH_FIELD(dv_detail)
DVS_EACH_FIELD(dv_trans_item)
DVS_EACH_FIELD(dv_trans)

#undef DVS_EACH_FIELD
#undef DVS_LIST
#undef DVS_TEXTS
#undef DVS_REAL
#undef DVS_TRI
#undef DVS_INT
#undef DVS_TEXT

// ---- the schema against dvmovie.h --------------------------------------------
//
// A row whose member is missing fails above, where each_field names &T::field.
// What follows fails the build for the other two ways a field can be half
// there: an accessor without its declaration, and a member without its row.

// Every accessor the rows give is declared in dvmovie.h, with the type its
// row gives: an undeclared one fails with "'dvmovie_<list>_<name>' was not
// declared".
#define DVD_CHECK(fn, ...)                                                \
    static_assert(std::is_same<decltype(&fn), __VA_ARGS__>::value, #fn  \
                  " is declared in dvmovie.h with the type its schema row gives");
#define DVD_COUNT(list, count) DVD_CHECK(dvmovie_##list##_count, int32_t (*)(void))
#define DVD_FIELD(list, name, type, none, expr) \
    DVD_CHECK(dvmovie_##list##_##name, type (*)(int32_t))
#define DVD_SIZE(list, name, n) DVD_CHECK(dvmovie_##list##_##name, int32_t (*)(int32_t))
#define DVD_ENTRY(list, name, type, none, n, expr) \
    DVD_CHECK(dvmovie_##list##_##name, type (*)(int32_t, int32_t))
DV_ACCESSORS(DVD_COUNT, DVD_FIELD, DVD_SIZE, DVD_ENTRY)
#undef DVD_ENTRY
#undef DVD_SIZE
#undef DVD_FIELD
#undef DVD_COUNT
#undef DVD_CHECK

// Where a row's member sits in its struct (a list's block and count are two).
struct member_span {
    size_t at;
    size_t end;
    size_t align;
};

// Whether the member at offset `at` is where the rows put it: at 0 for the
// first row, else right after the row before it, at its own alignment. A
// member of the struct between the two, without a row, moves it.
template <size_t N>
constexpr bool placed(const member_span (&rows)[N], size_t at) {
    for (size_t k = 0; k < N; ++k) {
        if (rows[k].at != at) continue;
        if (k == 0) return at == 0;
        const size_t a = rows[k].align;
        return at == (rows[k - 1].end + a - 1) / a * a;
    }
    return false;
}

// The number of members of an aggregate: the most values it can be
// brace-initialised with. Records hold no arrays or nested structs, so each
// value is one member.
struct any_value {
    template <class U>
    operator U() const noexcept;
};
template <class T, class Seq, class = void>
struct takes : std::false_type {};
template <class T, size_t... I>
struct takes<T, std::index_sequence<I...>, std::void_t<decltype(T{(void(I), any_value{})...})>>
    : std::true_type {};
template <class T, size_t N = 0>
constexpr size_t member_count() {
    if constexpr (takes<T, std::make_index_sequence<N + 1>>::value)
        return member_count<T, N + 1>();
    else
        return N;
}

// Every member has its row, in the struct's order: a member the rows skip
// moves the next row's member (the message names that field) or, at the end
// or in padding, leaves the struct with more members than rows.
#define DVK_AT(T, f) dvm::member_span{offsetof(T, f), offsetof(T, f) + sizeof(T::f), alignof(decltype(T::f))},
#define DVK_TEXT(f, acc, key, T) DVK_AT(T, f)
#define DVK_INT(f, absent, acc, none, key, T) DVK_AT(T, f)
#define DVK_TRI(f, acc, key, T) DVK_AT(T, f)
#define DVK_REAL(f, absent, acc, none, key, T) DVK_AT(T, f)
#define DVK_TEXTS(f, count, section, entry, key, nkey, T) DVK_AT(T, f) DVK_AT(T, count)
#define DVK_LIST(f, type, count, section, prefix, key, nkey, T) DVK_AT(T, f) DVK_AT(T, count)
#define DVKP_AT(T, f)                                                                  \
    static_assert(placed(spans_##T, offsetof(T, f)),                                   \
                  #T "::" #f " is not where its row puts it: a member in front of it " \
                  "has no row in DV_SCHEMA_" #T ", or the rows are out of order");
#define DVKP_TEXT(f, acc, key, T) DVKP_AT(T, f)
#define DVKP_INT(f, absent, acc, none, key, T) DVKP_AT(T, f)
#define DVKP_TRI(f, acc, key, T) DVKP_AT(T, f)
#define DVKP_REAL(f, absent, acc, none, key, T) DVKP_AT(T, f)
#define DVKP_TEXTS(f, count, section, entry, key, nkey, T) DVKP_AT(T, f) DVKP_AT(T, count)
#define DVKP_LIST(f, type, count, section, prefix, key, nkey, T) DVKP_AT(T, f) DVKP_AT(T, count)
#define DVK_CHECK(T)                                                                       \
    constexpr member_span spans_##T[] = {DV_FIELDS_##T(DVK, T)};                         \
    DV_FIELDS_##T(DVKP, T)                                                                 \
    static_assert(member_count<T>() == std::size(spans_##T),                               \
                  #T " has a member without a row in DV_SCHEMA_" #T                         \
                  " (or a row without its member)");                                       \
    static_assert(sizeof(T) == (std::end(spans_##T)[-1].end + alignof(T) - 1) / alignof(T) * \
                                   alignof(T),                                             \
                  #T " has members after its last row in DV_SCHEMA_" #T);

DVK_CHECK(dv_rating)
DVK_CHECK(dv_basic)
DVK_CHECK(dv_cast)
DVK_CHECK(dv_picture)
DVK_CHECK(dv_provider)
DVK_CHECK(dv_video)
DVK_CHECK(dv_detail)
DVK_CHECK(dv_trans_item)
DVK_CHECK(dv_trans)

#undef DVK_CHECK
#undef DVKP_LIST
#undef DVKP_TEXTS
#undef DVKP_REAL
#undef DVKP_TRI
#undef DVKP_INT
#undef DVKP_TEXT
#undef DVKP_AT
#undef DVK_LIST
#undef DVK_TEXTS
#undef DVK_REAL
#undef DVK_TRI
#undef DVK_INT
#undef DVK_TEXT
#undef DVK_AT

}  // namespace dvm

#endif
