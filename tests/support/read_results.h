// Reads whatever the result lists hold the way an application can: every
// accessor over every index, one before the start and one past the end too,
// and every export. Used where the lists were filled from answers nobody can
// predict (hostile backends, fuzzed ones), so that a record that cannot be
// read shows under the sanitizers. Nothing here needs a test framework.
#pragma once

#include "dvmovie.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dvt {

namespace accessors {

using Count = int32_t (*)(int32_t);
using Text = const char *(*)(int32_t);
using ItemText = const char *(*)(int32_t, int32_t);
using Number = int32_t (*)(int32_t);
using ItemNumber = int32_t (*)(int32_t, int32_t);
using Real = double (*)(int32_t);
using ItemReal = double (*)(int32_t, int32_t);

// One list inside a record and the accessors of its entries; unused slots
// are null.
struct Items {
    Count count;
    ItemText texts[5];
    ItemNumber numbers[2];
    ItemReal reals[1];
};

// One result list and every accessor of its records.
struct Family {
    char kind;  // 'b', 'd' or 't'
    int32_t (*count)();
    Text texts[12];
    Number numbers[5];
    Real reals[1];
    Items lists[5];
    char *(*to_json)(int32_t);  // none for translation sets
};

inline constexpr Family families[] = {
    {'b',
     dvmovie_basic_count,
     {dvmovie_basic_imdb_id, dvmovie_basic_title, dvmovie_basic_tagline, dvmovie_basic_plot,
      dvmovie_basic_poster_url, dvmovie_basic_picture_url},
     {dvmovie_basic_id, dvmovie_basic_year, dvmovie_basic_duration, dvmovie_basic_is_tv},
     {},
     {{dvmovie_basic_directors_count, {dvmovie_basic_director}, {}, {}},
      {dvmovie_basic_genres_count, {dvmovie_basic_genre}, {}, {}},
      {dvmovie_basic_ratings_count, {dvmovie_basic_rating_source}, {}, {dvmovie_basic_rating_value}}},
     dvmovie_basic_to_json},
    {'d',
     dvmovie_detail_count,
     {dvmovie_detail_imdb_id, dvmovie_detail_title, dvmovie_detail_original_title,
      dvmovie_detail_tagline, dvmovie_detail_plot, dvmovie_detail_poster_url,
      dvmovie_detail_picture_url, dvmovie_detail_title_type, dvmovie_detail_genres,
      dvmovie_detail_directors, dvmovie_detail_trailer_url, dvmovie_detail_extension1},
     {dvmovie_detail_id, dvmovie_detail_start_year, dvmovie_detail_end_year,
      dvmovie_detail_runtime, dvmovie_detail_is_tv},
     {dvmovie_detail_imdb_rating},
     {{dvmovie_detail_cast_count,
       {dvmovie_detail_cast_name, dvmovie_detail_cast_id, dvmovie_detail_cast_poster,
        dvmovie_detail_cast_role, dvmovie_detail_cast_birthday},
       {},
       {}},
      {dvmovie_detail_picture_count,
       {dvmovie_detail_picture_item_lang, dvmovie_detail_picture_item_url},
       {dvmovie_detail_picture_item_w, dvmovie_detail_picture_item_h},
       {}},
      {dvmovie_detail_provider_count,
       {dvmovie_detail_provider_country, dvmovie_detail_provider_name,
        dvmovie_detail_provider_logo, dvmovie_detail_provider_type},
       {},
       {}},
      {dvmovie_detail_video_count,
       {dvmovie_detail_video_key, dvmovie_detail_video_name, dvmovie_detail_video_site,
        dvmovie_detail_video_type},
       {},
       {}},
      {dvmovie_detail_related_count, {dvmovie_detail_related_id}, {}, {}}},
     dvmovie_detail_to_json},
    {'t',
     dvmovie_trans_count,
     {dvmovie_trans_imdb_id},
     {},
     {},
     {{dvmovie_trans_items_count,
       {dvmovie_trans_item_title, dvmovie_trans_item_tagline, dvmovie_trans_item_plot,
        dvmovie_trans_item_lang, dvmovie_trans_item_region},
       {},
       {}}},
     nullptr},
};

}  // namespace accessors

// Calls exported(kind, i, json) with each export ('b' basic, 'd' detail) for
// every index from -1 to one past the end, json being null where the export
// gave none, and releases the text afterwards. Returns how many bytes of text
// the accessors handed out, every one of which was read.
template <class Exported>
size_t read_every_result(Exported exported) {
    size_t bytes = 0;
    auto text = [&bytes](const char *s) { bytes += s ? std::strlen(s) : 0; };
    volatile double sink = 0;
    for (const accessors::Family &f : accessors::families) {
        for (int32_t i = -1; i <= f.count(); ++i) {
            for (auto read : f.texts)
                if (read) text(read(i));
            for (auto read : f.numbers)
                if (read) sink = sink + read(i);
            for (auto read : f.reals)
                if (read) sink = sink + read(i);
            for (const accessors::Items &list : f.lists) {
                if (!list.count) continue;
                for (int32_t j = -1; j <= list.count(i); ++j) {
                    for (auto read : list.texts)
                        if (read) text(read(i, j));
                    for (auto read : list.numbers)
                        if (read) sink = sink + read(i, j);
                    for (auto read : list.reals)
                        if (read) sink = sink + read(i, j);
                }
            }
            if (!f.to_json) continue;
            char *json = f.to_json(i);
            exported(f.kind, i, static_cast<const char *>(json));
            std::free(json);
        }
    }
    return bytes;
}

inline size_t read_every_result() {
    return read_every_result([](char, int32_t, const char *) {});
}

}  // namespace dvt
