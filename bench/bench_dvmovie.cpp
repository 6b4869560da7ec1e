// dvmovie's hot paths against the floor that yyjson sets on the same data,
// measured in one run and reported as ratios of median times.
//
//   build/release/bench/dvmovie_bench            (5 repetitions, medians)
//   build/release/bench/dvmovie_bench --benchmark_filter=Parse
//   build/release/bench/dvmovie_bench --adaptive_heap   (glibc's own heap thresholds)
//
// The memory line at the end comes from dvmovie_bench_memory, built next to it.
#include "backend.h"
#include "bodies.h"
#include "median_reporter.h"

#include "dvmovie.h"

#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>  // malloc_trim, mallopt
#endif

namespace {

using bench::batch;
using bench::e2e_batches;
using bench::e2e_bodies;
using bench::id_ptrs;
using bench::id_texts;

const std::string &detail_body() {
    static const std::string b = bench::detail_batch(1, batch);
    return b;
}
const std::string &basic_body() {
    static const std::string b = bench::basic_batch(1, batch);
    return b;
}
const std::string &trans_body() {
    static const std::string b = bench::translations(60);
    return b;
}

bench::memory_backend backend;

void raw_read(const std::string &body) {
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(body.data()), body.size(), 0, nullptr, nullptr);
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
}

// ---- 1. readers against a raw read of the same body ------------------------

void Parse_Detail(benchmark::State &st) {
    for (auto _ : st) {
        dv_detail *recs = nullptr;
        uint64_t n = 0;
        int32_t rc = dv_parse_detail_doc(detail_body().c_str(), detail_body().size(), &recs, &n, 1, DV_DETAIL_ALL);
        benchmark::DoNotOptimize(rc);
        for (uint64_t i = 0; i < n; ++i) dv_free_detail(&recs[i]);
        std::free(recs);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(detail_body().size()));
}
void Yyjson_Read_Detail(benchmark::State &st) {
    for (auto _ : st) raw_read(detail_body());
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(detail_body().size()));
}

void Parse_Basic(benchmark::State &st) {
    for (auto _ : st) {
        dv_basic *recs = nullptr;
        uint64_t n = 0;
        benchmark::DoNotOptimize(dv_parse_basic_doc(basic_body().c_str(), basic_body().size(), &recs, &n, 1));
        for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
        std::free(recs);
    }
}
void Yyjson_Read_Basic(benchmark::State &st) {
    for (auto _ : st) raw_read(basic_body());
}

void Parse_Trans(benchmark::State &st) {
    for (auto _ : st) {
        dv_trans *recs = nullptr;
        uint64_t n = 0;
        benchmark::DoNotOptimize(dv_parse_trans_doc(trans_body().c_str(), trans_body().size(), &recs, &n));
        for (uint64_t i = 0; i < n; ++i) dv_free_trans(&recs[i]);
        std::free(recs);
    }
}
void Yyjson_Read_Trans(benchmark::State &st) {
    for (auto _ : st) raw_read(trans_body());
}

// ---- 1b. each reader's floor: what its record layout costs at the least ----

// A raw read, a walk over the document and a heap copy of every text the
// reader keeps, all released again as the reader's records are: every string
// member and every entry of a string array; the sources of a basic record's
// ratings and the pieces of its genres text, split at the commas; a detail
// record's genres and directors arrays joined into one text each.
class text_copies {
public:
    text_copies() { blocks_.reserve(1 << 16); }
    void keep(const char *s, size_t n) {
        char *p = static_cast<char *>(std::malloc(n + 1));
        std::memcpy(p, s, n);
        p[n] = '\0';
        blocks_.push_back(p);
    }
    void keep(yyjson_val *str) { keep(yyjson_get_str(str), yyjson_get_len(str)); }
    // The strings of an array joined with ", ", in one block.
    void keep_joined(yyjson_val *arr) {
        size_t size = 1, i, max;
        yyjson_val *el;
        yyjson_arr_foreach(arr, i, max, el) size += yyjson_get_len(el) + 2;
        char *p = static_cast<char *>(std::malloc(size)), *d = p;
        yyjson_arr_foreach(arr, i, max, el) {
            if (d != p) d = static_cast<char *>(std::memcpy(d, ", ", 2)) + 2;
            d = static_cast<char *>(std::memcpy(d, yyjson_get_str(el), yyjson_get_len(el))) +
                yyjson_get_len(el);
        }
        *d = '\0';
        blocks_.push_back(p);
    }
    // Every string inside v.
    void keep_all(yyjson_val *v) {
        if (yyjson_is_str(v)) {
            keep(v);
        } else if (yyjson_is_arr(v)) {
            size_t i, max;
            yyjson_val *el;
            yyjson_arr_foreach(v, i, max, el) keep_all(el);
        } else if (yyjson_is_obj(v)) {
            size_t i, max;
            yyjson_val *key, *val;
            yyjson_obj_foreach(v, i, max, key, val) keep_all(val);
        }
    }
    void release() {
        for (char *p : blocks_) std::free(p);
        blocks_.clear();
    }

private:
    std::vector<char *> blocks_;
};

