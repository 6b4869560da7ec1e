// Fuzzes whole fetch operations through a backend whose every answer comes
// from the input: result, status, body, error text and response headers, for
// as many requests as the operation makes. Whatever arrives, the operation
// must give a documented code with its message, ask for what it should
// (batches, bodies, URLs), leave readable lists whose exports are valid JSON
// agreeing with the records, and release everything (LeakSanitizer watches).
//
// Input: a header line, then answers separated by "\n@@\n".
//   header bytes: [0] operation (mod 8: is_movie, get_basic, get_detail,
//   get_basics, get_details, get_translations, get_basic twice, get_detail
//   twice); [1] id count (mod 8, plus 1); [2] batch ceiling (mod 4, plus 1);
//   [3] flags: 1 no free callback, 2 no get, 4 no post, 8 pictures only;
//   [4] which ids are null (bit i for id i).
//   answer: a control line "<result> <status> <letters>", then the body.
//   Letters: n no body, e an error text too, h the header table written
//   badly. A request beyond the answers fails at the transport level.
#include "fuzz_common.h"

#include <yyjson.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Scripted {
    int32_t result = -1;
    int64_t status = 0;
    bool body = false, error = false, headers = false;
    std::string text;
};

struct Backend {
    std::vector<Scripted> answers;
    size_t next = 0;
    bool has_free = true;
    // What the operation under test asked for.
    std::vector<std::string> urls, bodies;
    int64_t last_status = 0;
};

char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    FUZZ_CHECK(p);
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Error texts of a backend without free are not the library's to release:
// this one is not even on the heap.
char static_error[] = "static error text";

int32_t answer(Backend *be, const char *url, const char *post_body, char **body_out,
               int64_t *status_out, char **error_out) {
    be->urls.emplace_back(url);
    be->bodies.emplace_back(post_body ? post_body : "<none>");
    Scripted a;
    if (be->next < be->answers.size()) a = be->answers[be->next++];
    if (a.body) *body_out = heap_copy(a.text);
    if (a.error) *error_out = be->has_free ? heap_copy(a.text) : static_error;
    *status_out = a.status;
    be->last_status = a.status;
    if (a.headers) {
        for (auto &h : g_dv.headers) {
            std::memset(h.name, 'N', sizeof h.name);
            std::memset(h.value, 'V', sizeof h.value);
        }
        g_dv.header_count = static_cast<int32_t>(a.status % 80) - 20;
    }
    return a.result;
}

int32_t get_cb(void *ctx, const char *url, char **body_out, int64_t *status_out, char **error_out) {
    return answer(static_cast<Backend *>(ctx), url, nullptr, body_out, status_out, error_out);
}
int32_t post_cb(void *ctx, const char *url, const char *body, const char *ctype, char **body_out,
                int64_t *status_out, char **error_out) {
    FUZZ_CHECK(std::strcmp(ctype, "text/plain") == 0);
    return answer(static_cast<Backend *>(ctx), url, body, body_out, status_out, error_out);
}
void free_cb(void *, void *p) { std::free(p); }

std::vector<Scripted> parse_answers(std::string_view rest) {
    std::vector<Scripted> out;
    static const std::string_view sep = "\n@@\n";
    for (size_t pos = 0; pos <= rest.size();) {
        size_t end = rest.find(sep, pos);
        std::string_view chunk = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? rest.size() + 1 : end + sep.size();
        size_t nl = chunk.find('\n');
        std::string control(chunk.substr(0, nl));
        Scripted a;
        a.text = nl == std::string_view::npos ? "" : std::string(chunk.substr(nl + 1));
        const char *p = control.c_str();
        char *e = nullptr;
        a.result = static_cast<int32_t>(std::strtol(p, &e, 10));
        a.status = std::strtoll(e, &e, 10);
        a.body = std::strchr(e, 'n') == nullptr;
        a.error = std::strchr(e, 'e') != nullptr;
        a.headers = std::strchr(e, 'h') != nullptr;
        out.push_back(std::move(a));
        if (out.size() == 64) break;
    }
    return out;
}

