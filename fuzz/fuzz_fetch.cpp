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

#include "../tests/support/json_doc.h"
#include "../tests/support/read_results.h"
#include "../tests/support/scripted_backend.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using dvt::Answer;

// The header table filled to the end of every buffer, with a count that may
// lie outside it; the answer's status chooses the count.
void write_headers_badly(int64_t status) {
    for (auto &h : g_dv.headers) {
        std::memset(h.name, 'N', sizeof h.name);
        std::memset(h.value, 'V', sizeof h.value);
    }
    g_dv.header_count = static_cast<int32_t>(status % 80) - 20;
}

// The answers the input scripts, at most 64: each chunk's text is its body
// and its error text.
std::vector<Answer> parse_answers(std::string_view rest) {
    std::vector<Answer> out;
    static const std::string_view sep = "\n@@\n";
    for (size_t pos = 0; pos <= rest.size();) {
        size_t end = rest.find(sep, pos);
        std::string_view chunk = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? rest.size() + 1 : end + sep.size();
        size_t nl = chunk.find('\n');
        std::string control(chunk.substr(0, nl));
        const std::string text = nl == std::string_view::npos ? "" : std::string(chunk.substr(nl + 1));
        const char *p = control.c_str();
        char *e = nullptr;
        Answer a;
        a.result = static_cast<int32_t>(std::strtol(p, &e, 10));
        a.status = std::strtoll(e, &e, 10);
        if (std::strchr(e, 'n') == nullptr) a.body = text;
        if (std::strchr(e, 'e') != nullptr) a.error = text;
        if (std::strchr(e, 'h') != nullptr) a.during = [status = a.status] { write_headers_badly(status); };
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

template <class Record>
void same_texts(const dvt::JsonDoc &doc, const Record &r,
                std::initializer_list<std::pair<const char *, char *Record::*>> members) {
    for (const auto &m : members) same_text(doc[m.first], r.*m.second);
}

void same_list(yyjson_val *arr, char *const *texts, uint64_t count) {
    FUZZ_CHECK(yyjson_arr_size(arr) == count);
    for (uint64_t j = 0; j < count; ++j) same_text(yyjson_arr_get(arr, j), texts[j]);
}

// An export is one valid JSON object that says what the record holds; none
// comes for an index out of range.
void check_export(char kind, int32_t i, const char *json) {
    const bool in_range = kind == 'b' ? i >= 0 && i < dvmovie_basic_count()
                                      : i >= 0 && i < dvmovie_detail_count();
    if (!in_range) {
        FUZZ_CHECK(json == nullptr);
        return;
    }
    FUZZ_CHECK(json);
    const dvt::JsonDoc doc(json);
    FUZZ_CHECK(doc.is_object());
    if (kind == 'b') {
        const dv_basic &r = g_dv.basics[i];
        same_texts(doc, r, {{"imDbId", &dv_basic::imdb_id}, {"title", &dv_basic::title},
                            {"tagLine", &dv_basic::tagline}, {"plot", &dv_basic::plot},
                            {"posterUrl", &dv_basic::poster_url},
                            {"pictureUrl", &dv_basic::picture_url}});
        FUZZ_CHECK(yyjson_get_sint(doc["year"]) == r.year);
        same_list(doc["directors"], r.directors, r.directors_count);
        same_list(doc["genres"], r.genres, r.genres_count);
        FUZZ_CHECK(yyjson_obj_size(doc["ratings"]) == r.ratings_count);
    } else {
        const dv_detail &r = g_dv.details[i];
        same_texts(doc, r, {{"imDbId", &dv_detail::imdb_id}, {"title", &dv_detail::title},
                            {"originalTitle", &dv_detail::original_title},
                            {"genres", &dv_detail::genres}, {"directors", &dv_detail::directors}});
        FUZZ_CHECK(yyjson_get_uint(doc["nCasts"]) == r.cast_count);
        FUZZ_CHECK(yyjson_get_uint(doc["nRelated"]) == r.related_count);
    }
}

// Every accessor over every index, out of range too, and every export.
void read_everything() {
    FUZZ_CHECK(g_dv.basics_count <= g_dv.basics_cap);
    FUZZ_CHECK(g_dv.details_count <= g_dv.details_cap);
    FUZZ_CHECK(g_dv.translations_count <= g_dv.translations_cap);
    (void)dvt::read_every_result(check_export);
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

    // A request beyond the answers fails at the transport level.
    dvt::ScriptedBackend be;
    be.fallback = Answer::transport(std::nullopt);
    if (nl != std::string_view::npos)
        for (Answer &a : parse_answers(in.substr(nl + 1))) be.then(std::move(a));
    be.has_free = !(flags & 1);
    be.has_get = !(flags & 2);
    be.has_post = !(flags & 4);

    std::memset(&g_dv, 0, sizeof g_dv);
    be.install();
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
        be.requests.clear();
    }
    const int32_t rc = run(which);
    const std::string_view msg = dvmovie_last_error();
    const std::vector<dvt::Request> &asked_for = be.requests;
    const size_t asked = asked_for.size();
    const int64_t last_status = asked ? asked_for.back().status : 0;
    for (const dvt::Request &r : asked_for)
        FUZZ_CHECK(r.method == "GET" || r.content_type == "text/plain");

    FUZZ_CHECK(rc == DVMOVIE_OK || rc == DVMOVIE_ETRANSPORT || rc == DVMOVIE_EHTTP ||
               rc == DVMOVIE_EBADANSWER || rc == DVMOVIE_EEMPTY || rc == DVMOVIE_ENOBACKEND ||
               rc == DVMOVIE_ENOMEM);
    switch (rc) {
    case DVMOVIE_OK: FUZZ_CHECK(msg.empty()); break;
    case DVMOVIE_ETRANSPORT: FUZZ_CHECK(msg.substr(0, 11) == "transport: "); break;
    case DVMOVIE_EHTTP: {
        char want[64];
        std::snprintf(want, sizeof want, "HTTP %" PRId64, last_status);
        FUZZ_CHECK(msg == want);
        break;
    }
    case DVMOVIE_EBADANSWER:
        FUZZ_CHECK(one_of(msg, {"yyjson parse failed", "unexpected JSON root type", "expected JSON array",
                                "basic object parse failed", "detail object parse failed",
                                "expected translations array", "unexpected IsMovie body"}));
        break;
    case DVMOVIE_EEMPTY: FUZZ_CHECK(msg.empty() || msg == "empty body"); break;
    case DVMOVIE_ENOBACKEND: FUZZ_CHECK(msg == "no IO backend set"); break;
    default: FUZZ_CHECK(msg.empty()); break;
    }
    // The status of the request made, or 0 when none was.
    FUZZ_CHECK(dvmovie_last_http_code() == last_status);
    if (rc == DVMOVIE_ENOBACKEND) FUZZ_CHECK(asked == 0);

    const int32_t nb = dvmovie_basic_count(), nd = dvmovie_detail_count(), nt = dvmovie_trans_count();
    switch (which) {
    case 0:
        FUZZ_CHECK(asked <= 1 && nb + nd + nt == 0);
        break;
    case 1:
    case 2:
        FUZZ_CHECK(asked <= 1);
        FUZZ_CHECK(nb == (which == 1 && rc == DVMOVIE_OK ? 1 : 0));
        FUZZ_CHECK(nd == (which == 2 && rc == DVMOVIE_OK ? 1 : 0));
        FUZZ_CHECK(nt == 0);
        if (asked) {
            FUZZ_CHECK(asked_for[0].url == (which == 1 ? "http://h/api/AAA/GetMovieBasic?imdbId=tt1&language=pt%20BR"
                                                 : "http://h/api/AAA/GetMovieDetail?imdbId=tt1&language=en-US"));
        }
        break;
    case 3:
    case 4: {
        // One request per batch, in order, until the first that fails.
        const size_t batches = (ids.size() + ceiling - 1) / ceiling;
        FUZZ_CHECK(asked <= batches);
        if (rc == DVMOVIE_OK) FUZZ_CHECK(asked == batches);
        for (size_t b = 0; b < asked; ++b) {
            size_t from = b * ceiling, n = std::min<size_t>(ceiling, ids.size() - from);
            FUZZ_CHECK(asked_for[b].body.value_or("<none>") == join(ids, from, n));
            FUZZ_CHECK(asked_for[b].url == (which == 4 ? "http://h/api/AAA/GetMovieDetails?read=true&getKeys=false"
                                       : n == 1 ? "http://h/api/AAA/GetMovieBasics?read=true&ignoreNew=false&getKeys=false"
                                                : "http://h/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false"));
        }
        FUZZ_CHECK((which == 3 ? nd : nb) == 0 && nt == 0);
        break;
    }
    default:
        FUZZ_CHECK(asked <= 1 && nb == 0 && nd == 0);
        if (rc == DVMOVIE_OK) FUZZ_CHECK(asked == 1);
        if (asked) {
            FUZZ_CHECK(asked_for[0].body.value_or("<none>") == join(ids, 0, ids.size()));
            FUZZ_CHECK(asked_for[0].url == "http://h/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=zh&part2=%FF");
        }
        break;
    }
    // Cached copies answer a detail request with the sections that were read.
    if (mask && which == 2 && rc == DVMOVIE_OK) {
        FUZZ_CHECK(!g_dv.details[0].cast && !g_dv.details[0].providers && !g_dv.details[0].videos);
    }
    read_everything();
    dvmovie_shutdown();
    return 0;
}