bool key_is(yyjson_val *key, const char *name) {
    return std::strcmp(yyjson_get_str(key), name) == 0;
}

void floor_detail(yyjson_val *record, text_copies &c) {
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(record, i, max, key, val) {
        if (yyjson_is_arr(val) && (key_is(key, "genres") || key_is(key, "directors")))
            c.keep_joined(val);
        else
            c.keep_all(val);
    }
}

void floor_basic(yyjson_val *record, text_copies &c) {
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(record, i, max, key, val) {
        if (yyjson_is_str(val) && key_is(key, "genres")) {
            const char *s = yyjson_get_str(val), *end = s + yyjson_get_len(val);
            while (s < end) {
                while (s < end && *s == ' ') ++s;
                const char *stop = s;
                while (stop < end && *stop != ',') ++stop;
                const char *last = stop;
                while (last > s && last[-1] == ' ') --last;
                c.keep(s, static_cast<size_t>(last - s));
                s = stop < end ? stop + 1 : end;
            }
        } else if (yyjson_is_obj(val) && key_is(key, "ratings")) {
            size_t j, jmax;
            yyjson_val *source, *value;
            yyjson_obj_foreach(val, j, jmax, source, value) c.keep(source);
        } else {
            c.keep_all(val);
        }
    }
}

template <void (*Walk)(yyjson_val *, text_copies &)>
void reader_floor(benchmark::State &st, const std::string &body) {
    text_copies copies;
    for (auto _ : st) {
        yyjson_doc *doc =
            yyjson_read_opts(const_cast<char *>(body.data()), body.size(), 0, nullptr, nullptr);
        size_t i, max;
        yyjson_val *record;
        yyjson_arr_foreach(yyjson_doc_get_root(doc), i, max, record) Walk(record, copies);
        yyjson_doc_free(doc);
        copies.release();
    }
}

void trans_set(yyjson_val *set, text_copies &c) { c.keep_all(set); }

void Floor_Detail(benchmark::State &st) { reader_floor<floor_detail>(st, detail_body()); }
void Floor_Basic(benchmark::State &st) { reader_floor<floor_basic>(st, basic_body()); }
void Floor_Trans(benchmark::State &st) { reader_floor<trans_set>(st, trans_body()); }

// ---- 2. a 240-title batch fetch end to end against ten raw reads -----------

void EndToEnd_GetDetails240(benchmark::State &st) {
    auto ids = id_texts(1, batch * e2e_batches);
    auto p = id_ptrs(ids);
    for (auto _ : st) {
        st.PauseTiming();
        dvmovie_shutdown();
        backend.install(e2e_bodies());
        st.ResumeTiming();
        benchmark::DoNotOptimize(dvmovie_get_details(p.data(), p.size(), nullptr, 0));
    }
    if (dvmovie_detail_count() != batch * e2e_batches) st.SkipWithError("fetch failed");
    dvmovie_shutdown();
}
void Yyjson_Read_Ten(benchmark::State &st) {
    for (auto _ : st)
        for (auto &b : e2e_bodies()) raw_read(b);
}

// ---- 3. JSON export against yyjson's writer for the same content -----------

void fill_lists() {
    static const std::vector<std::string> one_basic{basic_body()};
    auto ids = id_texts(1, batch);
    auto p = id_ptrs(ids);
    dvmovie_shutdown();
    backend.install(one_basic);
    if (dvmovie_get_basics(p.data(), p.size()) != 0) std::abort();
}

