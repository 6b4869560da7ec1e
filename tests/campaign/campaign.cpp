// The allocation-failure campaign. Each scenario is something an application
// really does (a fetch that misses or hits the cache, batches, translations,
// the exports, the cache operations, the canned backend's detail batch). It
// runs once to count the allocations it makes, then once more for every k from
// 1 to that count with the k-th allocation failing. After every run:
//  - the result code is the one documented for running out of memory there
//    (8, or success where a text copy failed, which is not reported);
//  - what the lists and the cache hold is the reference, or what one failed
//    allocation may take from it (one text none, one record dropped, or the
//    records up to the failure);
//  - list counts stay within capacities, every accessor answers what the
//    record holds and every export works;
//  - after dvmovie_shutdown no block allocated during the run is live.
// At the end the program prints how many scenarios and failure points it
// covered.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using dvt::Answer;
using dvt::TestBackend;
using dvt::Tokens;
using dvt::tokens;

long total_scenarios = 0;
long total_points = 0;

// ---- what a run may leave ----------------------------------------------------

// How far got is from want: the number of texts that are none in got but not
// in want, or -1 when got differs otherwise. A translation set whose item
// block could not be allocated keeps its id and no items: one deviation.
int deviations(const Tokens &got, const Tokens &want) {
    if (got.size() == 2 && want.size() > 2 && got[1] == "items:0" && want[1] != "items:0") {
        if (got[0] == want[0] || (got[0] == "none" && want[0][0] == '"')) return 1;
        return -1;
    }
    if (got.size() != want.size()) return -1;
    int lost = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k] == want[k]) continue;
        if (got[k] != "none" || want[k].empty() || want[k][0] != '"') return -1;
        ++lost;
    }
    return lost;
}

// A list compared with its reference: each record of got matches the next
// reference record it can (records are all distinct), possibly passing over
// some. `dropped` counts reference records passed over before the last match,
// `missing` those after it.
struct Alignment {
    bool ok = true;
    int dropped = 0;
    int lost = 0;
    size_t missing = 0;
};

Alignment align(const std::vector<Tokens> &got, const std::vector<Tokens> &want) {
    Alignment a;
    size_t w = 0;
    for (const Tokens &g : got) {
        size_t start = w;
        int d = -1;
        while (w < want.size() && (d = deviations(g, want[w])) < 0) ++w;
        if (w == want.size()) {
            a.ok = false;
            return a;
        }
        a.dropped += static_cast<int>(w - start);
        a.lost += d;
        ++w;
    }
    a.missing = want.size() - w;
    return a;
}

std::string show(const Alignment &a) {
    return a.ok ? "dropped " + std::to_string(a.dropped) + ", lost " + std::to_string(a.lost) +
                      ", missing " + std::to_string(a.missing)
                : "records that are not in the reference";
}

template <class R>
std::vector<Tokens> list_tokens(const R *array, uint64_t count) {
    std::vector<Tokens> o;
    for (uint64_t i = 0; i < count; ++i) o.push_back(tokens(array[i]));
    return o;
}
std::vector<Tokens> basics_now() { return list_tokens(g_dv.basics, g_dv.basics_count); }
std::vector<Tokens> details_now() { return list_tokens(g_dv.details, g_dv.details_count); }
std::vector<Tokens> trans_now() { return list_tokens(g_dv.translations, g_dv.translations_count); }

// The lists after a run. `complete`: no allocation failed, so exactly the
// reference. Otherwise `rc` says what the failure may have cost: with success,
// one deviation at most (a record dropped only where `may_drop`: a reader
// passes over an array element whose reading ran out of memory); with 8, the
// records before the failure, untouched.
void expect_list(const std::vector<Tokens> &got, const std::vector<Tokens> &want, bool complete,
                 int32_t rc, const std::string &at, bool may_drop = true) {
    Alignment a = align(got, want);
    ASSERT_TRUE(a.ok) << at << ": " << show(a);
    if (complete) {
        EXPECT_TRUE(a.dropped == 0 && a.lost == 0 && a.missing == 0) << at << ": " << show(a);
    } else if (rc == DVMOVIE_OK) {
        const int dropped = a.dropped + static_cast<int>(a.missing);
        EXPECT_LE(dropped + a.lost, 1) << at << ": " << show(a);
        if (!may_drop) {
            EXPECT_EQ(dropped, 0) << at << ": " << show(a);
        }
    } else {
        EXPECT_TRUE(a.dropped == 0 && a.lost == 0) << at << ": " << show(a);
    }
}

