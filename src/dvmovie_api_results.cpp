// The three result lists, their accessors, and the library's teardown.
#include "dvmovie_internal.h"

#include <limits>

namespace {

constexpr uint64_t initial_basics = 8;
constexpr uint64_t initial_details = 4;
constexpr uint64_t initial_translations = 4;

// Appends a deep copy of src at index count. The count grows only after a
// complete copy; a copy that fails part-way is released again, so the slot
// past the end owns nothing.
template <class T, class Copy, class Release>
int32_t push(T *&array, uint64_t &count, uint64_t &cap, uint64_t initial, Copy copy,
             Release release) noexcept {
    if (count == UINT64_MAX || !dvm::grow(array, cap, count + 1, initial)) return DVMOVIE_ENOMEM;
    T *slot = array + count;
    std::memset(static_cast<void *>(slot), 0, sizeof *slot);
    if (copy(slot) != 0) {
        release(slot);
        std::memset(static_cast<void *>(slot), 0, sizeof *slot);
        return DVMOVIE_ENOMEM;
    }
    ++count;
    return DVMOVIE_OK;
}

template <class T, class Release>
void clear_list(T *&array, uint64_t &count, uint64_t &cap, Release release) noexcept {
    for (uint64_t i = 0; i < count; ++i) release(&array[i]);
    std::free(array);
    array = nullptr;
    count = 0;
    cap = 0;
}

// The record at index i, or none when i is negative, not below the count, or
// the list has no array.
template <class T>
const T *record_at(const T *array, uint64_t count, int32_t i) noexcept {
    if (i < 0 || static_cast<uint64_t>(i) >= count || !array) return nullptr;
    return &array[i];
}

const dv_basic *basic_at(int32_t i) noexcept {
    return record_at(g_dv.basics, g_dv.basics_count, i);
}
const dv_detail *detail_at(int32_t i) noexcept {
    return record_at(g_dv.details, g_dv.details_count, i);
}
const dv_trans *trans_at(int32_t i) noexcept {
    return record_at(g_dv.translations, g_dv.translations_count, i);
}

bool entry_in(int32_t j, uint64_t count) noexcept {
    return j >= 0 && static_cast<uint64_t>(j) < count;
}

// Counts go out as int32: the low 32 bits of the stored size.
int32_t low32(uint64_t n) noexcept { return static_cast<int32_t>(static_cast<uint32_t>(n)); }

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace dvm {

int32_t push_basic(const dv_basic *src) noexcept {
    return push(
        g_dv.basics, g_dv.basics_count, g_dv.basics_cap, initial_basics,
        [src](dv_basic *slot) { return dv_copy_basic(slot, src); }, dv_free_basic);
}

int32_t push_detail(const dv_detail *src, uint32_t mask) noexcept {
    if (mask == 0) mask = DV_DETAIL_ALL;
    return push(
        g_dv.details, g_dv.details_count, g_dv.details_cap, initial_details,
        [src, mask](dv_detail *slot) { return dv_copy_detail(slot, src, mask); }, dv_free_detail);
}

int32_t push_trans(const dv_trans *src) noexcept {
    return push(
        g_dv.translations, g_dv.translations_count, g_dv.translations_cap, initial_translations,
        [src](dv_trans *slot) { return dvm::copy_trans(slot, src); }, dv_free_trans);
}

}  // namespace dvm

// The accessor table. Each row is one exported function:
//   COUNT(list)                             the list's size, unchecked
//   FIELD(list, name, type, none, expr)     a field of record r = list[i]
//   ENTRY(list, name, type, none, n, expr)  an entry j of r's array of size r->n
// where `none` is the value for an index out of range.
#define DV_ACCESSORS(COUNT, FIELD, ENTRY)                                                     \
    COUNT(basic, basics_count)                                                                \
    FIELD(basic, imdb_id, const char *, nullptr, r->imdb_id)                                  \
    FIELD(basic, title, const char *, nullptr, r->title)                                      \
    FIELD(basic, tagline, const char *, nullptr, r->tagline)                                  \
    FIELD(basic, plot, const char *, nullptr, r->plot)                                        \
    FIELD(basic, poster_url, const char *, nullptr, r->poster_url)                            \
    FIELD(basic, picture_url, const char *, nullptr, r->picture_url)                          \
    FIELD(basic, id, int32_t, 0, r->id)                                                       \
    FIELD(basic, year, int32_t, -1, r->year)                                                  \
    FIELD(basic, duration, int32_t, -1, r->duration)                                          \
    FIELD(basic, is_tv, int32_t, -1, r->is_tv)                                                \
    FIELD(basic, directors_count, int32_t, 0, low32(r->directors_count))                      \
    ENTRY(basic, director, const char *, nullptr, directors_count, r->directors[j])           \
    FIELD(basic, genres_count, int32_t, 0, low32(r->genres_count))                            \
    ENTRY(basic, genre, const char *, nullptr, genres_count, r->genres[j])                    \
    FIELD(basic, ratings_count, int32_t, 0, low32(r->ratings_count))                          \
    ENTRY(basic, rating_source, const char *, nullptr, ratings_count, r->ratings[j].source)   \
    ENTRY(basic, rating_value, double, nan_value, ratings_count, r->ratings[j].value)         \
                                                                                              \
    COUNT(detail, details_count)                                                              \
    FIELD(detail, imdb_id, const char *, nullptr, r->imdb_id)                                 \
    FIELD(detail, title, const char *, nullptr, r->title)                                     \
    FIELD(detail, original_title, const char *, nullptr, r->original_title)                   \
    FIELD(detail, tagline, const char *, nullptr, r->tagline)                                 \
    FIELD(detail, plot, const char *, nullptr, r->plot)                                       \
    FIELD(detail, poster_url, const char *, nullptr, r->poster_url)                           \
    FIELD(detail, picture_url, const char *, nullptr, r->picture_url)                         \
    FIELD(detail, title_type, const char *, nullptr, r->title_type)                           \
    FIELD(detail, genres, const char *, nullptr, r->genres)                                   \
    FIELD(detail, directors, const char *, nullptr, r->directors)                             \
    FIELD(detail, trailer_url, const char *, nullptr, r->trailer_url)                         \
    FIELD(detail, extension1, const char *, nullptr, r->extension1)                           \
    FIELD(detail, id, int32_t, 0, r->id)                                                      \
    FIELD(detail, start_year, int32_t, -1, r->start_year)                                     \
    FIELD(detail, end_year, int32_t, -1, r->end_year)                                         \
    FIELD(detail, runtime, int32_t, -1, r->runtime)                                           \
    FIELD(detail, is_tv, int32_t, -1, r->is_tv)                                               \
    FIELD(detail, imdb_rating, double, nan_value, r->imdb_rating)                             \
    FIELD(detail, cast_count, int32_t, 0, low32(r->cast_count))                               \
    ENTRY(detail, cast_name, const char *, nullptr, cast_count, r->cast[j].name)              \
    ENTRY(detail, cast_id, const char *, nullptr, cast_count, r->cast[j].id)                  \
    ENTRY(detail, cast_poster, const char *, nullptr, cast_count, r->cast[j].poster)          \
    ENTRY(detail, cast_role, const char *, nullptr, cast_count, r->cast[j].role)              \
    ENTRY(detail, cast_birthday, const char *, nullptr, cast_count, r->cast[j].birthday)      \
    FIELD(detail, picture_count, int32_t, 0, low32(r->picture_count))                         \
    ENTRY(detail, picture_item_url, const char *, nullptr, picture_count, r->pictures[j].url) \
    ENTRY(detail, picture_item_lang, const char *, nullptr, picture_count,                    \
          r->pictures[j].lang)                                                                \
    ENTRY(detail, picture_item_w, int32_t, 0, picture_count, r->pictures[j].w)                \
    ENTRY(detail, picture_item_h, int32_t, 0, picture_count, r->pictures[j].h)                \
    FIELD(detail, provider_count, int32_t, 0, low32(r->provider_count))                       \
    ENTRY(detail, provider_name, const char *, nullptr, provider_count, r->providers[j].name) \
    ENTRY(detail, provider_country, const char *, nullptr, provider_count,                    \
          r->providers[j].country)                                                            \
    ENTRY(detail, provider_type, const char *, nullptr, provider_count, r->providers[j].type) \
    ENTRY(detail, provider_logo, const char *, nullptr, provider_count, r->providers[j].logo) \
    FIELD(detail, video_count, int32_t, 0, low32(r->video_count))                             \
    ENTRY(detail, video_name, const char *, nullptr, video_count, r->videos[j].name)          \
    ENTRY(detail, video_key, const char *, nullptr, video_count, r->videos[j].key)            \
    ENTRY(detail, video_site, const char *, nullptr, video_count, r->videos[j].site)          \
    ENTRY(detail, video_type, const char *, nullptr, video_count, r->videos[j].type)          \
    FIELD(detail, related_count, int32_t, 0, low32(r->related_count))                         \
    ENTRY(detail, related_id, const char *, nullptr, related_count, r->related[j])            \
                                                                                              \
    COUNT(trans, translations_count)                                                          \
    FIELD(trans, imdb_id, const char *, nullptr, r->imdb_id)                                  \
    FIELD(trans, items_count, int32_t, 0, low32(r->items_count))                              \
    ENTRY(trans, item_title, const char *, nullptr, items_count, r->items[j].title)           \
    ENTRY(trans, item_plot, const char *, nullptr, items_count, r->items[j].plot)             \
    ENTRY(trans, item_tagline, const char *, nullptr, items_count, r->items[j].tagline)       \
    ENTRY(trans, item_lang, const char *, nullptr, items_count, r->items[j].lang)             \
    ENTRY(trans, item_region, const char *, nullptr, items_count, r->items[j].region)

#define DV_COUNT(list, field) \
    DVMOVIE_API int32_t dvmovie_##list##_count(void) { return low32(g_dv.field); }

#define DV_FIELD(list, name, type, none, expr)            \
    DVMOVIE_API type dvmovie_##list##_##name(int32_t i) { \
        const auto *r = list##_at(i);                     \
        return r ? (expr) : (none);                       \
    }