void fill_details() {
    static const std::vector<std::string> one_detail{detail_body()};
    auto ids = id_texts(1, batch);
    auto p = id_ptrs(ids);
    dvmovie_shutdown();
    backend.install(one_detail);
    if (dvmovie_get_details(p.data(), p.size(), nullptr, 0) != 0) std::abort();
}

yyjson_mut_val *str_or_null(yyjson_mut_doc *d, const char *s) {
    return s ? yyjson_mut_str(d, s) : yyjson_mut_null(d);
}

// Exports every record of the list that `fill` sets up.
void export_each(benchmark::State &st, void (*fill)(), char *(*to_json)(int32_t)) {
    fill();
    for (auto _ : st)
        for (int i = 0; i < batch; ++i) {
            char *s = to_json(i);
            benchmark::DoNotOptimize(s);
            std::free(s);
        }
    dvmovie_shutdown();
}

// Builds a yyjson document for every record (`add` puts record i's members
// into the root object) and writes it.
template <class Add>
void write_each(benchmark::State &st, void (*fill)(), Add add) {
    fill();
    for (auto _ : st)
        for (int i = 0; i < batch; ++i) {
            yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
            yyjson_mut_val *o = yyjson_mut_obj(d);
            yyjson_mut_doc_set_root(d, o);
            add(d, o, i);
            char *s = yyjson_mut_write(d, 0, nullptr);
            benchmark::DoNotOptimize(s);
            std::free(s);
            yyjson_mut_doc_free(d);
        }
    dvmovie_shutdown();
}

// Writes the documents of every record, built beforehand: yyjson's writer
// alone, the stricter floor of an export.
template <class Add>
void write_built(benchmark::State &st, void (*fill)(), Add add) {
    fill();
    std::vector<yyjson_mut_doc *> docs;
    for (int i = 0; i < batch; ++i) {
        yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *o = yyjson_mut_obj(d);
        yyjson_mut_doc_set_root(d, o);
        add(d, o, i);
        docs.push_back(d);
    }
    for (auto _ : st)
        for (yyjson_mut_doc *d : docs) {
            char *s = yyjson_mut_write(d, 0, nullptr);
            benchmark::DoNotOptimize(s);
            std::free(s);
        }
    for (yyjson_mut_doc *d : docs) yyjson_mut_doc_free(d);
    dvmovie_shutdown();
}

void add_detail(yyjson_mut_doc *d, yyjson_mut_val *o, int i) {
    const dv_detail &r = g_dv.details[i];
    yyjson_mut_obj_add_val(d, o, "imDbId", str_or_null(d, r.imdb_id));
    yyjson_mut_obj_add_val(d, o, "title", str_or_null(d, r.title));
    yyjson_mut_obj_add_val(d, o, "originalTitle", str_or_null(d, r.original_title));
    yyjson_mut_obj_add_val(d, o, "tagLine", str_or_null(d, r.tagline));
    yyjson_mut_obj_add_val(d, o, "plot", str_or_null(d, r.plot));
    yyjson_mut_obj_add_val(d, o, "posterUrl", str_or_null(d, r.poster_url));
    yyjson_mut_obj_add_val(d, o, "pictureUrl", str_or_null(d, r.picture_url));
    yyjson_mut_obj_add_val(d, o, "titleType", str_or_null(d, r.title_type));
    yyjson_mut_obj_add_val(d, o, "genres", str_or_null(d, r.genres));
    yyjson_mut_obj_add_val(d, o, "directors", str_or_null(d, r.directors));
    yyjson_mut_obj_add_int(d, o, "id", r.id);
    yyjson_mut_obj_add_int(d, o, "startYear", r.start_year);
    yyjson_mut_obj_add_int(d, o, "endYear", r.end_year);
    yyjson_mut_obj_add_int(d, o, "runtimeMinutes", r.runtime);
    if (std::isnan(r.imdb_rating))
        yyjson_mut_obj_add_null(d, o, "imDbRating");
    else
        yyjson_mut_obj_add_real(d, o, "imDbRating", r.imdb_rating);
    yyjson_mut_obj_add_uint(d, o, "nCasts", r.cast_count);
    yyjson_mut_obj_add_uint(d, o, "nPictures", r.picture_count);
    yyjson_mut_obj_add_uint(d, o, "nProviders", r.provider_count);
    yyjson_mut_obj_add_uint(d, o, "nVideos", r.video_count);
    yyjson_mut_obj_add_uint(d, o, "nRelated", r.related_count);
}

