// The JSON export: compact JSON text of one basic or detail result record.
#include "dvmovie_api_json_write.h"

#include <cmath>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using dvm::dv_ms;
using dvm::json_esc;

struct text_member {
    std::string_view key;  // the separator and the quoted member name
    char *const *field;
};

void text_members(dv_ms *ms, const text_member *members, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        dv_ms_append(ms, members[i].key.data(), members[i].key.size());
        json_esc(ms, *members[i].field);
    }
}

}  // namespace

extern "C" {

DVMOVIE_API char *dvmovie_basic_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.basics_count || !g_dv.basics) return nullptr;
    const dv_basic &r = g_dv.basics[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":"sv, &r.imdb_id},         {",\"title\":"sv, &r.title},
        {",\"tagLine\":"sv, &r.tagline},        {",\"plot\":"sv, &r.plot},
        {",\"posterUrl\":"sv, &r.poster_url},   {",\"pictureUrl\":"sv, &r.picture_url},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    char piece[256];
    char *d = dvm::put_i32(dvm::put_lit(piece, ",\"id\":"), r.id);
    d = dvm::put_i32(dvm::put_lit(d, ",\"year\":"), r.year);
    d = dvm::put_i32(dvm::put_lit(d, ",\"duration\":"), r.duration);
    d = dvm::put_lit(d, ",\"isTVShow\":");
    d = r.is_tv == 1 ? dvm::put_lit(d, "true") : r.is_tv == 0 ? dvm::put_lit(d, "false") : dvm::put_lit(d, "null");
    dvm::append_piece(&ms, piece, d);
    dvm::dv_ms_lit(&ms, ",\"directors\":[");
    for (uint64_t k = 0; k < r.directors_count; ++k) {
        if (k) dvm::dv_ms_lit(&ms, ",");
        json_esc(&ms, r.directors[k]);
    }
    dvm::dv_ms_lit(&ms, "],\"genres\":[");
    for (uint64_t k = 0; k < r.genres_count; ++k) {
        if (k) dvm::dv_ms_lit(&ms, ",");
        json_esc(&ms, r.genres[k]);
    }
    dvm::dv_ms_lit(&ms, "],\"ratings\":{");
    for (uint64_t k = 0; k < r.ratings_count; ++k) {
        if (k) dvm::dv_ms_lit(&ms, ",");
        json_esc(&ms, r.ratings[k].source);
        dvm::append_piece(&ms, piece, dvm::put_g(dvm::put_lit(piece, ":"), r.ratings[k].value));
    }
    dvm::dv_ms_lit(&ms, "}}");
    return dvm::dv_ms_take(&ms);
}

DVMOVIE_API char *dvmovie_detail_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.details_count || !g_dv.details) return nullptr;
    const dv_detail &r = g_dv.details[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":"sv, &r.imdb_id},
        {",\"title\":"sv, &r.title},
        {",\"originalTitle\":"sv, &r.original_title},
        {",\"tagLine\":"sv, &r.tagline},
        {",\"plot\":"sv, &r.plot},
        {",\"posterUrl\":"sv, &r.poster_url},
        {",\"pictureUrl\":"sv, &r.picture_url},
        {",\"titleType\":"sv, &r.title_type},
        {",\"genres\":"sv, &r.genres},
        {",\"directors\":"sv, &r.directors},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    // The numbers in the pieces the buffer always grew by, each under 256 bytes.
    char piece[256];
    char *d = dvm::put_i32(dvm::put_lit(piece, ",\"id\":"), r.id);
    d = dvm::put_i32(dvm::put_lit(d, ",\"startYear\":"), r.start_year);
    d = dvm::put_i32(dvm::put_lit(d, ",\"endYear\":"), r.end_year);
    d = dvm::put_i32(dvm::put_lit(d, ",\"runtimeMinutes\":"), r.runtime);
    dvm::append_piece(&ms, piece, d);
    if (std::isnan(r.imdb_rating))
        dvm::dv_ms_lit(&ms, ",\"imDbRating\":null");
    else
        dvm::append_piece(&ms, piece, dvm::put_g(dvm::put_lit(piece, ",\"imDbRating\":"), r.imdb_rating));
    // Sizes are 64-bit on every target, so they print as PRIu64 ("%zu" on 64-bit ones).
    d = dvm::put_u64(dvm::put_lit(piece, ",\"nCasts\":"), r.cast_count);
    d = dvm::put_u64(dvm::put_lit(d, ",\"nPictures\":"), r.picture_count);
    d = dvm::put_u64(dvm::put_lit(d, ",\"nProviders\":"), r.provider_count);
    d = dvm::put_u64(dvm::put_lit(d, ",\"nVideos\":"), r.video_count);
    d = dvm::put_u64(dvm::put_lit(d, ",\"nRelated\":"), r.related_count);
    dvm::append_piece(&ms, piece, d);
    dvm::dv_ms_lit(&ms, "}");
    return dvm::dv_ms_take(&ms);
}

}  // extern "C"
