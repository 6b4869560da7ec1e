// The fields of every record and element type, written down once. Release,
// reset, deep copy, the accessors, the JSON export and the tests' record
// comparison are all generated from these lists, so a new field is one line
// here (and its member in dvmovie.h).
//
// Each list is DV_FIELDS_<type>(X, ctx...): one row per member, in the order
// of the struct, each row X_<KIND>(columns..., ctx...). A use picks its prefix
// X and defines the row macros X_TEXT, X_INT, ... that it needs; the context
// arguments it passes come back at the end of every row.
//
//   TEXT(field, acc, key)                        a text; absent: NULL
//   INT(field, absent, acc, none, key)           an int32
//   TRI(field, acc, key)                         a tri-state int32: 1, 0, or -1
//                                                (absent, and out of range)
//   REAL(field, absent, acc, none, key)          a double
//   TEXTS(field, count, section, entry, key, nkey)
//                                                a list of texts
//   LIST(field, type, count, section, prefix, key, nkey)
//                                                a list of `type` elements
//
// absent: the value of the reset state (and of a zero-filled element).
// acc:    Y when the field has an accessor, N when not. A record's field is
//         read by dvmovie_<list>_<field>; an element's by
//         dvmovie_<list>_<prefix><field>; a list's count by
//         dvmovie_<list>_<count>, a text list's entries by
//         dvmovie_<list>_<entry>. Every list has its accessors.
// none:   what the accessor gives for an index out of range (a text: NULL, a
//         count: 0).
// key:    the member name in the JSON export, "" when it is not exported; the
//         export writes the members in field order. For a list, key writes
//         its entries and nkey its count.
// section: the detail sections (DV_DETAIL_*) a list belongs to; 0: always.
#ifndef DVMOVIE_SCHEMA_H
#define DVMOVIE_SCHEMA_H

#include "dvmovie.h"

#include <cstdint>
#include <limits>

namespace dvm {
// The one absent and out-of-range double: the quiet NaN 0x7FF8000000000000.
constexpr double absent_real = std::numeric_limits<double>::quiet_NaN();
}  // namespace dvm

// clang-format off
#define DV_FIELDS_dv_rating(X, ...)                                                            \
    X##_TEXT(source,            Y,                  "", __VA_ARGS__)                           \
    X##_REAL(value,     0.0,    Y, dvm::absent_real, "", __VA_ARGS__)

#define DV_FIELDS_dv_basic(X, ...)                                                             \
    X##_TEXT(imdb_id,            Y,     "imDbId",     __VA_ARGS__)                             \
    X##_TEXT(title,              Y,     "title",      __VA_ARGS__)                             \
    X##_TEXT(tagline,            Y,     "tagLine",    __VA_ARGS__)                             \
    X##_TEXT(plot,               Y,     "plot",       __VA_ARGS__)                             \
    X##_TEXT(poster_url,         Y,     "posterUrl",  __VA_ARGS__)                             \
    X##_TEXT(picture_url,        Y,     "pictureUrl", __VA_ARGS__)                             \
    X##_INT(id,              0,  Y,  0, "id",         __VA_ARGS__)                             \
    X##_INT(year,           -1,  Y, -1, "year",       __VA_ARGS__)                             \
    X##_INT(duration,       -1,  Y, -1, "duration",   __VA_ARGS__)                             \
    X##_TRI(is_tv,               Y,     "isTVShow",   __VA_ARGS__)                             \
    X##_TEXTS(directors, directors_count, 0, director, "directors", "", __VA_ARGS__)           \
    X##_TEXTS(genres,    genres_count,    0, genre,    "genres",    "", __VA_ARGS__)           \
    X##_LIST(ratings, dv_rating, ratings_count, 0, rating_, "ratings", "", __VA_ARGS__)

#define DV_FIELDS_dv_cast(X, ...)                                                              \
    X##_TEXT(name,     Y, "", __VA_ARGS__)                                                     \
    X##_TEXT(id,       Y, "", __VA_ARGS__)                                                     \
    X##_TEXT(poster,   Y, "", __VA_ARGS__)                                                     \
    X##_TEXT(role,     Y, "", __VA_ARGS__)                                                     \
    X##_TEXT(birthday, Y, "", __VA_ARGS__)

#define DV_FIELDS_dv_picture(X, ...)                                                           \
    X##_TEXT(lang,        Y,    "", __VA_ARGS__)                                               \
    X##_TEXT(url,         Y,    "", __VA_ARGS__)                                               \
    X##_INT(w,         0, Y, 0, "", __VA_ARGS__)                                               \
    X##_INT(h,         0, Y, 0, "", __VA_ARGS__)

#define DV_FIELDS_dv_provider(X, ...)                                                          \
    X##_TEXT(country,                Y,    "", __VA_ARGS__)                                    \
    X##_TEXT(provider_id,            N,    "", __VA_ARGS__)                                    \
    X##_TEXT(name,                   Y,    "", __VA_ARGS__)                                    \
    X##_TEXT(logo,                   Y,    "", __VA_ARGS__)                                    \
    X##_TEXT(type,                   Y,    "", __VA_ARGS__)                                    \
    X##_INT(display_priority,     0, N, 0, "", __VA_ARGS__)

