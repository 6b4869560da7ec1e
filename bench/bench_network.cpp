// dvmovie_get_details over loopback HTTP through libdvmovie_http: 240 titles
// (ten batches) against 24 (one), from a server that waits 50 ms before every
// answer, a stand-in for a far one. Through the many-request table the ten
// batches wait their round trips together; dvmovie_set_parallel(1) and the
// plain table show them waiting one after another. The same fetches from a
// server that answers at once, and the fetch's CPU time on this thread (the
// server's threads aside), show what the library and libcurl themselves spend
// a title.
//
//   build/release/bench/dvmovie_bench_network        (5 repetitions, medians)
#include "bodies.h"
#include "median_reporter.h"
#include "slow_server.h"

#include "dvmovie.h"
#include "dvmovie_http.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using dvh::SlowServer;
using std::chrono::milliseconds;

// The served answers are keyed by a whole request body, so this has to equal the number of ids the
// library puts into one detail request.
constexpr int batch = 24;
constexpr int far_ms = 50;

// Joins the ids with commas and no spaces, so n = 2 from 1 gives tt0000001,tt0000002. The text
// serves as a lookup key and must match the request body byte for byte.
std::string ids_text(int first, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + bench::imdb_id(first + i);
    return s;
}

// The answers of the ten batches of tt0000001..tt0000240, made once.
const std::map<std::string, std::string> &answers() {
    // Built under the static's one-time initialisation and const afterwards, so server threads can
    // read it without a lock. The last batch, k = 9, starts at title 217 and ends at 240.
    static const std::map<std::string, std::string> m = [] {
        std::map<std::string, std::string> out;
        for (int k = 0; k < 10; ++k)
            out[ids_text(1 + k * batch, batch)] = bench::detail_batch(1 + k * batch, batch);
        return out;
    }();
    return m;
}

// Looks up the body as a whole rather than id by id: the same titles in another order or grouping
// get a 404.
SlowServer::Reply detail_service(const SlowServer::Request &r) {
    SlowServer::Reply out;
    auto it = answers().find(r.body);
    if (it == answers().end()) {
        out.status = 404;
        return out;
    }
    out.headers = {{"Content-Type", "application/json"}};
    out.body = it->second;
    return out;
}

// The first call starts both servers, whichever one is asked for, and they then stay up across the
// benchmarks. fetch_details makes that call before its timed loop.
SlowServer &server(bool far) {
    static SlowServer slow(detail_service, milliseconds(far_ms));
    static SlowServer quick(detail_service);
    static const bool started = slow.start() && quick.start();
    if (!started) std::fprintf(stderr, "loopback servers did not start\n");
    return far ? slow : quick;
}

enum class table { many, plain };

// One fetch of `titles` details a iteration, the cache emptied in between
// (untimed), on a table whose connections a first fetch has opened.
void fetch_details(benchmark::State &st, table kind, int titles, uint64_t parallel, bool far) {
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    // Both tables start zeroed because only one is filled below, while both are passed to their
    // free functions at the end.
    dravik_io plain{};
    dravik_io_many many{};
    if (kind == table::many) {
        many = dravik_io_http_many(&o);
        dvmovie_set_io_many(&many);
    } else {
        plain = dravik_io_http(&o);
        dvmovie_set_io(&plain);
    }
    dvmovie_set_parallel(parallel);
    dvmovie_set_host(server(far).base().c_str());
    std::vector<std::string> ids;
    for (int i = 0; i < titles; ++i) ids.push_back(bench::imdb_id(1 + i));
    // The pointers are taken only once ids is complete: a growing vector moves its strings, and
    // the characters of a short string move with it.
    std::vector<const char *> p;
    for (auto &s : ids) p.push_back(s.c_str());
    auto fetch = [&] {
        dvmovie_cache_clear();
        return dvmovie_get_details(p.data(), p.size(), nullptr, DV_DETAIL_ALL) == DVMOVIE_OK &&
               dvmovie_detail_count() == titles;
    };
    // This untimed fetch also checks the record count, which the timed loop does not. After
    // SkipWithError the loop below runs no iteration, and control still reaches the cleanup.
    if (!fetch()) st.SkipWithError(dvmovie_last_error());
    for (auto _ : st) {
        st.PauseTiming();
        // Without this, titles kept from the previous round could be answered from the cache and
        // no request would be timed.
        dvmovie_cache_clear();
        st.ResumeTiming();
        if (dvmovie_get_details(p.data(), p.size(), nullptr, DV_DETAIL_ALL) != DVMOVIE_OK) {
            st.SkipWithError(dvmovie_last_error());
            // Leaves the loop instead of returning, so that the tables are still released and the
            // settings put back.
            break;
        }
    }
    // Comes before the two free calls because the library was handed a pointer to a local of this
    // function.
    dvmovie_set_io(nullptr);
    dravik_io_http_free(&plain);
    dravik_io_http_many_free(&many);
    dvmovie_set_parallel(0);
    dvmovie_cache_clear();
}