std::string join(const std::vector<const char *> &ids, size_t from, size_t n) {
    std::string o;
    for (size_t i = from; i < from + n; ++i) {
        if (!ids[i]) continue;
        if (!o.empty()) o += ',';
        o += ids[i];
    }
    return o;
}

// ---- exports -------------------------------------------------------------------

void same_text(yyjson_val *v, const char *text) {
    if (!text) {
        FUZZ_CHECK(yyjson_is_null(v));
        return;
    }
    FUZZ_CHECK(yyjson_is_str(v));
    FUZZ_CHECK(std::string_view(yyjson_get_str(v), yyjson_get_len(v)) == text);
}

// The export is one valid JSON object that says what the record holds.
yyjson_doc *read_export(const char *json) {
    FUZZ_CHECK(json);
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    FUZZ_CHECK(doc);
    FUZZ_CHECK(yyjson_is_obj(yyjson_doc_get_root(doc)));
    return doc;
}

void check_basic_export(int32_t i) {
    const dv_basic &r = g_dv.basics[i];
    char *json = dvmovie_basic_to_json(i);
    yyjson_doc *doc = read_export(json);
    yyjson_val *o = yyjson_doc_get_root(doc);
    same_text(yyjson_obj_get(o, "imDbId"), r.imdb_id);
    same_text(yyjson_obj_get(o, "title"), r.title);
    same_text(yyjson_obj_get(o, "tagLine"), r.tagline);
    same_text(yyjson_obj_get(o, "plot"), r.plot);
    same_text(yyjson_obj_get(o, "posterUrl"), r.poster_url);
    same_text(yyjson_obj_get(o, "pictureUrl"), r.picture_url);
    FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(o, "year")) == r.year);
    yyjson_val *dirs = yyjson_obj_get(o, "directors"), *genres = yyjson_obj_get(o, "genres");
    FUZZ_CHECK(yyjson_arr_size(dirs) == r.directors_count);
    for (uint64_t j = 0; j < r.directors_count; ++j) same_text(yyjson_arr_get(dirs, j), r.directors[j]);
    FUZZ_CHECK(yyjson_arr_size(genres) == r.genres_count);
    for (uint64_t j = 0; j < r.genres_count; ++j) same_text(yyjson_arr_get(genres, j), r.genres[j]);
    FUZZ_CHECK(yyjson_obj_size(yyjson_obj_get(o, "ratings")) == r.ratings_count);
    yyjson_doc_free(doc);
    std::free(json);
}

void check_detail_export(int32_t i) {
    const dv_detail &r = g_dv.details[i];
    char *json = dvmovie_detail_to_json(i);
    yyjson_doc *doc = read_export(json);
    yyjson_val *o = yyjson_doc_get_root(doc);
    same_text(yyjson_obj_get(o, "imDbId"), r.imdb_id);
    same_text(yyjson_obj_get(o, "title"), r.title);
    same_text(yyjson_obj_get(o, "originalTitle"), r.original_title);
    same_text(yyjson_obj_get(o, "genres"), r.genres);
    same_text(yyjson_obj_get(o, "directors"), r.directors);
    FUZZ_CHECK(yyjson_get_uint(yyjson_obj_get(o, "nCasts")) == r.cast_count);
    FUZZ_CHECK(yyjson_get_uint(yyjson_obj_get(o, "nRelated")) == r.related_count);
    yyjson_doc_free(doc);
    std::free(json);
}