// The entry's array itself is not tested: a record keeps it present whenever
// its count is not 0.
#define DV_ENTRY(list, name, type, none, n, expr)                    \
    DVMOVIE_API type dvmovie_##list##_##name(int32_t i, int32_t j) { \
        const auto *r = list##_at(i);                                \
        return r && entry_in(j, r->n) ? (expr) : (none);             \
    }

extern "C" {

DV_ACCESSORS(DV_COUNT, DV_FIELD, DV_ENTRY)

DVMOVIE_API void dv_clear_results(void) {
    clear_list(g_dv.basics, g_dv.basics_count, g_dv.basics_cap, dv_free_basic);
    clear_list(g_dv.details, g_dv.details_count, g_dv.details_cap, dv_free_detail);
    clear_list(g_dv.translations, g_dv.translations_count, g_dv.translations_cap, dv_free_trans);
}

DVMOVIE_API void dvmovie_shutdown(void) {
    dv_clear_results();
    dvmovie_cache_clear();
    // The backend table, host, batch ceiling and lifetimes stay: only the
    // installed flag goes, so dvmovie_set_io() brings the library back.
    g_dv.io_installed = 0;
    g_dv.last_error[0] = '\0';
    g_dv.last_http_code = 0;
    g_dv.header_count = 0;
}

}  // extern "C"

#undef DV_ENTRY
#undef DV_FIELD
#undef DV_COUNT
#undef DV_ACCESSORS
