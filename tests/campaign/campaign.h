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
//  - list counts stay within capacities, every accessor the schema gives
//    answers what the record holds and every export works;
//  - after dvmovie_shutdown no block allocated during the run is live.
// At the end the program prints how many scenarios and failure points it
// covered. This header holds what every scenario shares: the expectations,
// the sweep, the answers and their reference records, and the fixture; the
// scenarios live in one file per operation beside it.
#pragma once

#include "alloc_inject.h"
#include "dvmovie_schema.h"
#include "fill_results.h"
#include "test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dvc {

using dvt::Answer;
using dvt::TestBackend;
using dvt::Tokens;
using dvt::tokens;

inline long total_scenarios = 0;
inline long total_points = 0;

// ---- what a run may leave ----------------------------------------------------

// How far got is from want: the number of texts that are none in got but not
// in want, or -1 when got differs otherwise. A translation set whose item
// block could not be allocated keeps its id and no items: one deviation.
inline int deviations(const Tokens &got, const Tokens &want) {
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

inline Alignment align(const std::vector<Tokens> &got, const std::vector<Tokens> &want) {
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

inline std::string show(const Alignment &a) {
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
inline std::vector<Tokens> basics_now() { return list_tokens(g_dv.basics, g_dv.basics_count); }
inline std::vector<Tokens> details_now() { return list_tokens(g_dv.details, g_dv.details_count); }
inline std::vector<Tokens> trans_now() { return list_tokens(g_dv.translations, g_dv.translations_count); }

// The lists after a run. `complete`: no allocation failed, so exactly the
// reference. Otherwise `rc` says what the failure may have cost: with success,
// one deviation at most (a record dropped only where `may_drop`: a reader
// passes over an array element whose reading ran out of memory); with 8, the
// records before the failure, untouched.
inline void expect_list(const std::vector<Tokens> &got, const std::vector<Tokens> &want, bool complete,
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

inline std::vector<Tokens> slice(const std::vector<Tokens> &v, size_t from, size_t to) {
    return std::vector<Tokens>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// ---- invariants that hold after every run ---------------------------------------

template <class T>
void expect_list_shape(const T *array, uint64_t count, uint64_t cap, const char *name,
                       const std::string &at) {
    EXPECT_LE(count, cap) << name << ", " << at;
    EXPECT_EQ(array == nullptr, cap == 0) << name << ", " << at;
}

// The record at index i of a result list, or none when i is out of range.
#define DVC_RECORD_AT(list, type, array, count, unused)                          \
    inline const type *list##_record(int32_t i) {                                \
        return i >= 0 && static_cast<uint64_t>(i) < g_dv.count ? &g_dv.array[i] \
                                                               : nullptr;        \
    }
DV_RESULT_LISTS(DVC_RECORD_AT, _)
#undef DVC_RECORD_AT

inline int32_t low32(uint64_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n)); }

// One accessor's answer against what it must give: the same text (the
// record's own pointer), the same number; NaN matches NaN.
inline void expect_same(const char *got, const char *want, const char *name, int32_t i, int32_t j,
                        const std::string &at) {
    EXPECT_EQ(got, want) << name << "(" << i << ", " << j << "), " << at;
}
inline void expect_same(int32_t got, int32_t want, const char *name, int32_t i, int32_t j,
                        const std::string &at) {
    EXPECT_EQ(got, want) << name << "(" << i << ", " << j << "), " << at;
}
inline void expect_same(double got, double want, const char *name, int32_t i, int32_t j,
                        const std::string &at) {
    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want)
        << name << "(" << i << ", " << j << ") gives " << got << ", not " << want << ", " << at;
}

// Every accessor of the schema, for every record index from -1 to the count
// and every entry index from -1 to the list's size: what the record holds,
// or the fixed value out of range.
#define DVC_COUNT(list, count)                                                         \
    EXPECT_EQ(static_cast<uint64_t>(dvmovie_##list##_count()), g_dv.count) << at;
#define DVC_FIELD(list, name, type, none, expr)                                        \
    for (int32_t i = -1; i <= dvmovie_##list##_count(); ++i) {                         \
        const auto *r = list##_record(i);                                              \
        expect_same(dvmovie_##list##_##name(i),                                        \
                    r ? static_cast<type>(expr) : static_cast<type>(none),             \
                    "dvmovie_" #list "_" #name, i, -1, at);                            \
    }
#define DVC_SIZE(list, name, n) DVC_FIELD(list, name, int32_t, 0, low32(r->n))
#define DVC_ENTRY(list, name, type, none, n, expr)                                     \
    for (int32_t i = -1; i <= dvmovie_##list##_count(); ++i) {                         \
        const auto *r = list##_record(i);                                              \
        const int32_t size = r ? low32(r->n) : 0;                                      \
        for (int32_t j = -1; j <= size; ++j) {                                         \
            const bool there = r && j >= 0 && static_cast<uint64_t>(j) < r->n;         \
            expect_same(dvmovie_##list##_##name(i, j),                                 \
                        there ? static_cast<type>(expr) : static_cast<type>(none),     \
                        "dvmovie_" #list "_" #name, i, j, at);                         \
        }                                                                              \
    }

// Every accessor answers exactly what the record holds, and the fixed value
// for every index out of range; every export works for the records there and
// gives none elsewhere.
inline void expect_accessors(const std::string &at) {
    expect_list_shape(g_dv.basics, g_dv.basics_count, g_dv.basics_cap, "basics", at);
    expect_list_shape(g_dv.details, g_dv.details_count, g_dv.details_cap, "details", at);
    expect_list_shape(g_dv.translations, g_dv.translations_count, g_dv.translations_cap,
                      "translations", at);
    DV_ACCESSORS(DVC_COUNT, DVC_FIELD, DVC_SIZE, DVC_ENTRY)
    for (int32_t i = -1; i <= dvmovie_basic_count(); ++i) {
        char *json = dvmovie_basic_to_json(i);
        EXPECT_EQ(json != nullptr, basic_record(i) != nullptr) << "basic export " << i << ", " << at;
        std::free(json);
    }
    for (int32_t i = -1; i <= dvmovie_detail_count(); ++i) {
        char *json = dvmovie_detail_to_json(i);
        EXPECT_EQ(json != nullptr, detail_record(i) != nullptr) << "detail export " << i << ", " << at;
        std::free(json);
    }
}

#undef DVC_ENTRY
#undef DVC_SIZE
#undef DVC_FIELD
#undef DVC_COUNT

// The cache: within its capacity, every live entry keyed and unique, every
// slot past the count all zero.
inline void expect_cache_shape(const std::string &at) {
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
inline std::string cache_state() {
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
inline void expect_cache_copies(const std::vector<Tokens> &basics, const std::vector<Tokens> &details,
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
inline void finish_run(const std::string &at) {
    expect_accessors(at);
    expect_cache_shape(at);
    dvmovie_shutdown();
    EXPECT_EQ(dvt::alloc::live(), 0) << "blocks left after shutdown, " << at;
}

// ---- the sweep ---------------------------------------------------------------

// run(k) sets up, arms with Armed(k) around the calls under test (one armed
// window per run) and checks the outcome. Runs with k = 0 to count, then every
// k from 1 to the count; stops at the first run that fails a check.
inline void sweep(const char *name, const std::function<void(long k)> &run) {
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

inline std::string where(const char *name, long k) { return std::string(name) + ", k=" + std::to_string(k); }

// ---- answers --------------------------------------------------------------------

// Records are all distinct (the number is in every text), so a list lines up
// with its reference unambiguously. Odd and even records take the two shapes
// of the members that have two.
inline std::string basic_json(int n) {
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
inline std::string detail_json(int n) {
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
inline std::string trans_json(int n) {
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
inline std::vector<Tokens> reference_basics(const std::string &body) {
    dv_basic *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_basic_doc(body.c_str(), body.size(), &recs, &n, 0), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
    std::free(recs);
    return o;
}
inline std::vector<Tokens> reference_details(const std::string &body) {
    dv_detail *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_detail_doc(body.c_str(), body.size(), &recs, &n, 0, DV_DETAIL_ALL), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_detail(&recs[i]);
    std::free(recs);
    return o;
}
inline std::vector<Tokens> reference_trans(const std::string &body) {
    dv_trans *recs = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(dv_parse_trans_doc(body.c_str(), body.size(), &recs, &n), 0);
    std::vector<Tokens> o = list_tokens(recs, n);
    for (uint64_t i = 0; i < n; ++i) dv_free_trans(&recs[i]);
    std::free(recs);
    return o;
}

// ---- the fixture -------------------------------------------------------------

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

}  // namespace dvc