std::vector<Tokens> slice(const std::vector<Tokens> &v, size_t from, size_t to) {
    return std::vector<Tokens>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// ---- invariants that hold after every run ---------------------------------------

template <class T>
void expect_list_shape(const T *array, uint64_t count, uint64_t cap, const char *name,
                       const std::string &at) {
    EXPECT_LE(count, cap) << name << ", " << at;
    EXPECT_EQ(array == nullptr, cap == 0) << name << ", " << at;
}

// Every accessor answers exactly what the record holds, and the fixed value
// for every index out of range; every export works for the records there and
// gives none elsewhere.
void expect_accessors(const std::string &at) {
    expect_list_shape(g_dv.basics, g_dv.basics_count, g_dv.basics_cap, "basics", at);
    expect_list_shape(g_dv.details, g_dv.details_count, g_dv.details_cap, "details", at);
    expect_list_shape(g_dv.translations, g_dv.translations_count, g_dv.translations_cap,
                      "translations", at);
    auto in = [](int32_t i, uint64_t n) { return i >= 0 && static_cast<uint64_t>(i) < n; };

    const int32_t nb = dvmovie_basic_count();
    EXPECT_EQ(static_cast<uint64_t>(nb), g_dv.basics_count) << at;
    for (int32_t i = -1; i <= nb; ++i) {
        const dv_basic *r = in(i, g_dv.basics_count) ? &g_dv.basics[i] : nullptr;
        EXPECT_EQ(dvmovie_basic_imdb_id(i), r ? r->imdb_id : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_title(i), r ? r->title : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_tagline(i), r ? r->tagline : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_plot(i), r ? r->plot : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_poster_url(i), r ? r->poster_url : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_picture_url(i), r ? r->picture_url : nullptr) << at;
        EXPECT_EQ(dvmovie_basic_id(i), r ? r->id : 0) << at;
        EXPECT_EQ(dvmovie_basic_year(i), r ? r->year : -1) << at;
        EXPECT_EQ(dvmovie_basic_duration(i), r ? r->duration : -1) << at;
        EXPECT_EQ(dvmovie_basic_is_tv(i), r ? r->is_tv : -1) << at;
        const int32_t nd = dvmovie_basic_directors_count(i), ng = dvmovie_basic_genres_count(i),
                      nr = dvmovie_basic_ratings_count(i);
        EXPECT_EQ(nd, r ? static_cast<int32_t>(r->directors_count) : 0) << at;
        EXPECT_EQ(ng, r ? static_cast<int32_t>(r->genres_count) : 0) << at;
        EXPECT_EQ(nr, r ? static_cast<int32_t>(r->ratings_count) : 0) << at;
        for (int32_t j = -1; j <= nd; ++j)
            EXPECT_EQ(dvmovie_basic_director(i, j), r && in(j, r->directors_count) ? r->directors[j] : nullptr) << at;
        for (int32_t j = -1; j <= ng; ++j)
            EXPECT_EQ(dvmovie_basic_genre(i, j), r && in(j, r->genres_count) ? r->genres[j] : nullptr) << at;
        for (int32_t j = -1; j <= nr; ++j) {
            bool there = r && in(j, r->ratings_count);
            EXPECT_EQ(dvmovie_basic_rating_source(i, j), there ? r->ratings[j].source : nullptr) << at;
            double v = dvmovie_basic_rating_value(i, j);
            if (there) {
                EXPECT_EQ(v, r->ratings[j].value) << at;
            } else {
                EXPECT_TRUE(std::isnan(v)) << at;
            }
        }
        char *json = dvmovie_basic_to_json(i);
        EXPECT_EQ(json != nullptr, r != nullptr) << "basic export " << i << ", " << at;
        std::free(json);
    }

    const int32_t nt = dvmovie_detail_count();
    EXPECT_EQ(static_cast<uint64_t>(nt), g_dv.details_count) << at;
    for (int32_t i = -1; i <= nt; ++i) {
        const dv_detail *r = in(i, g_dv.details_count) ? &g_dv.details[i] : nullptr;
        EXPECT_EQ(dvmovie_detail_imdb_id(i), r ? r->imdb_id : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_title(i), r ? r->title : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_original_title(i), r ? r->original_title : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_tagline(i), r ? r->tagline : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_plot(i), r ? r->plot : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_poster_url(i), r ? r->poster_url : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_picture_url(i), r ? r->picture_url : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_title_type(i), r ? r->title_type : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_genres(i), r ? r->genres : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_directors(i), r ? r->directors : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_trailer_url(i), r ? r->trailer_url : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_extension1(i), r ? r->extension1 : nullptr) << at;
        EXPECT_EQ(dvmovie_detail_id(i), r ? r->id : 0) << at;
        EXPECT_EQ(dvmovie_detail_start_year(i), r ? r->start_year : -1) << at;
        EXPECT_EQ(dvmovie_detail_end_year(i), r ? r->end_year : -1) << at;
        EXPECT_EQ(dvmovie_detail_runtime(i), r ? r->runtime : -1) << at;
        EXPECT_EQ(dvmovie_detail_is_tv(i), r ? r->is_tv : -1) << at;
        double rating = dvmovie_detail_imdb_rating(i);
        if (r && !std::isnan(r->imdb_rating)) {
            EXPECT_EQ(rating, r->imdb_rating) << at;
        } else {
            EXPECT_TRUE(std::isnan(rating)) << at;
        }
        const int32_t nc = dvmovie_detail_cast_count(i), np = dvmovie_detail_picture_count(i),
                      nv = dvmovie_detail_provider_count(i), nvid = dvmovie_detail_video_count(i),
                      nrel = dvmovie_detail_related_count(i);
        EXPECT_EQ(nc, r ? static_cast<int32_t>(r->cast_count) : 0) << at;
        EXPECT_EQ(np, r ? static_cast<int32_t>(r->picture_count) : 0) << at;
        EXPECT_EQ(nv, r ? static_cast<int32_t>(r->provider_count) : 0) << at;
        EXPECT_EQ(nvid, r ? static_cast<int32_t>(r->video_count) : 0) << at;
        EXPECT_EQ(nrel, r ? static_cast<int32_t>(r->related_count) : 0) << at;
        for (int32_t j = -1; j <= nc; ++j) {
            const dv_cast *c = r && in(j, r->cast_count) ? &r->cast[j] : nullptr;
            EXPECT_EQ(dvmovie_detail_cast_name(i, j), c ? c->name : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_cast_id(i, j), c ? c->id : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_cast_poster(i, j), c ? c->poster : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_cast_role(i, j), c ? c->role : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_cast_birthday(i, j), c ? c->birthday : nullptr) << at;
        }
        for (int32_t j = -1; j <= np; ++j) {
            const dv_picture *p = r && in(j, r->picture_count) ? &r->pictures[j] : nullptr;
            EXPECT_EQ(dvmovie_detail_picture_item_url(i, j), p ? p->url : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_picture_item_lang(i, j), p ? p->lang : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_picture_item_w(i, j), p ? p->w : 0) << at;
            EXPECT_EQ(dvmovie_detail_picture_item_h(i, j), p ? p->h : 0) << at;
        }
        for (int32_t j = -1; j <= nv; ++j) {
            const dv_provider *p = r && in(j, r->provider_count) ? &r->providers[j] : nullptr;
            EXPECT_EQ(dvmovie_detail_provider_name(i, j), p ? p->name : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_provider_country(i, j), p ? p->country : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_provider_type(i, j), p ? p->type : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_provider_logo(i, j), p ? p->logo : nullptr) << at;
        }
        for (int32_t j = -1; j <= nvid; ++j) {
            const dv_video *v = r && in(j, r->video_count) ? &r->videos[j] : nullptr;
            EXPECT_EQ(dvmovie_detail_video_name(i, j), v ? v->name : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_video_key(i, j), v ? v->key : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_video_site(i, j), v ? v->site : nullptr) << at;
            EXPECT_EQ(dvmovie_detail_video_type(i, j), v ? v->type : nullptr) << at;
        }
        for (int32_t j = -1; j <= nrel; ++j)
            EXPECT_EQ(dvmovie_detail_related_id(i, j), r && in(j, r->related_count) ? r->related[j] : nullptr) << at;
        char *json = dvmovie_detail_to_json(i);
        EXPECT_EQ(json != nullptr, r != nullptr) << "detail export " << i << ", " << at;
        std::free(json);
    }

    const int32_t ns = dvmovie_trans_count();
    EXPECT_EQ(static_cast<uint64_t>(ns), g_dv.translations_count) << at;
    for (int32_t i = -1; i <= ns; ++i) {
        const dv_trans *t = in(i, g_dv.translations_count) ? &g_dv.translations[i] : nullptr;
        EXPECT_EQ(dvmovie_trans_imdb_id(i), t ? t->imdb_id : nullptr) << at;
        const int32_t ni = dvmovie_trans_items_count(i);
        EXPECT_EQ(ni, t ? static_cast<int32_t>(t->items_count) : 0) << at;
        for (int32_t j = -1; j <= ni; ++j) {
            const dv_trans_item *it = t && in(j, t->items_count) ? &t->items[j] : nullptr;
            EXPECT_EQ(dvmovie_trans_item_title(i, j), it ? it->title : nullptr) << at;
            EXPECT_EQ(dvmovie_trans_item_plot(i, j), it ? it->plot : nullptr) << at;
            EXPECT_EQ(dvmovie_trans_item_tagline(i, j), it ? it->tagline : nullptr) << at;
            EXPECT_EQ(dvmovie_trans_item_lang(i, j), it ? it->lang : nullptr) << at;
            EXPECT_EQ(dvmovie_trans_item_region(i, j), it ? it->region : nullptr) << at;
        }
    }
}

// The cache: within its capacity, every live entry keyed and unique, every
// slot past the count all zero.
void expect_cache_shape(const std::string &at) {
    EXPECT_LE(g_dv.cache_count, g_dv.cache_cap) << at;
    EXPECT_EQ(g_dv.cache == nullptr, g_dv.cache_cap == 0) << at;
    std::set<std::string> keys;
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const dv_cache_entry &e = g_dv.cache[i];
        ASSERT_NE(e.imdb_id, nullptr) << "entry " << i << ", " << at;
        EXPECT_TRUE(keys.insert(e.imdb_id).second) << "key twice: " << e.imdb_id << ", " << at;
    }
    static const dv_cache_entry zero{};
    for (uint64_t i = g_dv.cache_count; i < g_dv.cache_cap; ++i)
        EXPECT_EQ(std::memcmp(&g_dv.cache[i], &zero, sizeof zero), 0) << "slot " << i << ", " << at;
}

