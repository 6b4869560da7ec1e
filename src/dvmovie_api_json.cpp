// Compact JSON text of one basic or detail result record.
#include "dvmovie_internal.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// Growable text buffer. Once an allocation or a format fails, `failed` stays
// set and every later append does nothing, so an export checks once, at the
// end, and never hands out a partial text.
struct dv_ms {
    char *buf;
    uint64_t len;
    uint64_t cap;
    int32_t failed;
};

constexpr uint64_t initial_text = 256;

// Appends n bytes, growing by the library's one rule: doubling from 256 bytes
// until the text and its NUL fit.
void append(dv_ms *ms, const char *s, uint64_t n) noexcept {
    if (ms->failed) return;
    if (n > UINT64_MAX - ms->len - 1 ||
        !dvm::grow(ms->buf, ms->cap, ms->len + n + 1, initial_text)) {
        ms->failed = 1;
        return;
    }
    std::memcpy(ms->buf + ms->len, s, static_cast<size_t>(n));
    ms->len += n;
    ms->buf[ms->len] = '\0';
}

void dv_ms_puts(dv_ms *ms, const char *s) noexcept {
    if (!s) s = "null";
    append(ms, s, std::strlen(s));
}

void dv_ms_fmt(dv_ms *ms, const char *fmt, ...) noexcept DVMOVIE_PRINTF(2, 3);
void dv_ms_fmt(dv_ms *ms, const char *fmt, ...) noexcept {
    if (ms->failed) return;
    char scratch[256];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) {
        ms->failed = 1;
    } else if (static_cast<size_t>(n) < sizeof scratch) {
        append(ms, scratch, static_cast<uint64_t>(n));
    } else {
        // Too long for the scratch area: format again into a block of its size.
        char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (!big) {
            ms->failed = 1;
        } else {
            if (std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again) == n)
                append(ms, big, static_cast<uint64_t>(n));
            else
                ms->failed = 1;
            std::free(big);
        }
    }
    va_end(again);
}

// The escape for one byte, or none when the byte is written as it is.
// Other control bytes take the \u form.
const char *short_escape(unsigned char c) noexcept {
    switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
    }
}

bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// A text as a JSON string, or null without quotes for none. Bytes from 0x20
// up, 0x7F and UTF-8 sequences (valid or not) included, go out unchanged; a run
// of them is appended in one step.
void json_esc(dv_ms *ms, const char *s) noexcept {
    if (!s) {
        dv_ms_puts(ms, "null");
        return;
    }
    append(ms, "\"", 1);
    const char *run = s;
    for (const char *p = s;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != 0 && !needs_escape(c)) continue;
        append(ms, run, static_cast<uint64_t>(p - run));
        if (c == 0) break;
        if (const char *e = short_escape(c))
            append(ms, e, 2);
        else
            dv_ms_fmt(ms, "\\u%04x", static_cast<unsigned>(c));
        run = p + 1;
    }
    append(ms, "\"", 1);
}

// Hands the text to the caller, or releases it and gives none after a failure.
char *finish(dv_ms *ms) noexcept {
    if (ms->failed) {
        std::free(ms->buf);
        return nullptr;
    }
    if (!ms->buf) return static_cast<char *>(std::calloc(1, 1));
    return ms->buf;
}

struct text_member {
    const char *key;  // the separator and the quoted member name
    char *const *field;
};

void text_members(dv_ms *ms, const text_member *members, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        dv_ms_puts(ms, members[i].key);
        json_esc(ms, *members[i].field);
    }
}

const char *json_bool(int32_t v) noexcept { return v == 1 ? "true" : v == 0 ? "false" : "null"; }

}  // namespace

extern "C" {

DVMOVIE_API char *dvmovie_basic_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.basics_count || !g_dv.basics) return nullptr;
    const dv_basic &r = g_dv.basics[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":", &r.imdb_id},         {",\"title\":", &r.title},
        {",\"tagLine\":", &r.tagline},        {",\"plot\":", &r.plot},
        {",\"posterUrl\":", &r.poster_url},   {",\"pictureUrl\":", &r.picture_url},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    dv_ms_fmt(&ms, ",\"id\":%d,\"year\":%d,\"duration\":%d,\"isTVShow\":%s", r.id, r.year,
              r.duration, json_bool(r.is_tv));
    dv_ms_puts(&ms, ",\"directors\":[");
    for (uint64_t k = 0; k < r.directors_count; ++k) {
        if (k) dv_ms_puts(&ms, ",");
        json_esc(&ms, r.directors[k]);
    }
    dv_ms_puts(&ms, "],\"genres\":[");
    for (uint64_t k = 0; k < r.genres_count; ++k) {
        if (k) dv_ms_puts(&ms, ",");
        json_esc(&ms, r.genres[k]);
    }
    dv_ms_puts(&ms, "],\"ratings\":{");
    for (uint64_t k = 0; k < r.ratings_count; ++k) {
        if (k) dv_ms_puts(&ms, ",");
        json_esc(&ms, r.ratings[k].source);
        dv_ms_fmt(&ms, ":%g", r.ratings[k].value);
    }
    dv_ms_puts(&ms, "}}");
    return finish(&ms);
}

DVMOVIE_API char *dvmovie_detail_to_json(int32_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= g_dv.details_count || !g_dv.details) return nullptr;
    const dv_detail &r = g_dv.details[i];
    dv_ms ms{};
    const text_member texts[] = {
        {"{\"imDbId\":", &r.imdb_id},
        {",\"title\":", &r.title},
        {",\"originalTitle\":", &r.original_title},
        {",\"tagLine\":", &r.tagline},
        {",\"plot\":", &r.plot},
        {",\"posterUrl\":", &r.poster_url},
        {",\"pictureUrl\":", &r.picture_url},
        {",\"titleType\":", &r.title_type},
        {",\"genres\":", &r.genres},
        {",\"directors\":", &r.directors},
    };
    text_members(&ms, texts, sizeof texts / sizeof texts[0]);
    dv_ms_fmt(&ms, ",\"id\":%d,\"startYear\":%d,\"endYear\":%d,\"runtimeMinutes\":%d", r.id,
              r.start_year, r.end_year, r.runtime);
    if (std::isnan(r.imdb_rating))
        dv_ms_puts(&ms, ",\"imDbRating\":null");
    else
        dv_ms_fmt(&ms, ",\"imDbRating\":%g", r.imdb_rating);
    // PRIu64 prints what "%zu" prints on 64-bit targets and stays exact on 32-bit ones.
    dv_ms_fmt(&ms,
              ",\"nCasts\":%" PRIu64 ",\"nPictures\":%" PRIu64 ",\"nProviders\":%" PRIu64
              ",\"nVideos\":%" PRIu64 ",\"nRelated\":%" PRIu64,
              r.cast_count, r.picture_count, r.provider_count, r.video_count, r.related_count);
    dv_ms_puts(&ms, "}");
    return finish(&ms);
}

}  // extern "C"