// The name is also the key under which main looks up the result, so a renamed case must be renamed
// there too, or its line drops out of the report.
struct Case {
    const char *name;
    table kind;
    int titles;
    uint64_t parallel;
    bool far;
};

const Case cases[] = {
    {"Many/240/parallel:16/far", table::many, 240, 16, true},
    {"Many/24/parallel:16/far", table::many, 24, 16, true},
    {"Many/240/parallel:1/far", table::many, 240, 1, true},
    {"Many/24/parallel:1/far", table::many, 24, 1, true},
    {"Plain/240/far", table::plain, 240, 1, true},
    {"Plain/24/far", table::plain, 24, 1, true},
    {"Many/240/parallel:16/at_once", table::many, 240, 16, false},
    {"Many/240/parallel:1/at_once", table::many, 240, 1, false},
    {"Plain/240/at_once", table::plain, 240, 1, false},
};

// Gives -1 for a benchmark that did not run, for instance one filtered out; the callers test for
// <= 0 and leave the line out.
double of(const std::map<std::string, double> &m, const char *name) {
    auto it = m.find(name);
    return it == m.end() ? -1 : it->second;
}

void print_ratio(const dvb::MedianReporter &rep, const char *what, const char *a, const char *b,
                 double goal) {
    double x = of(rep.real, a), y = of(rep.real, b);
    if (x <= 0 || y <= 0) return;
    double ratio = x / y;
    std::printf("  %-44s %6.2f x  (%.1f against %.1f ms)", what, ratio, x, y);
    // A goal of 0 prints the ratio without a verdict. With a goal of 1.5, 75 ms against 50 ms
    // gives 1.50 and still counts as ok.
    if (goal > 0) std::printf("  goal <= %g x: %s", goal, ratio <= goal ? "ok" : "OVER");
    std::printf("\n");
}

void print_per_title(const std::map<std::string, double> &m, const char *what, const char *many,
                     const char *one, const char *plain) {
    double a = of(m, many), b = of(m, one), c = of(m, plain);
    if (a <= 0 || b <= 0 || c <= 0) return;
    // Times are in milliseconds, so 12 ms becomes 12 * 1000 / 240 = 50 us a title. The fixed 240
    // makes this valid only for the 240-title cases.
    std::printf("  %-44s %.1f / %.1f / %.1f us a title "
                "(many / parallel 1 / plain: %.2f / %.2f x)\n",
                what, a * 1000 / 240, b * 1000 / 240, c * 1000 / 240, a / c, b / c);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args{argv[0]};
    bool has_reps = false;
    for (int i = 1; i < argc; ++i) {
        // Compares just the 23 characters of the flag's name, so any value after it matches. The
        // caller then also decides about aggregates, as neither default is added.
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) has_reps = true;
        args.push_back(argv[i]);
    }
    static char reps[] = "--benchmark_repetitions=5";
    static char aggr[] = "--benchmark_report_aggregates_only=true";
    if (!has_reps) {
        args.push_back(reps);
        args.push_back(aggr);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    for (const Case &c : cases) {
        auto *b = benchmark::RegisterBenchmark(c.name, [c](benchmark::State &st) {
            fetch_details(st, c.kind, c.titles, c.parallel, c.far);
        });
        // Most of a far fetch is waiting, which this thread's CPU time would miss, so wall time is
        // the measure. The report's conversions rely on the millisecond unit.
        b->UseRealTime()->Unit(benchmark::kMillisecond);
        // A far fetch of 240 titles one batch at a time takes half a second.
        if (c.far) b->Iterations(5);
    }
    // Calling answers() here also builds all ten bodies before any benchmark runs.
    std::printf("detail batch %zu bytes (%d titles); "
                "the far server waits %d ms before each answer\n",
                answers().begin()->second.size(), batch, far_ms);
    dvb::MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\nratios of median real times, same run:\n");
    // Ten batches fit within 16 parallel requests, so their waits overlap and the ratio should
    // stay near 1; one after another they would come near 10.
    print_ratio(rep, "240 / 24 titles, many table", "Many/240/parallel:16/far",
                "Many/24/parallel:16/far", 1.5);
    print_ratio(rep, "240 / 24 titles, many table, parallel 1", "Many/240/parallel:1/far",
                "Many/24/parallel:1/far", 0);
    print_ratio(rep, "240 / 24 titles, plain table", "Plain/240/far", "Plain/24/far", 0);
    std::printf("the library's own time, 240 titles:\n");
    print_per_title(rep.cpu, "CPU time of the fetch, far server", "Many/240/parallel:16/far",
                    "Many/240/parallel:1/far", "Plain/240/far");
    print_per_title(rep.real, "real time, server answering at once",
                    "Many/240/parallel:16/at_once", "Many/240/parallel:1/at_once",
                    "Plain/240/at_once");
    return 0;
}