void Export_Detail(benchmark::State &st) { export_each(st, fill_details, dvmovie_detail_to_json); }
void Yyjson_Write_Detail(benchmark::State &st) { write_each(st, fill_details, add_detail); }
void Yyjson_WriteBuilt_Detail(benchmark::State &st) { write_built(st, fill_details, add_detail); }

void add_basic(yyjson_mut_doc *d, yyjson_mut_val *o, int i) {
    const dv_basic &r = g_dv.basics[i];
    yyjson_mut_obj_add_val(d, o, "imDbId", str_or_null(d, r.imdb_id));
    yyjson_mut_obj_add_val(d, o, "title", str_or_null(d, r.title));
    yyjson_mut_obj_add_val(d, o, "tagLine", str_or_null(d, r.tagline));
    yyjson_mut_obj_add_val(d, o, "plot", str_or_null(d, r.plot));
    yyjson_mut_obj_add_val(d, o, "posterUrl", str_or_null(d, r.poster_url));
    yyjson_mut_obj_add_val(d, o, "pictureUrl", str_or_null(d, r.picture_url));
    yyjson_mut_obj_add_int(d, o, "id", r.id);
    yyjson_mut_obj_add_int(d, o, "year", r.year);
    yyjson_mut_obj_add_int(d, o, "duration", r.duration);
    if (r.is_tv == 0 || r.is_tv == 1)
        yyjson_mut_obj_add_bool(d, o, "isTVShow", r.is_tv == 1);
    else
        yyjson_mut_obj_add_null(d, o, "isTVShow");
    yyjson_mut_val *dirs = yyjson_mut_obj_add_arr(d, o, "directors");
    for (uint64_t j = 0; j < r.directors_count; ++j)
        yyjson_mut_arr_append(dirs, str_or_null(d, r.directors[j]));
    yyjson_mut_val *genres = yyjson_mut_obj_add_arr(d, o, "genres");
    for (uint64_t j = 0; j < r.genres_count; ++j)
        yyjson_mut_arr_append(genres, str_or_null(d, r.genres[j]));
    yyjson_mut_val *ratings = yyjson_mut_obj_add_obj(d, o, "ratings");
    for (uint64_t j = 0; j < r.ratings_count; ++j)
        yyjson_mut_obj_add_real(d, ratings, r.ratings[j].source, r.ratings[j].value);
}

void Export_Basic(benchmark::State &st) { export_each(st, fill_lists, dvmovie_basic_to_json); }
void Yyjson_Write_Basic(benchmark::State &st) { write_each(st, fill_lists, add_basic); }
void Yyjson_WriteBuilt_Basic(benchmark::State &st) { write_built(st, fill_lists, add_basic); }

// ---- 4. a cache hit with N entries: found through the index, whatever N ----

void CacheHit_GetBasic(benchmark::State &st) {
    const int entries = static_cast<int>(st.range(0));
    static const std::vector<std::string> one_basic{basic_body()};
    dvmovie_shutdown();
    backend.install(one_basic);
    dv_basic *recs = nullptr;
    uint64_t n = 0;
    if (dv_parse_basic_doc(basic_body().c_str(), 0, &recs, &n, 1) != 0) std::abort();
    std::string last;
    char *original = recs[0].imdb_id;
    for (int i = 0; i < entries; ++i) {
        last = bench::imdb_id(5000000 + i);
        recs[0].imdb_id = const_cast<char *>(last.c_str());
        dv_cache_put_basic(&recs[0]);
    }
    recs[0].imdb_id = original;
    for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
    std::free(recs);
    // The last key stored: the one a scan in order would reach last.
    for (auto _ : st) benchmark::DoNotOptimize(dvmovie_get_basic(last.c_str(), nullptr));
    if (backend.requests() != 0) st.SkipWithError("the cache did not answer");
    dvmovie_shutdown();
}