// The cache as text, to tell whether a run changed it.
std::string cache_state() {
    std::string o;
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const dv_cache_entry &e = g_dv.cache[i];
        o += dvt::show(e.imdb_id) + " b@" + std::to_string(e.basic_time) + ":" +
             (e.basic ? dvt::describe(*e.basic) : "-") + " d@" + std::to_string(e.detail_time) +
             ":" + (e.detail ? dvt::describe(*e.detail) : "-") + "\n";
    }
    return o;
}

// Every copy in the cache is its reference, or what one failed allocation may
// have taken from it (`complete`: none failed).
void expect_cache_copies(const std::vector<Tokens> &basics, const std::vector<Tokens> &details,
                         bool complete, const std::string &at) {
    auto check = [&](const Tokens &got, const std::vector<Tokens> &refs, const char *kind) {
        // Records are told apart by their id; a copy that lost its id is
        // compared with every reference.
        for (const Tokens &want : refs) {
            if (got[0] != want[0] && got[0] != "none") continue;
            int d = deviations(got, want);
            if (d < 0) continue;
            EXPECT_LE(d, complete ? 0 : 1) << kind << " copy " << got[0] << ", " << at;
            return;
        }
        ADD_FAILURE() << kind << " copy " << got[0] << " is no reference record, " << at;
    };
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const dv_cache_entry &e = g_dv.cache[i];
        if (e.basic) check(tokens(*e.basic), basics, "basic");
        if (e.detail) check(tokens(*e.detail), details, "detail");
    }
}

// Closes every run: the shape of everything, then nothing left behind.
void finish_run(const std::string &at) {
    expect_accessors(at);
    expect_cache_shape(at);
    dvmovie_shutdown();
    EXPECT_EQ(dvt::alloc::live(), 0) << "blocks left after shutdown, " << at;
}

// ---- the sweep ---------------------------------------------------------------

// run(k) sets up, arms with Armed(k) around the calls under test (one armed
// window per run) and checks the outcome. Runs with k = 0 to count, then every
// k from 1 to the count; stops at the first run that fails a check.
void sweep(const char *name, const std::function<void(long k)> &run) {
    run(0);
    const long n = dvt::alloc::count();
    ASSERT_FALSE(::testing::Test::HasFailure()) << name << ": the run without failures failed";
    ASSERT_GT(n, 0) << name << " allocates nothing";
    for (long k = 1; k <= n; ++k) {
        run(k);
        EXPECT_TRUE(dvt::alloc::tripped()) << name << ": allocation " << k << " of " << n
                                           << " never came (the scenario is not repeatable)";
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << name << ": stopped at failure point " << k << " of " << n;
            return;
        }
    }
    ++total_scenarios;
    total_points += n;
    std::printf("  %-44s %6ld failure points\n", name, n);
    std::fflush(stdout);
}

std::string where(const char *name, long k) { return std::string(name) + ", k=" + std::to_string(k); }

// ---- answers --------------------------------------------------------------------

// Records are all distinct (the number is in every text), so a list lines up
// with its reference unambiguously. Odd and even records take the two shapes
// of the members that have two.
std::string basic_json(int n) {
    std::string s = std::to_string(n);
    std::string directors = n % 2 ? "\"Director " + s + "\"" : "[\"A" + s + "\",\"B" + s + "\"]";
    std::string genres = n % 2 ? "[\"Drama" + s + "\",\"Crime\"]" : "\"Drama" + s + ", Crime ,War\"";
    return "{\"imDbId\":\"tt" + s + "\",\"title\":\"Title " + s + "\",\"tagLine\":\"Tag " + s +
           "\",\"plot\":\"Plot " + s + "\",\"posterUrl\":\"" + (n % 2 ? "N/A" : "https://p/" + s) +
           "\",\"pictureUrl\":\"https://q/" + s + "\",\"id\":" + s +
           ",\"year\":1990,\"duration\":120.5,\"isTVShow\":" + (n % 2 ? "true" : "false") +
           ",\"directors\":" + directors + ",\"genres\":" + genres +
           ",\"ratings\":{\"imDb\":8.5,\"src" + s + "\":70}}";
}