#define DV_FIELDS_dv_video(X, ...)                                                             \
    X##_TEXT(id,            N,    "", __VA_ARGS__)                                             \
    X##_TEXT(key,           Y,    "", __VA_ARGS__)                                             \
    X##_TEXT(name,          Y,    "", __VA_ARGS__)                                             \
    X##_TEXT(site,          Y,    "", __VA_ARGS__)                                             \
    X##_TEXT(type,          Y,    "", __VA_ARGS__)                                             \
    X##_TEXT(lang,          N,    "", __VA_ARGS__)                                             \
    X##_TEXT(region,        N,    "", __VA_ARGS__)                                             \
    X##_INT(size,        0, N, 0, "", __VA_ARGS__)

#define DV_FIELDS_dv_detail(X, ...)                                                            \
    X##_TEXT(imdb_id,              Y,      "imDbId",         __VA_ARGS__)                      \
    X##_TEXT(title,                Y,      "title",          __VA_ARGS__)                      \
    X##_TEXT(original_title,       Y,      "originalTitle",  __VA_ARGS__)                      \
    X##_TEXT(tagline,              Y,      "tagLine",        __VA_ARGS__)                      \
    X##_TEXT(plot,                 Y,      "plot",           __VA_ARGS__)                      \
    X##_TEXT(poster_url,           Y,      "posterUrl",      __VA_ARGS__)                      \
    X##_TEXT(picture_url,          Y,      "pictureUrl",     __VA_ARGS__)                      \
    X##_TEXT(title_type,           Y,      "titleType",      __VA_ARGS__)                      \
    X##_TEXT(genres,               Y,      "genres",         __VA_ARGS__)                      \
    X##_TEXT(directors,            Y,      "directors",      __VA_ARGS__)                      \
    X##_TEXT(trailer_url,          Y,      "",               __VA_ARGS__)                      \
    X##_TEXT(extension1,           Y,      "",               __VA_ARGS__)                      \
    X##_TEXT(logo_base64,          N,      "",               __VA_ARGS__)                      \
    X##_INT(id,                0,  Y,  0,  "id",             __VA_ARGS__)                      \
    X##_INT(start_year,       -1,  Y, -1,  "startYear",      __VA_ARGS__)                      \
    X##_INT(end_year,         -1,  Y, -1,  "endYear",        __VA_ARGS__)                      \
    X##_INT(runtime,          -1,  Y, -1,  "runtimeMinutes", __VA_ARGS__)                      \
    X##_TRI(is_tv,                 Y,      "",               __VA_ARGS__)                      \
    X##_REAL(imdb_rating, dvm::absent_real, Y, dvm::absent_real, "imDbRating", __VA_ARGS__)    \
    X##_LIST(cast, dv_cast, cast_count, DV_DETAIL_CAST, cast_, "", "nCasts", __VA_ARGS__)      \
    X##_LIST(pictures, dv_picture, picture_count, DV_DETAIL_PICTURES, picture_item_,           \
             "", "nPictures", __VA_ARGS__)                                                     \
    X##_LIST(providers, dv_provider, provider_count, DV_DETAIL_PROVIDERS, provider_,           \
             "", "nProviders", __VA_ARGS__)                                                    \
    X##_LIST(videos, dv_video, video_count, DV_DETAIL_VIDEOS, video_,                          \
             "", "nVideos", __VA_ARGS__)                                                       \
    X##_TEXTS(related, related_count, DV_DETAIL_CAST, related_id, "", "nRelated", __VA_ARGS__)

#define DV_FIELDS_dv_trans_item(X, ...)                                                        \
    X##_TEXT(title,     Y, "", __VA_ARGS__)                                                    \
    X##_TEXT(tagline,   Y, "", __VA_ARGS__)                                                    \
    X##_TEXT(plot,      Y, "", __VA_ARGS__)                                                    \
    X##_TEXT(directors, N, "", __VA_ARGS__)                                                    \
    X##_TEXT(actors,    N, "", __VA_ARGS__)                                                    \
    X##_TEXT(lang,      Y, "", __VA_ARGS__)                                                    \
    X##_TEXT(region,    Y, "", __VA_ARGS__)

#define DV_FIELDS_dv_trans(X, ...)                                                             \
    X##_TEXT(imdb_id, Y, "", __VA_ARGS__)                                                      \
    X##_LIST(items, dv_trans_item, items_count, 0, item_, "", "", __VA_ARGS__)

// The three result lists of g_dv: X(name, type, array, count, ctx...), read
// by dvmovie_<name>_count() and the accessors of `type`.
#define DV_RESULT_LISTS(X, ...)                                                                \
    X(basic,  dv_basic,  basics,       basics_count,       __VA_ARGS__)                        \
    X(detail, dv_detail, details,      details_count,      __VA_ARGS__)                        \
    X(trans,  dv_trans,  translations, translations_count, __VA_ARGS__)
// clang-format on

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

// The lists of a detail record are copied section by section, in the order of
// the bits; lists of section 0 belong to no section and come first.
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

}  // namespace dvm

#endif