// ---- 5. one id asked for, a batch answer of N small records ----------------

// Every record of the answer is read, listed and cached, each under its own
// id, so the time per record shows whether a store stays constant-time as the
// cache fills.
void BatchAnswer_GetBasics(benchmark::State &st) {
    const int records = static_cast<int>(st.range(0));
    static std::map<int, std::vector<std::string>> answers;
    std::vector<std::string> &body = answers[records];
    if (body.empty()) body.push_back(bench::small_basic_batch(1, records));
    const std::string asked = bench::imdb_id(1);
    const char *ids[] = {asked.c_str()};
    for (auto _ : st) {
        st.PauseTiming();
        dvmovie_shutdown();
        // Every run starts from memory handed back to the system, as a first
        // fetch does: otherwise the smaller answer would reuse the pages of
        // the run before while the larger one, past the allocator's trim
        // threshold, faults them in again, and the two would not compare.
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        backend.install(body);
        st.ResumeTiming();
        benchmark::DoNotOptimize(dvmovie_get_basics(ids, 1));
    }
    if (dvmovie_basic_count() != records || g_dv.cache_count != static_cast<uint64_t>(records))
        st.SkipWithError("fetch failed");
    st.SetItemsProcessed(st.iterations() * records);
    dvmovie_shutdown();
}

BENCHMARK(Parse_Detail);
BENCHMARK(Floor_Detail);
BENCHMARK(Yyjson_Read_Detail);
BENCHMARK(Parse_Basic);
BENCHMARK(Floor_Basic);
BENCHMARK(Yyjson_Read_Basic);
BENCHMARK(Parse_Trans);
BENCHMARK(Floor_Trans);
BENCHMARK(Yyjson_Read_Trans);
BENCHMARK(EndToEnd_GetDetails240);
BENCHMARK(Yyjson_Read_Ten);
BENCHMARK(Export_Detail);
BENCHMARK(Yyjson_Write_Detail);
BENCHMARK(Yyjson_WriteBuilt_Detail);
BENCHMARK(Export_Basic);
BENCHMARK(Yyjson_Write_Basic);
BENCHMARK(Yyjson_WriteBuilt_Basic);
BENCHMARK(CacheHit_GetBasic)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BatchAnswer_GetBasics)->Arg(100000)->Arg(500000);

// ---- the ratio table --------------------------------------------------------

// `per`: how many times more work `name` does than `ref` (records, say), so
// that the ratio compares the time of one unit of each.
void print_ratio(const dvb::MedianReporter &rep, const char *what, const char *name,
                 const char *ref, double goal, double per = 1.0) {
    auto a = rep.real.find(name), b = rep.real.find(ref);
    if (a == rep.real.end() || b == rep.real.end() || b->second <= 0) return;
    double ratio = a->second / b->second / per;
    std::printf("  %-34s %7.2f x   (goal <= %g x) %s\n", what, ratio, goal,
                ratio <= goal ? "ok" : "OVER");
}

// A reader against the raw read, and beside it its floor: how much of the
// ratio the record layout asks for, and how close the reader comes to it.
void print_reader(const dvb::MedianReporter &rep, const char *what, const char *name,
                  const char *floor, const char *ref, double goal) {
    auto a = rep.real.find(name), f = rep.real.find(floor), b = rep.real.find(ref);
    if (a == rep.real.end() || f == rep.real.end() || b == rep.real.end() || b->second <= 0 ||
        f->second <= 0)
        return;
    double ratio = a->second / b->second;
    std::printf("  %-34s %7.2f x   (goal <= %g x) %-4s  floor %.2f x, reader %.2f x of it\n",
                what, ratio, goal, ratio <= goal ? "ok" : "OVER", f->second / b->second,
                a->second / f->second);
}

// The memory figure comes from dvmovie_bench_memory next to this program:
// it counts with a replaced malloc, which would slow every timed run here.
void print_memory() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + "dvmovie_bench_memory";
    std::fflush(stdout);
    char *argv[] = {path.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::printf("  (memory figure: %s not found)\n", path.c_str());
        return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char **argv) {
    // Medians of five repetitions unless the command line says otherwise.
    std::vector<char *> args{argv[0]};
    bool has_reps = false, adaptive_heap = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--adaptive_heap") == 0) {
            adaptive_heap = true;
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) has_reps = true;
        args.push_back(argv[i]);
    }