// Providers carry one of "logoUrl" and "myProperty", never both, so that a
// logo lost to a failed copy cannot be replaced by the other.
std::string detail_json(int n) {
    std::string s = std::to_string(n);
    return "{\"imDbId\":\"tt" + s + "\",\"title\":\"T" + s + "\",\"originalTitle\":\"O" + s +
           "\",\"tagLine\":\"G" + s + "\",\"plot\":\"P" + s + "\",\"posterUrl\":\"n/a\"," +
           "\"pictureUrl\":\"u" + s + "\",\"titleType\":\"movie\",\"genres\":[\"Drama\",\"C" + s +
           "\"],\"directors\":" + (n % 2 ? "\"D" + s + "\"" : "[\"D" + s + "\",\"E\"]") +
           ",\"trailerUrl\":\"t" + s + "\",\"extension1\":\"e\",\"logoBase64\":\"AAAA\",\"id\":" + s +
           ",\"startYear\":1994,\"endYear\":2000,\"runtimeMinutes\":142,\"isTVShow\":true," +
           "\"imDbRating\":" + (n % 2 ? "8.1" : "7") +
           ",\"casts\":[{\"name\":\"N" + s + "\",\"idOrName\":\"nm" + s +
           "\",\"poster\":\"p\",\"characterOrRole\":\"R\",\"birthday\":\"b\"},{\"name\":\"M\"},7]," +
           "\"relatedIMDbIds\":[\"tt9" + s + "\",8,\"tt8\"]," +
           "\"pictures\":[{\"language\":\"en\",\"url\":\"u" + s + "\",\"width\":10,\"height\":20}]," +
           "\"watchProviders\":[{\"countryCode\":\"US\",\"providerId\":\"8\",\"providerName\":\"S" + s +
           "\",\"logoUrl\":\"l\",\"watchType\":\"flat\",\"displayPriority\":3}," +
           "{\"providerName\":\"Z\",\"myProperty\":\"m\"}]," +
           "\"videos\":[{\"id\":\"v\",\"key\":\"k" + s + "\",\"name\":\"n\",\"site\":\"s\",\"type\":\"t\"," +
           "\"iso_639_1\":\"en\",\"iso_3166_1\":\"US\",\"size\":1080}]}";
}

// Item members under one name only (the first form or the capital one), so a
// lost text cannot be filled from the other.
std::string trans_json(int n) {
    std::string s = std::to_string(n);
    std::string first = "{\"title\":\"A" + s + "\",\"tagLine\":\"B\",\"plot\":\"C\",\"directors\":\"D\"," +
                        "\"actors\":\"E\",\"iso_639_1\":\"de\",\"iso_3166_1\":\"DE\"}";
    std::string capital = "{\"Title\":\"F" + s + "\",\"Plot\":\"G\",\"ISO_639_1\":\"fr\"}";
    return n % 2 ? "{\"IMDbId\":\"tt" + s + "\",\"Items\":[" + capital + "," + first + "]}"
                 : "{\"imDbId\":\"tt" + s + "\",\"items\":[" + first + ",{}," + capital + "]}";
}

template <class F>
std::string json_array(int from, int to, F element) {
    std::string o = "[";
    for (int n = from; n < to; ++n) o += (n > from ? "," : "") + element(n);
    return o + "]";
}

// Reference records: what the readers make of the answers, as tokens.
std::vector<Tokens> reference_basics(const std::string &body) {
    dv_basic *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_basic_doc(body.c_str(), body.size(), &recs, &n, 0), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
    std::free(recs);
    return o;
}
std::vector<Tokens> reference_details(const std::string &body) {
    dv_detail *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_detail_doc(body.c_str(), body.size(), &recs, &n, 0, DV_DETAIL_ALL), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_detail(&recs[i]);
    std::free(recs);
    return o;
}
std::vector<Tokens> reference_trans(const std::string &body) {
    dv_trans *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_trans_doc(body.c_str(), body.size(), &recs, &n), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_trans(&recs[i]);
    std::free(recs);
    return o;
}

// A directory of canned answers, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dvmovie-campaign-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// ---- scenarios --------------------------------------------------------------------

class Campaign : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        if (!dvt::alloc::available()) GTEST_SKIP() << "the allocation injector is not active";
    }
    // A fresh start for one run: nothing from the previous run left, the
    // backend installed again.
    void restart() {
        dvmovie_shutdown();
        be.drop_queued();
        be.requests.clear();
        be.install();
    }
    TestBackend be;
};

// One title, by GET: a miss asks the service, a hit answers from the cache
// (and asks the service after all when the cached copy cannot be copied).
template <bool Detail>
void single_fetch(TestBackend &be, bool hit, const std::function<void()> &restart) {
    const std::string body = Detail ? detail_json(1) : basic_json(1);
    const std::vector<Tokens> ref = Detail ? reference_details(body) : reference_basics(body);
    const char *name = Detail ? (hit ? "detail fetch, cache hit" : "detail fetch, cache miss")
                              : (hit ? "basic fetch, cache hit" : "basic fetch, cache miss");
    be.on(Detail ? "GetMovieDetail?" : "GetMovieBasic?", Answer::ok(body));
    auto fetch = [] {
        return Detail ? dvmovie_get_detail("tt1", "de", 0) : dvmovie_get_basic("tt1", "de");
    };
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        if (hit) {
            ASSERT_EQ(fetch(), 0) << at;
        }
        const std::string cache_before = cache_state();
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = fetch();
        }
        const bool complete = !dvt::alloc::tripped();
        if (complete) {
            EXPECT_EQ(rc, 0) << at;
        } else if (rc == DVMOVIE_EBADANSWER) {
            // Memory ran out inside the root object's reader.
            EXPECT_STREQ(dvmovie_last_error(),
                         Detail ? "detail object parse failed" : "basic object parse failed")
                << at;
        } else {
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
            if (rc == DVMOVIE_ENOMEM) {
                EXPECT_STREQ(dvmovie_last_error(), "") << at;
            }
        }
        expect_list(Detail ? details_now() : basics_now(), ref, complete, rc, at);
        EXPECT_EQ(Detail ? dvmovie_detail_count() : dvmovie_basic_count(), rc == 0 ? 1 : 0) << at;
        EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count() + dvmovie_trans_count(),
                  rc == 0 ? 1 : 0)
            << at;
        if (rc != DVMOVIE_OK) {
            EXPECT_EQ(cache_state(), cache_before) << "the cache changed, " << at;
        }
        expect_cache_copies(Detail ? std::vector<Tokens>{} : ref,
                            Detail ? ref : std::vector<Tokens>{}, complete, at);
        finish_run(at);
    });
}

