// Record release and deep copy.
#include "dvmovie_internal.h"

#include <cmath>
#include <limits>

namespace {

// The text fields of each element type, in field order: release and copy walk
// these tables instead of naming every field twice.
template <class T>
using text_field = char *T::*;

constexpr text_field<dv_basic> basic_texts[] = {&dv_basic::imdb_id, &dv_basic::title,
                                                &dv_basic::tagline, &dv_basic::plot,
                                                &dv_basic::poster_url, &dv_basic::picture_url};
constexpr text_field<dv_detail> detail_texts[] = {
    &dv_detail::imdb_id,     &dv_detail::title,      &dv_detail::original_title,
    &dv_detail::tagline,     &dv_detail::plot,       &dv_detail::poster_url,
    &dv_detail::picture_url, &dv_detail::title_type, &dv_detail::genres,
    &dv_detail::directors,   &dv_detail::trailer_url, &dv_detail::extension1,
    &dv_detail::logo_base64};
constexpr text_field<dv_rating> rating_texts[] = {&dv_rating::source};
constexpr text_field<dv_cast> cast_texts[] = {&dv_cast::name, &dv_cast::id, &dv_cast::poster,
                                              &dv_cast::role, &dv_cast::birthday};
constexpr text_field<dv_picture> picture_texts[] = {&dv_picture::lang, &dv_picture::url};
constexpr text_field<dv_provider> provider_texts[] = {
    &dv_provider::country, &dv_provider::provider_id, &dv_provider::name, &dv_provider::logo,
    &dv_provider::type};
constexpr text_field<dv_video> video_texts[] = {&dv_video::id,   &dv_video::key,
                                                &dv_video::name, &dv_video::site,
                                                &dv_video::type, &dv_video::lang,
                                                &dv_video::region};
constexpr text_field<dv_trans_item> item_texts[] = {
    &dv_trans_item::title,  &dv_trans_item::tagline, &dv_trans_item::plot,
    &dv_trans_item::directors, &dv_trans_item::actors, &dv_trans_item::lang,
    &dv_trans_item::region};

template <class T, size_t N>
void free_texts(T &rec, const text_field<T> (&fields)[N]) noexcept {
    for (auto f : fields) std::free(rec.*f);
}

// Frees the texts of the first `count` entries, then the block.
template <class T, size_t N>
void free_list(T *list, uint64_t count, const text_field<T> (&fields)[N]) noexcept {
    if (!list) return;
    for (uint64_t i = 0; i < count; ++i) free_texts(list[i], fields);
    std::free(list);
}

void free_str_arr(char **list, uint64_t count) noexcept {
    if (!list) return;
    for (uint64_t i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

// Duplicates the text fields of a record whose other fields were copied
// already. A text that cannot be duplicated becomes none; no failure.
template <class T, size_t N>
void dup_texts(T &dst, const T &src, const text_field<T> (&fields)[N]) noexcept {
    for (auto f : fields) dst.*f = dv_strdup(src.*f);
}

// Deep copy of a list of plain entries: scalars by value, texts duplicated.
// The block is stored before it is tested, so a failure leaves none and 0.
template <class T, size_t N>
int32_t copy_list(T *&dst, uint64_t &dst_count, const T *src, uint64_t count,
                  const text_field<T> (&fields)[N]) noexcept {
    if (count == 0) return 0;
    dst = dvm::alloc_zeroed<T>(count);
    if (!dst) return -1;
    dst_count = count;
    for (uint64_t i = 0; i < count; ++i) {
        dst[i] = src[i];
        dup_texts(dst[i], src[i], fields);
    }
    return 0;
}

int32_t copy_str_arr(char ***out, uint64_t *out_count, char *const *values,
                     uint64_t count) noexcept {
    *out = nullptr;
    *out_count = 0;
    if (!values || count == 0) return 0;
    char **list = dvm::alloc_zeroed<char *>(count);
    if (!list) return -1;
    for (uint64_t i = 0; i < count; ++i) {
        if (!values[i]) continue;
        list[i] = dv_strdup(values[i]);
        // Unlike single fields, an entry that cannot be copied fails the list.
        if (!list[i]) {
            free_str_arr(list, i);
            return -1;
        }
    }
    *out = list;
    *out_count = count;
    return 0;
}

}  // namespace

namespace dvm {

void reset_basic(dv_basic *r) noexcept {
    *r = dv_basic{};
    r->year = -1;
    r->duration = -1;
    r->is_tv = -1;
}

void reset_detail(dv_detail *r) noexcept {
    *r = dv_detail{};
    r->start_year = -1;
    r->end_year = -1;
    r->runtime = -1;
    r->is_tv = -1;
    r->imdb_rating = std::numeric_limits<double>::quiet_NaN();
}

int32_t copy_trans(dv_trans *dst, const dv_trans *src) noexcept {
    *dst = dv_trans{};
    dst->imdb_id = dv_strdup(src->imdb_id);
    return copy_list(dst->items, dst->items_count, src->items, src->items_count, item_texts);
}

}  // namespace dvm

extern "C" {

DVMOVIE_API void dv_free_basic(dv_basic *r) {
    if (!r) return;
    free_texts(*r, basic_texts);
    free_str_arr(r->directors, r->directors_count);
    free_str_arr(r->genres, r->genres_count);
    free_list(r->ratings, r->ratings_count, rating_texts);
    dvm::reset_basic(r);
}

DVMOVIE_API void dv_free_detail(dv_detail *r) {
    if (!r) return;
    free_texts(*r, detail_texts);
    free_list(r->cast, r->cast_count, cast_texts);
    free_list(r->pictures, r->picture_count, picture_texts);
    free_list(r->providers, r->provider_count, provider_texts);
    free_list(r->videos, r->video_count, video_texts);
    free_str_arr(r->related, r->related_count);
    dvm::reset_detail(r);
}

DVMOVIE_API void dv_free_trans(dv_trans *r) {
    if (!r) return;
    std::free(r->imdb_id);
    free_list(r->items, r->items_count, item_texts);
    *r = dv_trans{};
}

DVMOVIE_API int32_t dv_copy_basic(dv_basic *dst, const dv_basic *src) {
    dvm::reset_basic(dst);
    if (!src) return 0;
    dup_texts(*dst, *src, basic_texts);
    dst->id = src->id;
    dst->year = src->year;
    dst->duration = src->duration;
    dst->is_tv = src->is_tv;
    if (copy_str_arr(&dst->directors, &dst->directors_count, src->directors,
                     src->directors_count) != 0 ||
        copy_str_arr(&dst->genres, &dst->genres_count, src->genres, src->genres_count) != 0)
        return -1;
    return copy_list(dst->ratings, dst->ratings_count, src->ratings, src->ratings_count,
                     rating_texts);
}

DVMOVIE_API int32_t dv_copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask) {
    dvm::reset_detail(dst);
    if (!src) return 0;
    dup_texts(*dst, *src, detail_texts);
    dst->id = src->id;
    dst->start_year = src->start_year;
    dst->end_year = src->end_year;
    dst->runtime = src->runtime;
    dst->is_tv = src->is_tv;
    dst->imdb_rating = src->imdb_rating;
    // The mask is taken literally here: 0 copies no list.
    if (mask & DV_DETAIL_CAST) {
        if (copy_list(dst->cast, dst->cast_count, src->cast, src->cast_count, cast_texts) != 0 ||
            copy_str_arr(&dst->related, &dst->related_count, src->related, src->related_count) != 0)
            return -1;
    }
    if ((mask & DV_DETAIL_PICTURES) &&
        copy_list(dst->pictures, dst->picture_count, src->pictures, src->picture_count,
                  picture_texts) != 0)
        return -1;
    if ((mask & DV_DETAIL_PROVIDERS) &&
        copy_list(dst->providers, dst->provider_count, src->providers, src->provider_count,
                  provider_texts) != 0)
        return -1;
    if ((mask & DV_DETAIL_VIDEOS) &&
        copy_list(dst->videos, dst->video_count, src->videos, src->video_count, video_texts) != 0)
        return -1;
    return 0;
}

}  // extern "C"