#ifdef __GLIBC__
    // The timed runs keep their heap warm, as a long-running application's
    // is: glibc's adaptive thresholds are pinned at their upper bounds (no
    // trimming of the heap top, mmap only from 32 MiB). Otherwise how many
    // pages a fetch faults in depends on where the blocks of the run before
    // lay: after the paused dvmovie_shutdown between two runs, a batch whose
    // answer document ends up at the top of the heap hands it back to the
    // kernel when it frees it, and the next batch faults it in again.
    // --adaptive_heap keeps glibc's defaults.
    if (!adaptive_heap) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
#endif
    static char reps[] = "--benchmark_repetitions=5";
    static char aggr[] = "--benchmark_report_aggregates_only=true";
    if (!has_reps) {
        args.push_back(reps);
        args.push_back(aggr);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    std::printf("detail batch %zu bytes (%d titles), basic batch %zu bytes, translations %zu bytes\n",
                detail_body().size(), batch, basic_body().size(), trans_body().size());
    std::printf("heap: %s\n", adaptive_heap ? "glibc's adaptive thresholds"
                                             : "kept warm (no trimming, mmap from 32 MiB)");
    dvb::MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\nratios of median real times, same run:\n");
    print_reader(rep, "detail reader / yyjson read", "Parse_Detail", "Floor_Detail", "Yyjson_Read_Detail", 3.0);
    print_reader(rep, "basic reader / yyjson read", "Parse_Basic", "Floor_Basic", "Yyjson_Read_Basic", 3.0);
    print_reader(rep, "translations reader / yyjson read", "Parse_Trans", "Floor_Trans", "Yyjson_Read_Trans", 3.0);
    print_ratio(rep, "GetDetails(240) / 10 yyjson reads", "EndToEnd_GetDetails240", "Yyjson_Read_Ten", 5.0);
    print_ratio(rep, "detail export / yyjson build+write", "Export_Detail", "Yyjson_Write_Detail", 1.0);
    print_ratio(rep, "detail export / yyjson write", "Export_Detail", "Yyjson_WriteBuilt_Detail", 0.55);
    print_ratio(rep, "basic export / yyjson build+write", "Export_Basic", "Yyjson_Write_Basic", 1.0);
    print_ratio(rep, "basic export / yyjson write", "Export_Basic", "Yyjson_WriteBuilt_Basic", 0.8);
    print_ratio(rep, "cache hit, 10000 / 10 entries", "CacheHit_GetBasic/10000", "CacheHit_GetBasic/10", 2.0);
    print_ratio(rep, "batch answer a record, 500k / 100k", "BatchAnswer_GetBasics/500000",
                "BatchAnswer_GetBasics/100000", 2.0, 5.0);
    auto time_of = [&rep](const char *name) {
        auto t = rep.real.find(name);
        return t == rep.real.end() ? -1.0 : t->second;
    };
    const double c10 = time_of("CacheHit_GetBasic/10"), c1k = time_of("CacheHit_GetBasic/1000"),
                 c10k = time_of("CacheHit_GetBasic/10000"), c100k = time_of("CacheHit_GetBasic/100000");
    if (c10 > 0 && c1k > 0 && c10k > 0 && c100k > 0)
        std::printf("  %-34s %.0f / %.0f / %.0f / %.0f ns (x%.2f, x%.2f, x%.2f from 10 entries)\n",
                    "cache hit at 10 / 1k / 10k / 100k", c10, c1k, c10k, c100k, c1k / c10,
                    c10k / c10, c100k / c10);
    const double b100k = time_of("BatchAnswer_GetBasics/100000"),
                 b500k = time_of("BatchAnswer_GetBasics/500000");
    auto per_record = [](double t, double records) {
        return t > 0 ? std::to_string(static_cast<long>(t / records + 0.5)) : std::string("-");
    };
    if (b100k > 0 || b500k > 0)
        std::printf("  %-34s %s / %s ns a record\n", "batch answer of 100k / 500k",
                    per_record(b100k, 1e5).c_str(), per_record(b500k, 5e5).c_str());
    print_memory();
    return 0;
}