TEST_F(Campaign, BasicFetchMiss) { single_fetch<false>(be, false, [this] { restart(); }); }
TEST_F(Campaign, BasicFetchHit) { single_fetch<false>(be, true, [this] { restart(); }); }
TEST_F(Campaign, DetailFetchMiss) { single_fetch<true>(be, false, [this] { restart(); }); }
TEST_F(Campaign, DetailFetchHit) { single_fetch<true>(be, true, [this] { restart(); }); }

TEST_F(Campaign, TitleKindQuery) {
    be.on("IsMovie", Answer::ok(" \ntrue"));
    const char *name = "title-kind query";
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        int32_t answer = -1, rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_is_movie("tt1", &answer);
        }
        if (!dvt::alloc::tripped()) {
            EXPECT_EQ(rc, 0) << at;
        } else {
            EXPECT_EQ(rc, DVMOVIE_ENOMEM) << at;
            EXPECT_STREQ(dvmovie_last_error(), "") << at;
        }
        EXPECT_EQ(answer, rc == 0 ? 1 : 0) << at;
        finish_run(at);
    });
}

// Chained fetches: each fetch given texts that the lists of the previous one
// hold (ids, related ids, translation texts), which its prologue releases. A
// request that goes out under any failure asks for exactly those texts.
TEST_F(Campaign, ChainedFetches) {
    enum Kind { basic, detail, trans };
    struct Chain {
        const char *name;
        std::function<void(TestBackend &)> fill;  // unarmed: the texts to pass on
        std::function<int32_t()> call;            // armed
        Kind kind;
        std::string answer;
        const char *url;
        const char *body;  // nullptr for a GET
    };
    const std::string two_basics = json_array(1, 3, basic_json);
    const std::string two_details = json_array(1, 3, detail_json);
    const std::string two_sets = json_array(1, 3, trans_json);
    const Chain chains[] = {
        {"chained detail fetch, basic id", [&](TestBackend &b) {
             b.then(Answer::ok(two_basics));
             const char *ids[] = {"tt1", "tt2"};
             ASSERT_EQ(dvmovie_get_basics(ids, 2), 0);
             dvmovie_cache_clear();
         },
         [] { return dvmovie_get_detail(dvmovie_basic_imdb_id(1), dvmovie_basic_genre(1, 0), 0); },
         detail, detail_json(2), "GetMovieDetail?imdbId=tt2&language=Drama2", nullptr},
        {"chained basic fetch, cache hit, detail id", [&](TestBackend &b) {
             b.then(Answer::ok(two_basics));
             b.then(Answer::ok(two_details));
             const char *ids[] = {"tt1", "tt2"};
             ASSERT_EQ(dvmovie_get_basics(ids, 2), 0);
             ASSERT_EQ(dvmovie_get_details(ids, 2, nullptr, 0), 0);
         },
         [] { return dvmovie_get_basic(dvmovie_detail_imdb_id(0), dvmovie_detail_title(1)); },
         basic, basic_json(1), "GetMovieBasic?imdbId=tt1&language=T2", nullptr},
        {"chained dvmovie_get_basics, related ids", [&](TestBackend &b) {
             b.then(Answer::ok(detail_json(1)));
             ASSERT_EQ(dvmovie_get_detail("tt1", nullptr, 0), 0);
         },
         [] {
             const char *ids[] = {dvmovie_detail_related_id(0, 0), dvmovie_detail_related_id(0, 1)};
             return dvmovie_get_basics(ids, 2);
         },
         basic, two_basics, "GetMovieBasics?read=true&ignoreNew=true", "tt91,tt8"},
        {"chained dvmovie_get_translations", [&](TestBackend &b) {
             b.then(Answer::ok(two_sets));
             const char *ids[] = {"tt1", "tt2"};
             ASSERT_EQ(dvmovie_get_translations(ids, 2, nullptr, nullptr), 0);
         },
         [] {
             const char *ids[] = {dvmovie_trans_imdb_id(1), nullptr, dvmovie_trans_imdb_id(0)};
             return dvmovie_get_translations(ids, 3, dvmovie_trans_item_lang(0, 0),
                                             dvmovie_trans_item_title(1, 0));
         },
         trans, two_sets, "GetMovieTranslations?read=true&getKeys=false&part1=fr&part2=A2", "tt2,tt1"},
    };
    for (const Chain &c : chains) {
        const std::vector<Tokens> ref = c.kind == basic    ? reference_basics(c.answer)
                                        : c.kind == detail ? reference_details(c.answer)
                                                           : reference_trans(c.answer);
        sweep(c.name, [&](long k) {
            const std::string at = where(c.name, k);
            restart();
            c.fill(be);
            if (::testing::Test::HasFatalFailure()) return;
            be.requests.clear();
            // The answer for the call's request (a hit whose copy fails asks
            // the service after all).
            be.then(Answer::ok(c.answer));
            int32_t rc;
            {
                dvt::alloc::Armed armed(k);
                rc = c.call();
            }
            const bool complete = !dvt::alloc::tripped();
            for (const dvt::Request &r : be.requests) {
                EXPECT_NE(r.url.find(c.url), std::string::npos) << at << ": " << r.url;
                if (c.body) {
                    EXPECT_EQ(r.body.value_or("<none>"), c.body) << at;
                }
            }
            if (complete) {
                EXPECT_EQ(rc, 0) << at;
            } else {
                EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM ||
                            (rc == DVMOVIE_EBADANSWER && !c.body))
                    << at << ": rc " << rc;
            }
            if (rc != DVMOVIE_EBADANSWER) {
                EXPECT_STREQ(dvmovie_last_error(), "") << at;
            }
            const std::vector<Tokens> got =
                c.kind == basic ? basics_now() : c.kind == detail ? details_now() : trans_now();
            expect_list(got, ref, complete, rc, at, c.kind != trans);
            EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count() + dvmovie_trans_count(),
                      static_cast<int32_t>(got.size()))
                << "one list only, " << at;
            finish_run(at);
        });
    }
}