// Every accessor over every index, out of range too, and every export.
void read_everything() {
    FUZZ_CHECK(g_dv.basics_count <= g_dv.basics_cap);
    FUZZ_CHECK(g_dv.details_count <= g_dv.details_cap);
    FUZZ_CHECK(g_dv.translations_count <= g_dv.translations_cap);
    size_t touched = 0;
    auto touch = [&touched](const char *s) { touched += s ? std::strlen(s) : 0; };
    for (int32_t i = -1; i <= dvmovie_basic_count(); ++i) {
        touch(dvmovie_basic_imdb_id(i));
        touch(dvmovie_basic_title(i));
        touch(dvmovie_basic_plot(i));
        for (int32_t j = -1; j <= dvmovie_basic_directors_count(i); ++j) touch(dvmovie_basic_director(i, j));
        for (int32_t j = -1; j <= dvmovie_basic_genres_count(i); ++j) touch(dvmovie_basic_genre(i, j));
        for (int32_t j = -1; j <= dvmovie_basic_ratings_count(i); ++j) {
            touch(dvmovie_basic_rating_source(i, j));
            (void)dvmovie_basic_rating_value(i, j);
        }
        if (i >= 0 && i < dvmovie_basic_count()) check_basic_export(i);
        else FUZZ_CHECK(dvmovie_basic_to_json(i) == nullptr);
    }
    for (int32_t i = -1; i <= dvmovie_detail_count(); ++i) {
        touch(dvmovie_detail_imdb_id(i));
        touch(dvmovie_detail_genres(i));
        for (int32_t j = -1; j <= dvmovie_detail_cast_count(i); ++j) {
            touch(dvmovie_detail_cast_name(i, j));
            touch(dvmovie_detail_cast_birthday(i, j));
        }
        for (int32_t j = -1; j <= dvmovie_detail_picture_count(i); ++j) touch(dvmovie_detail_picture_item_url(i, j));
        for (int32_t j = -1; j <= dvmovie_detail_provider_count(i); ++j) touch(dvmovie_detail_provider_logo(i, j));
        for (int32_t j = -1; j <= dvmovie_detail_video_count(i); ++j) touch(dvmovie_detail_video_key(i, j));
        for (int32_t j = -1; j <= dvmovie_detail_related_count(i); ++j) touch(dvmovie_detail_related_id(i, j));
        if (i >= 0 && i < dvmovie_detail_count()) check_detail_export(i);
        else FUZZ_CHECK(dvmovie_detail_to_json(i) == nullptr);
    }
    for (int32_t i = -1; i <= dvmovie_trans_count(); ++i) {
        touch(dvmovie_trans_imdb_id(i));
        for (int32_t j = -1; j <= dvmovie_trans_items_count(i); ++j) {
            touch(dvmovie_trans_item_title(i, j));
            touch(dvmovie_trans_item_region(i, j));
        }
    }
    (void)touched;
}

