// Shared by the fuzz targets: the body as a NUL-terminated copy, the checks
// every reader result must pass, and deep comparison of a record with its
// copy. A failed check traps, which libFuzzer reports as a crash.
#pragma once

#include "dvmovie.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define FUZZ_CHECK(cond)                   \
    do {                                   \
        if (!(cond)) __builtin_trap();     \
    } while (0)

namespace fuzz {

// The readers take NUL-terminated bodies; the length is passed as well, so
// bytes after an embedded NUL still reach the JSON reader.
struct Body {
    char *text;
    uint64_t length;
    Body(const uint8_t *data, size_t size)
        : text(static_cast<char *>(std::malloc(size + 1))), length(size) {
        FUZZ_CHECK(text);
        if (size) std::memcpy(text, data, size);
        text[size] = '\0';
    }
    ~Body() { std::free(text); }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
};

// What every reader result must look like, whatever the input.
inline void check_result(int32_t rc, const void *records, uint64_t count) {
    FUZZ_CHECK(rc == DVMOVIE_OK || rc == DVMOVIE_EBADANSWER || rc == DVMOVIE_EEMPTY ||
               rc == DVMOVIE_ENOMEM);
    FUZZ_CHECK(rc != DVMOVIE_OK || count >= 1);
    FUZZ_CHECK(count == 0 || records);
    FUZZ_CHECK(rc == DVMOVIE_OK || count == 0);
    // Unreadable answers always say why.
    FUZZ_CHECK(rc != DVMOVIE_EBADANSWER || dvmovie_last_error()[0] != '\0');
}

// Equal texts, and a copy that owns its own block.
inline void same_text(const char *copy, const char *orig) {
    FUZZ_CHECK(!copy == !orig);
    if (!orig) return;
    FUZZ_CHECK(copy != orig);
    FUZZ_CHECK(std::string_view(copy) == std::string_view(orig));
}

template <class T>
void same_count(const T *copy, uint64_t copy_count, const T *orig, uint64_t orig_count) {
    FUZZ_CHECK(copy_count == orig_count);
    // A list with no live entry is none in a copy.
    FUZZ_CHECK((copy != nullptr) == (orig_count != 0));
    FUZZ_CHECK(!copy || copy != orig);
}

inline void same_texts(char *const *copy, uint64_t copy_count, char *const *orig,
                       uint64_t orig_count) {
    same_count(copy, copy_count, orig, orig_count);
    for (uint64_t i = 0; i < copy_count; ++i) same_text(copy[i], orig[i]);
}

inline bool same_double(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline void same_record(const dv_basic &c, const dv_basic &o) {
    same_text(c.imdb_id, o.imdb_id);
    same_text(c.title, o.title);
    same_text(c.tagline, o.tagline);
    same_text(c.plot, o.plot);
    same_text(c.poster_url, o.poster_url);
    same_text(c.picture_url, o.picture_url);
    FUZZ_CHECK(c.id == o.id && c.year == o.year && c.duration == o.duration && c.is_tv == o.is_tv);
    FUZZ_CHECK(o.is_tv >= -1 && o.is_tv <= 1);
    same_texts(c.directors, c.directors_count, o.directors, o.directors_count);
    same_texts(c.genres, c.genres_count, o.genres, o.genres_count);
    same_count(c.ratings, c.ratings_count, o.ratings, o.ratings_count);
    for (uint64_t i = 0; i < c.ratings_count; ++i) {
        same_text(c.ratings[i].source, o.ratings[i].source);
        FUZZ_CHECK(same_double(c.ratings[i].value, o.ratings[i].value));
    }
}

// Compares the lists that `mask` selects; the others must be none in the copy.
inline void same_record(const dv_detail &c, const dv_detail &o, uint32_t mask) {
    char *const dv_detail::*texts[] = {
        &dv_detail::imdb_id,     &dv_detail::title,       &dv_detail::original_title,
        &dv_detail::tagline,     &dv_detail::plot,        &dv_detail::poster_url,
        &dv_detail::picture_url, &dv_detail::title_type,  &dv_detail::genres,
        &dv_detail::directors,   &dv_detail::trailer_url, &dv_detail::extension1,
        &dv_detail::logo_base64};
    for (auto f : texts) same_text(c.*f, o.*f);
    FUZZ_CHECK(c.id == o.id && c.start_year == o.start_year && c.end_year == o.end_year &&
               c.runtime == o.runtime && c.is_tv == o.is_tv);
    FUZZ_CHECK(same_double(c.imdb_rating, o.imdb_rating));
    if (mask & DV_DETAIL_CAST) {
        same_count(c.cast, c.cast_count, o.cast, o.cast_count);
        for (uint64_t i = 0; i < c.cast_count; ++i) {
            same_text(c.cast[i].name, o.cast[i].name);
            same_text(c.cast[i].id, o.cast[i].id);
            same_text(c.cast[i].poster, o.cast[i].poster);
            same_text(c.cast[i].role, o.cast[i].role);
            same_text(c.cast[i].birthday, o.cast[i].birthday);
        }
        same_texts(c.related, c.related_count, o.related, o.related_count);
    } else {
        FUZZ_CHECK(!c.cast && !c.cast_count && !c.related && !c.related_count);
    }
    if (mask & DV_DETAIL_PICTURES) {
        same_count(c.pictures, c.picture_count, o.pictures, o.picture_count);
        for (uint64_t i = 0; i < c.picture_count; ++i) {
            same_text(c.pictures[i].lang, o.pictures[i].lang);
            same_text(c.pictures[i].url, o.pictures[i].url);
            FUZZ_CHECK(c.pictures[i].w == o.pictures[i].w && c.pictures[i].h == o.pictures[i].h);
        }
    } else {
        FUZZ_CHECK(!c.pictures && !c.picture_count);
    }
    if (mask & DV_DETAIL_PROVIDERS) {
        same_count(c.providers, c.provider_count, o.providers, o.provider_count);
        for (uint64_t i = 0; i < c.provider_count; ++i) {
            const dv_provider &a = c.providers[i], &b = o.providers[i];
            same_text(a.country, b.country);
            same_text(a.provider_id, b.provider_id);
            same_text(a.name, b.name);
            same_text(a.logo, b.logo);
            same_text(a.type, b.type);
            FUZZ_CHECK(a.display_priority == b.display_priority);
        }
    } else {
        FUZZ_CHECK(!c.providers && !c.provider_count);
    }
    if (mask & DV_DETAIL_VIDEOS) {
        same_count(c.videos, c.video_count, o.videos, o.video_count);
        for (uint64_t i = 0; i < c.video_count; ++i) {
            const dv_video &a = c.videos[i], &b = o.videos[i];
            same_text(a.id, b.id);
            same_text(a.key, b.key);
            same_text(a.name, b.name);
            same_text(a.site, b.site);
            same_text(a.type, b.type);
            same_text(a.lang, b.lang);
            same_text(a.region, b.region);
            FUZZ_CHECK(a.size == b.size);
        }
    } else {
        FUZZ_CHECK(!c.videos && !c.video_count);
    }
}

// A read with `mask` leaves the lists of the other sections none.
inline void only_sections(const dv_detail &r, uint32_t mask) {
    if (mask == 0) return;
    if (!(mask & DV_DETAIL_CAST)) FUZZ_CHECK(!r.cast && !r.related);
    if (!(mask & DV_DETAIL_PICTURES)) FUZZ_CHECK(!r.pictures);
    if (!(mask & DV_DETAIL_PROVIDERS)) FUZZ_CHECK(!r.providers);
    if (!(mask & DV_DETAIL_VIDEOS)) FUZZ_CHECK(!r.videos);
}

}  // namespace fuzz