// Fifty ids at the default ceiling: three requests of 24, 24 and 2. The lists
// grow through 8 (or 4), 16, 32 and 64 slots and the cache past 32 entries.
//
// What a failure may cost depends on where it falls, so each failure point is
// placed: before the first request; in the reader of batch b (the allocations
// that reader makes on its own, counted from the moment the backend answered);
// or after it, where batch b's records are appended and cached and the next
// request is built. Only a reader may drop a record and still succeed.
template <bool Detail>
void three_batches(TestBackend &be, const std::function<void()> &restart) {
    const char *name = Detail ? "dvmovie_get_details, three batches" : "dvmovie_get_basics, three batches";
    auto element = [](int n) { return Detail ? detail_json(n) : basic_json(n); };
    const size_t first[] = {0, 24, 48, 50};  // index of each batch's first record
    std::string answers[3];
    long reader_allocs[3];
    for (int b = 0; b < 3; ++b) {
        answers[b] = json_array(static_cast<int>(first[b]), static_cast<int>(first[b + 1]), element);
        dvt::alloc::arm(0);
        if (Detail) {
            dv_detail *recs = nullptr;
            uint64_t n = 0;
            EXPECT_EQ(dv_parse_detail_doc(answers[b].c_str(), answers[b].size(), &recs, &n, 1, DV_DETAIL_ALL), 0);
            dvt::alloc::disarm();
            for (uint64_t i = 0; i < n; ++i) dv_free_detail(&recs[i]);
            std::free(recs);
        } else {
            dv_basic *recs = nullptr;
            uint64_t n = 0;
            EXPECT_EQ(dv_parse_basic_doc(answers[b].c_str(), answers[b].size(), &recs, &n, 1), 0);
            dvt::alloc::disarm();
            for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
            std::free(recs);
        }
        reader_allocs[b] = dvt::alloc::count();
    }
    const std::vector<Tokens> ref = Detail ? reference_details(json_array(0, 50, element))
                                           : reference_basics(json_array(0, 50, element));
    std::vector<std::string> id_texts;
    for (int n = 0; n < 50; ++n) id_texts.push_back("tt" + std::to_string(n));
    std::vector<const char *> ids;
    for (const auto &s : id_texts) ids.push_back(s.c_str());
    long answered[3] = {};     // allocations counted when each request was answered
    long answered_at0[3] = {};  // the same in the run without failures
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        for (int b = 0; b < 3; ++b) {
            Answer a = Answer::ok(answers[b]);
            a.during = [&answered, b] { answered[b] = dvt::alloc::count(); };
            be.then(a);
        }
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = Detail ? dvmovie_get_details(ids.data(), 50, nullptr, 0)
                        : dvmovie_get_basics(ids.data(), 50);
        }
        const bool complete = !dvt::alloc::tripped();
        if (k == 0) std::copy(answered, answered + 3, answered_at0);
        int batch = -1;
        bool in_reader = false;
        for (int b = 0; b < 3; ++b)
            if (k > answered_at0[b]) {
                batch = b;
                in_reader = k <= answered_at0[b] + reader_allocs[b];
            }
        const std::vector<Tokens> got = Detail ? details_now() : basics_now();
        const std::string place = batch < 0 ? "before the first request"
                                  : std::string(in_reader ? "in the reader of batch "
                                                          : "after the reader of batch ") +
                                        std::to_string(batch);
        const std::string at_place = at + " (" + place + ")";
        if (complete) {
            EXPECT_EQ(rc, 0) << at;
            expect_list(got, ref, true, rc, at);
            EXPECT_EQ(g_dv.cache_count, 50u) << at;
        } else if (batch < 0) {
            EXPECT_EQ(rc, DVMOVIE_ENOMEM) << at_place;
            EXPECT_TRUE(got.empty()) << at_place;
        } else if (in_reader) {
            // 8 (the document or the record array) keeps the earlier batches;
            // a record that ran out of memory is dropped or loses one text.
            const size_t before = first[batch];
            ASSERT_GE(got.size(), rc == DVMOVIE_OK ? before : 0) << at_place;
            if (rc == DVMOVIE_ENOMEM) {
                expect_list(got, slice(ref, 0, before), true, 0, at_place);
            } else {
                EXPECT_EQ(rc, DVMOVIE_OK) << at_place;
                expect_list(slice(got, 0, before), slice(ref, 0, before), true, 0, at_place);
                expect_list(slice(got, before, got.size()), slice(ref, before, ref.size()), false,
                            0, at_place);
            }
        } else {
            // An append that fails is 8 with what came before it; a text copy
            // that fails is one text none; a store that fails is not seen.
            if (rc == DVMOVIE_ENOMEM) {
                EXPECT_GE(got.size(), first[batch]) << at_place;
                EXPECT_LE(got.size(), first[batch + 1]) << at_place;
                expect_list(got, ref, false, rc, at_place);
            } else {
                EXPECT_EQ(rc, DVMOVIE_OK) << at_place;
                expect_list(got, ref, false, rc, at_place, false);
            }
        }
        EXPECT_STREQ(dvmovie_last_error(), "") << at;
        EXPECT_EQ(Detail ? dvmovie_basic_count() : dvmovie_detail_count(), 0) << at;
        // The first failing batch is the last one sent.
        if (rc == DVMOVIE_OK) {
            EXPECT_EQ(be.requests.size(), 3u) << at;
        }
        // Only appended records are cached.
        EXPECT_LE(g_dv.cache_count, Detail ? g_dv.details_count : g_dv.basics_count) << at;
        expect_cache_copies(Detail ? std::vector<Tokens>{} : ref, Detail ? ref : std::vector<Tokens>{},
                            complete, at);
        finish_run(at);
    });
}

