// The six texts that both kinds of title record open with, checked on a
// record or through the accessors of a result.
#pragma once

#include "dvmovie.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dvt {

struct TitleTexts {
    const char *imdb_id, *title, *tagline, *plot, *poster_url, *picture_url;
};

namespace detail {
inline void expect_texts(const char *const (&got)[6], const TitleTexts &want) {
    const char *const wanted[] = {want.imdb_id,    want.title,      want.tagline,
                                  want.plot,       want.poster_url, want.picture_url};
    const char *const names[] = {"imdb_id", "title", "tagline", "plot", "poster_url", "picture_url"};
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(got[k], wanted[k]) << names[k];
}
}  // namespace detail

template <class R>
void expect_title_texts(const R &r, const TitleTexts &want) {
    detail::expect_texts({r.imdb_id, r.title, r.tagline, r.plot, r.poster_url, r.picture_url}, want);
}

// Through the accessors of basic record i, or of detail record i.
inline void expect_basic_title(int32_t i, const TitleTexts &want) {
    detail::expect_texts({dvmovie_basic_imdb_id(i), dvmovie_basic_title(i),
                          dvmovie_basic_tagline(i), dvmovie_basic_plot(i),
                          dvmovie_basic_poster_url(i), dvmovie_basic_picture_url(i)},
                         want);
}
inline void expect_detail_title(int32_t i, const TitleTexts &want) {
    detail::expect_texts({dvmovie_detail_imdb_id(i), dvmovie_detail_title(i),
                          dvmovie_detail_tagline(i), dvmovie_detail_plot(i),
                          dvmovie_detail_poster_url(i), dvmovie_detail_picture_url(i)},
                         want);
}

}  // namespace dvt