bool one_of(std::string_view s, std::initializer_list<const char *> set) {
    for (const char *x : set)
        if (s == x) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string header(in.substr(0, nl));
    header.resize(5, '\0');
    auto hb = [&header](int i) { return static_cast<unsigned char>(header[static_cast<size_t>(i)]); };
    const int op = hb(0) % 8;
    const size_t n_ids = hb(1) % 8 + 1;
    const uint64_t ceiling = hb(2) % 4 + 1;
    const unsigned flags = hb(3);
    const uint32_t mask = flags & 8 ? DV_DETAIL_PICTURES : 0;

    Backend be;
    if (nl != std::string_view::npos) be.answers = parse_answers(in.substr(nl + 1));
    be.has_free = !(flags & 1);
    dravik_io io{};
    io.ctx = &be;
    io.get = flags & 2 ? nullptr : get_cb;
    io.post = flags & 4 ? nullptr : post_cb;
    io.free = be.has_free ? free_cb : nullptr;

    std::memset(&g_dv, 0, sizeof g_dv);
    dvmovie_set_io(&io);
    dvmovie_set_host("http://h");
    dvmovie_set_batch_ceiling(ceiling);

    static const char *const names[] = {"tt1", "tt2", "tt3", "tt4", "tt5", "tt6", "tt7", "tt8"};
    std::vector<const char *> ids;
    for (size_t i = 0; i < n_ids; ++i) ids.push_back(hb(4) >> i & 1 ? nullptr : names[i]);

    auto run = [&](int which) -> int32_t {
        switch (which) {
        case 0: return dvmovie_is_movie("tt1", nullptr);
        case 1: return dvmovie_get_basic("tt1", "pt BR");
        case 2: return dvmovie_get_detail("tt1", nullptr, mask);
        case 3: return dvmovie_get_basics(ids.data(), ids.size());
        case 4: return dvmovie_get_details(ids.data(), ids.size(), nullptr, mask);
        default: return dvmovie_get_translations(ids.data(), ids.size(), nullptr, "\xff");
        }
    };
    int which = op;
    if (op >= 6) {
        // The same title twice: the second may come from the cache.
        which = op == 6 ? 1 : 2;
        (void)run(which);
        read_everything();
        be.urls.clear();
        be.bodies.clear();
    }
    const int32_t rc = run(which);
    const std::string_view msg = dvmovie_last_error();
    const size_t asked = be.urls.size();

    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2 || rc == 3 || rc == 4 || rc == 7 || rc == 8);
    switch (rc) {
    case 0: FUZZ_CHECK(msg.empty()); break;
    case 1: FUZZ_CHECK(msg.substr(0, 11) == "transport: "); break;
    case 2: {
        char want[64];
        std::snprintf(want, sizeof want, "HTTP %" PRId64, be.last_status);
        FUZZ_CHECK(msg == want);
        break;
    }
    case 3:
        FUZZ_CHECK(one_of(msg, {"yyjson parse failed", "unexpected JSON root type", "expected JSON array",
                                "basic object parse failed", "detail object parse failed",
                                "expected translations array", "unexpected IsMovie body"}));
        break;
    case 4: FUZZ_CHECK(msg.empty() || msg == "empty body"); break;
    case 7: FUZZ_CHECK(msg == "no IO backend set"); break;
    default: FUZZ_CHECK(msg.empty()); break;
    }
    // The status of the request made, or 0 when none was.
    FUZZ_CHECK(dvmovie_last_http_code() == (asked ? be.last_status : 0));
    if (rc == 7) FUZZ_CHECK(asked == 0);

    const int32_t nb = dvmovie_basic_count(), nd = dvmovie_detail_count(), nt = dvmovie_trans_count();
    switch (which) {
    case 0:
        FUZZ_CHECK(asked <= 1 && nb + nd + nt == 0);
        break;
    case 1:
    case 2:
        FUZZ_CHECK(asked <= 1);
        FUZZ_CHECK(nb == (which == 1 && rc == 0 ? 1 : 0));
        FUZZ_CHECK(nd == (which == 2 && rc == 0 ? 1 : 0));
        FUZZ_CHECK(nt == 0);
        if (asked) {
            FUZZ_CHECK(be.urls[0] == (which == 1 ? "http://h/api/AAA/GetMovieBasic?imdbId=tt1&language=pt%20BR"
                                                 : "http://h/api/AAA/GetMovieDetail?imdbId=tt1&language=en-US"));
        }
        break;
    case 3:
    case 4: {
        // One request per batch, in order, until the first that fails.
        const size_t batches = (ids.size() + ceiling - 1) / ceiling;
        FUZZ_CHECK(asked <= batches);
        if (rc == 0) FUZZ_CHECK(asked == batches);
        for (size_t b = 0; b < asked; ++b) {
            size_t from = b * ceiling, n = std::min<size_t>(ceiling, ids.size() - from);
            FUZZ_CHECK(be.bodies[b] == join(ids, from, n));
            FUZZ_CHECK(be.urls[b] == (which == 4 ? "http://h/api/AAA/GetMovieDetails?read=true&getKeys=false"
                                       : n == 1 ? "http://h/api/AAA/GetMovieBasics?read=true&ignoreNew=false&getKeys=false"
                                                : "http://h/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false"));
        }
        FUZZ_CHECK((which == 3 ? nd : nb) == 0 && nt == 0);
        break;
    }
    default:
        FUZZ_CHECK(asked <= 1 && nb == 0 && nd == 0);
        if (rc == 0) FUZZ_CHECK(asked == 1);
        if (asked) {
            FUZZ_CHECK(be.bodies[0] == join(ids, 0, ids.size()));
            FUZZ_CHECK(be.urls[0] == "http://h/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=zh&part2=%FF");
        }
        break;
    }
    // Cached copies answer a detail request with the sections that were read.
    if (mask && which == 2 && rc == 0) {
        FUZZ_CHECK(!g_dv.details[0].cast && !g_dv.details[0].providers && !g_dv.details[0].videos);
    }
    read_everything();
    dvmovie_shutdown();
    return 0;
}