TEST_F(Campaign, BasicBatches) { three_batches<false>(be, [this] { restart(); }); }
TEST_F(Campaign, DetailBatches) { three_batches<true>(be, [this] { restart(); }); }

TEST_F(Campaign, Translations) {
    const char *name = "dvmovie_get_translations";
    const std::string body = json_array(0, 6, trans_json);
    const std::vector<Tokens> ref = reference_trans(body);
    const char *ids[] = {"tt0", "tt1", nullptr, "tt2", "tt3", "tt4", "tt5"};
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        be.then(Answer::ok(body));
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_get_translations(ids, 7, "zh Hant", nullptr);
        }
        const bool complete = !dvt::alloc::tripped();
        if (complete) {
            EXPECT_EQ(rc, 0) << at;
        } else {
            // A set whose item block cannot be allocated keeps no items and
            // the reading goes on: still a success.
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
        }
        EXPECT_STREQ(dvmovie_last_error(), "") << at;
        // Every object of the answer gives a set, whatever ran out.
        expect_list(trans_now(), ref, complete, rc, at, false);
        EXPECT_EQ(g_dv.cache_count, 0u) << at;
        finish_run(at);
    });
}

// Both exports over full lists: each gives the whole text or none.
TEST_F(Campaign, Exports) {
    for (bool detail : {false, true}) {
        const char *name = detail ? "dvmovie_detail_to_json, 6 records" : "dvmovie_basic_to_json, 6 records";
        auto element = [detail](int n) {
            std::string r = detail ? detail_json(n) : basic_json(n);
            // One long text, so that a record's text outgrows several doublings.
            if (n == 3) r.insert(1, "\"plot\":\"" + std::string(3000, 'x') + "\\t\\u0001\",");
            return r;
        };
        const std::string body = json_array(0, 6, element);
        std::vector<std::string> want;
        sweep(name, [&](long k) {
            const std::string at = where(name, k);
            restart();
            be.then(Answer::ok(body));
            const char *ids[] = {"tt0"};
            ASSERT_EQ(detail ? dvmovie_get_details(ids, 1, nullptr, 0) : dvmovie_get_basics(ids, 1), 0) << at;
            ASSERT_EQ(detail ? dvmovie_detail_count() : dvmovie_basic_count(), 6) << at;
            if (want.empty()) {
                for (int32_t i = 0; i < 6; ++i) {
                    char *j = detail ? dvmovie_detail_to_json(i) : dvmovie_basic_to_json(i);
                    ASSERT_NE(j, nullptr) << at;
                    want.emplace_back(j);
                    std::free(j);
                }
            }
            char *got[6] = {};
            {
                dvt::alloc::Armed armed(k);
                for (int32_t i = 0; i < 6; ++i)
                    got[i] = detail ? dvmovie_detail_to_json(i) : dvmovie_basic_to_json(i);
            }
            for (int32_t i = 0; i < 6; ++i) {
                if (got[i]) {
                    EXPECT_EQ(std::string(got[i]), want[i]) << "record " << i << ", " << at;
                } else {
                    EXPECT_TRUE(dvt::alloc::tripped()) << "record " << i << ", " << at;
                }
                std::free(got[i]);
            }
            EXPECT_EQ(dvt::alloc::live(), 0) << "the exports left blocks, " << at;
            finish_run(at);
        });
    }
}

// Stores that grow the entry array past 32 entries and replace copies, a get
// (a deep copy handed out), an invalidation and a clear, under one armed
// window: a store that runs out of memory stores less, never anything else.
TEST_F(Campaign, CacheStoreInvalidateClear) {
    const char *name = "cache store, invalidate and clear";
    const std::vector<Tokens> basics = reference_basics(json_array(0, 40, basic_json));
    const std::vector<Tokens> details = reference_details(json_array(0, 3, detail_json));
    // The records to store, read once.
    dv_basic *b = nullptr;
    dv_detail *d = nullptr;
    uint64_t nb = 0, nd = 0;
    const std::string bbody = json_array(0, 40, basic_json), dbody = json_array(0, 3, detail_json);
    ASSERT_EQ(dv_parse_basic_doc(bbody.c_str(), 0, &b, &nb, 1), 0);
    ASSERT_EQ(dv_parse_detail_doc(dbody.c_str(), 0, &d, &nd, 1, 0), 0);
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        dvmovie_cache_set_ttl(-1, -1);
        dv_basic got{};
        int32_t hit, has_b = -1, has_d = -1, has;
        std::string after_stores;
        {
            dvt::alloc::Armed armed(k);
            for (uint64_t i = 0; i < nb; ++i) dv_cache_put_basic(&b[i]);
            for (uint64_t i = 0; i < nd; ++i) dv_cache_put_detail(&d[i]);
            dv_cache_put_basic(&b[1]);  // replaces the copy of tt1
            dv_cache_put_detail(&d[0]);
            hit = dv_cache_get_basic("tt2", &got);
            dvmovie_cache_invalidate("tt0");
            has = dvmovie_cache_has("tt1", &has_b, &has_d);
        }
        const bool complete = !dvt::alloc::tripped();
        expect_cache_shape(at);
        expect_cache_copies(basics, details, complete, at);
        EXPECT_EQ(dv_cache_find("tt0"), nullptr) << at;
        if (complete) {
            EXPECT_EQ(g_dv.cache_count, 39u) << at;
            EXPECT_EQ(g_dv.cache_cap, 64u) << at;
            EXPECT_EQ(hit, 1) << at;
            EXPECT_EQ(has, 1) << at;
            EXPECT_EQ(has_b, 1) << at;
            EXPECT_EQ(has_d, 1) << at;
        } else {
            // One store fewer at most: an entry that could not be made, or
            // one without the copy that could not be made.
            EXPECT_GE(g_dv.cache_count, 38u) << at;
        }
        if (hit) {
            int dev = deviations(tokens(got), basics[2]);
            EXPECT_TRUE(dev == 0 || (!complete && dev == 1)) << at;
        } else {
            // A miss leaves the record alone; a copy that failed is released.
            EXPECT_FALSE(complete) << at;
            dv_basic zero{};
            EXPECT_TRUE(tokens(got) == tokens(zero) || tokens(got) == tokens(dvt::blank_basic()))
                << "a failed get hands out nothing, " << at;
        }
        dv_free_basic(&got);
        dvmovie_cache_clear();
        EXPECT_EQ(g_dv.cache_count, 0u) << at;
        EXPECT_EQ(g_dv.cache, nullptr) << at;
        EXPECT_EQ(dvt::alloc::live(), 0) << "the clear left blocks, " << at;
        finish_run(at);
    });
    for (uint64_t i = 0; i < nb; ++i) dv_free_basic(&b[i]);
    for (uint64_t i = 0; i < nd; ++i) dv_free_detail(&d[i]);
    std::free(b);
    std::free(d);
}

// The canned backend's detail batch, called through its table: "[", the files
// of the ids that have one, joined with ",", "]". A file that cannot be read
// for want of memory is skipped like a missing one; any other failure gives
// -1 with no body, no error text and status 0.
class CannedCampaign : public Campaign {
protected:
    void SetUp() override {
        Campaign::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(dir.path().empty());
        files = {"{\"imDbId\":\"tt1\",\"title\":\"one\"}",
                 // Larger than the first 4096-byte buffer: the assembly grows.
                 "{\"imDbId\":\"tt2\",\"title\":\"two\",\"plot\":\"" + std::string(6000, 'p') + "\"}",
                 "{\"imDbId\":\"tt3\",\"title\":\"three, truncated\"}",
                 "{\"imDbId\":\"tt5\",\"title\":\"five\",\"plot\":\"" + std::string(3000, 'q') + "\"}"};
        dir.write("detail-tt1.json", files[0]);
        dir.write("detail-tt2.json", files[1]);
        dir.write("sample-GetMovieDetail-tt3-TRUNCATED.json", files[2]);
        dir.write("sample-GetMovieDetail-tt4.json", "{}");  // not a batch candidate
        dir.write("detail-tt5.json", files[3]);
        io = dravik_io_fake(dir.path().c_str());
    }
    TempDir dir;
    std::vector<std::string> files;
    dravik_io io{};
};

TEST_F(CannedCampaign, DetailBatchAssembly) {
    const char *name = "canned detail-batch assembly";
    const std::string url = "https://h/api/AAA/GetMovieDetails?read=true&getKeys=false";
    const std::string full = "[" + files[0] + "," + files[1] + "," + files[2] + "," + files[3] + "]";
    std::set<std::string> one_skipped;
    for (size_t skip = 0; skip < files.size(); ++skip) {
        std::string o = "[";
        for (size_t i = 0; i < files.size(); ++i)
            if (i != skip) o += (o.size() > 1 ? "," : "") + files[i];
        one_skipped.insert(o + "]");
    }
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        char *body = nullptr, *err = nullptr;
        int64_t status = -1;
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = io.post(io.ctx, url.c_str(), " tt1, tt2,,tt3,tt4,tt5, ", "text/plain", &body,
                         &status, &err);
        }
        const bool complete = !dvt::alloc::tripped();
        if (rc == 0) {
            EXPECT_EQ(status, 200) << at;
            ASSERT_NE(body, nullptr) << at;
            std::string got(body);
            EXPECT_TRUE(got == full || (!complete && one_skipped.count(got)))
                << at << ": " << got.size() << " bytes";
        } else {
            EXPECT_FALSE(complete) << at;
            EXPECT_EQ(rc, -1) << at;
            EXPECT_EQ(body, nullptr) << at;
            EXPECT_EQ(err, nullptr) << at;
            EXPECT_EQ(status, 0) << at;
        }
        if (body) io.free(io.ctx, body);
        if (err) io.free(io.ctx, err);
        EXPECT_EQ(dvt::alloc::live(), 0) << at;
        dvmovie_shutdown();
    });
}

// The same batch through dvmovie_get_details, and one title through
// dvmovie_get_detail: a canned request that runs out of memory is the
// backend's failure, reported as a transport failure.
TEST_F(CannedCampaign, FetchesThroughTheCannedBackend) {
    const std::vector<Tokens> ref =
        reference_details("[" + files[0] + "," + files[1] + "," + files[2] + "," + files[3] + "]");
    const char *ids[] = {"tt1", "tt2", "tt3", "tt4", "tt5"};
    for (bool batch : {true, false}) {
        const char *name = batch ? "canned dvmovie_get_details" : "canned dvmovie_get_detail";
        const std::vector<Tokens> want = batch ? ref : std::vector<Tokens>{ref[1]};
        sweep(name, [&](long k) {
            const std::string at = where(name, k);
            dvmovie_shutdown();
            dvmovie_set_io(&io);
            dvmovie_set_batch_ceiling(3);
            int32_t rc;
            {
                dvt::alloc::Armed armed(k);
                rc = batch ? dvmovie_get_details(ids, 5, nullptr, 0)
                           : dvmovie_get_detail("tt2", nullptr, 0);
            }
            const bool complete = !dvt::alloc::tripped();
            const std::string err = dvmovie_last_error();
            if (complete) {
                EXPECT_EQ(rc, 0) << at;
            } else if (rc == DVMOVIE_ETRANSPORT) {
                EXPECT_TRUE(err == "transport: unknown" || err == "transport: fake: detail not found")
                    << at << ": " << err;
            } else if (rc == DVMOVIE_EBADANSWER) {
                EXPECT_FALSE(batch) << at;
                EXPECT_EQ(err, "detail object parse failed") << at;
            } else {
                EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
                EXPECT_EQ(err, "") << at;
            }
            // The canned backend may skip a file it could not read: that is a
            // dropped record, as is an element whose reading failed.
            expect_list(details_now(), want, complete, rc == DVMOVIE_OK ? 0 : DVMOVIE_ENOMEM, at);
            if (!batch && rc != DVMOVIE_OK) {
                EXPECT_EQ(dvmovie_detail_count(), 0) << at;
            }
            expect_cache_copies({}, ref, complete, at);
            finish_run(at);
        });
    }
}

// Prints the figures once every scenario ran.
class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("dvmovie_campaign: %ld scenarios, %ld failure points covered\n",
                    total_scenarios, total_points);
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Figures);
    return RUN_ALL_TESTS();
}
