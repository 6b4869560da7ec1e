// The answer store's figures: whole fetches answered from the store against
// the same fetches through a backend that waits 50 ms, as a network would; the
// store's cost on a miss (looked up, not found, stored) against the request
// itself; and store hits per second, through the library and through the
// layer alone.
//
//   build/release/bench/dvmovie_bench_store
//
// Two answers: one basic record (about 1 KB) and a detail batch of 24 titles
// (about 460 KB). The store's file lives in a temporary directory of the
// system's (usually tmpfs or a page-cached disk), at the default 64 MiB limit.
#include "bodies.h"
#include "scripted_backend.h"
#include "temp_dir.h"

#include "dvmovie.h"
#include "dvmovie_store.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int batch = 24;

dvt::TempDir &dir() {
    static dvt::TempDir d("dvstore-bench");
    return d;
}

// One basic record as a single-title answer.
std::string basic_body(int n) {
    std::string b = bench::basic_batch(n, 1);
    return b.substr(1, b.size() - 2);
}

// A many-request table over the scripted backend that waits before it
// answers, as a request over a network does. It adds up the time spent in its
// send calls.
struct waiting_backend {
    dvt::ScriptedBackend be;
    std::chrono::milliseconds wait{0};
    dravik_io_many inner{};
    double seconds_in_send = 0;

    waiting_backend() {
        be.record = false;
        inner = be.many_table();
    }
    dravik_io_many table() {
        dravik_io_many io = inner;
        io.ctx = this;
        io.send = [](void *ctx, const dv_request *r, dv_answer *a, uint64_t n) {
            auto *self = static_cast<waiting_backend *>(ctx);
            const auto t0 = std::chrono::steady_clock::now();
            if (self->wait.count()) std::this_thread::sleep_for(self->wait);
            const int32_t rc = self->inner.send(self->inner.ctx, r, a, n);
            self->seconds_in_send +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return rc;
        };
        io.free = [](void *ctx, void *p) {
            auto *self = static_cast<waiting_backend *>(ctx);
            self->inner.free(self->inner.ctx, p);
        };
        return io;
    }
};

// A store on a file of its own over `inner`.
dravik_io_many make_store(const dravik_io_many &inner, const std::string &name) {
    const std::string path = dir().file(name);
    std::remove(path.c_str());
    dvmovie_store_options o;
    dvmovie_store_options_init(&o);
    o.path = path.c_str();
    char *why = nullptr;
    dravik_io_many io = dvmovie_store_many(&inner, &o, &why);
    if (!io.send) {
        std::fprintf(stderr, "store: %s\n", why ? why : "out of memory");
        std::exit(1);
    }
    return io;
}

struct ids {
    std::vector<std::string> texts;
    std::vector<const char *> ptrs;
    explicit ids(int first) {
        for (int i = 0; i < batch; ++i) texts.push_back(bench::imdb_id(first + i));
        for (auto &t : texts) ptrs.push_back(t.c_str());
    }
};

// The kind of fetch: one basic record, or the 24-title detail batch.
enum fetch_kind { basic_one = 0, detail_batch = 1 };

int32_t fetch(int kind, int n) {
    dvmovie_cache_clear();  // the library's own cache would answer before the store
    if (kind == basic_one) return dvmovie_get_basic(bench::imdb_id(n).c_str(), nullptr);
    const ids i(n);
    return dvmovie_get_details(i.ptrs.data(), batch, nullptr, DV_DETAIL_ALL);
}

void answer_with(waiting_backend &w, int kind) {
    w.be.fallback = dvt::Answer::ok(kind == basic_one ? basic_body(1) : bench::detail_batch(1, batch));
}

// ---- a fetch answered from the store, and the same through the network -----

void Fetch_FromStore(benchmark::State &st, int kind) {
    waiting_backend w;
    answer_with(w, kind);
    const dravik_io_many inner = w.table();
    dravik_io_many store = make_store(inner, "hit.db");
    dvmovie_set_io_many(&store);
    dvmovie_set_host("http://svc");
    if (fetch(kind, 1) != DVMOVIE_OK) st.SkipWithError("the first fetch failed");
    for (auto _ : st)
        if (fetch(kind, 1) != DVMOVIE_OK) st.SkipWithError("a fetch failed");
    if (w.be.answered != 1) st.SkipWithError("a fetch was not answered from the store");
    st.SetItemsProcessed(st.iterations());
    dvmovie_shutdown();
    dvmovie_store_many_free(&store);
}

void Fetch_Through50msBackend(benchmark::State &st, int kind) {
    waiting_backend w;
    w.wait = std::chrono::milliseconds(50);
    answer_with(w, kind);
    const dravik_io_many io = w.table();
    dvmovie_set_io_many(&io);
    dvmovie_set_host("http://svc");
    for (auto _ : st)
        if (fetch(kind, 1) != DVMOVIE_OK) st.SkipWithError("a fetch failed");
    dvmovie_shutdown();
}

// ---- the store's cost on a miss -----------------------------------------

// Fills the store past its 64 MiB with 160 detail batches under URLs of
// their own, through the layer alone and an instant backend, so that what
// comes next evicts.
void fill(waiting_backend &w, const dravik_io_many &store) {
    const std::chrono::milliseconds wait = w.wait;
    const dvt::Answer answer = w.be.fallback;
    w.wait = std::chrono::milliseconds(0);
    w.be.fallback = dvt::Answer::ok(bench::detail_batch(1, batch));
    for (int i = 0; i < 160; ++i) {
        const std::string url = "http://svc/api/AAA/GetMovieDetails?n=" + std::to_string(i);
        dv_request r{};
        r.method = "GET";
        r.url = url.c_str();
        dv_answer a;
        store.send(store.ctx, &r, &a, 1);
        store.free(store.ctx, a.body);
        store.free(store.ctx, a.error);
    }
    w.wait = wait;
    w.be.fallback = answer;
}

// Each fetch asks for titles never asked before, so the store looks them up,
// finds nothing, passes the request down and stores the answer, evicting the
// least recently used of a full store. Each is fetched twice, through the
// store and straight through the backend; the difference of their times, each
// less the time spent in the backend's send calls, is the store's cost on a
// miss, which the counter sets against a 50 ms request.
//
// With a backend that waits 50 ms the misses come as fast as such requests
// let them, and SQLite's checkpoints, which copy each answer from the log
// into the file, run on the store's thread meanwhile: this is what a miss
// costs an application. With an instant backend they come back to back,
// about 170 MB a second of answers for the batch, faster than a disk takes
// the checkpoints' writes and syncs: the log reaches its bound and the
// writer waits for the copy.
void Miss_Cost(benchmark::State &st, int kind, int wait_ms) {
    waiting_backend w;
    w.wait = std::chrono::milliseconds(wait_ms);
    answer_with(w, kind);
    const dravik_io_many inner = w.table();
    dravik_io_many store = make_store(inner, "miss.db");
    fill(w, store);
    dvmovie_set_host("http://svc");
    int n = 1;
    double with = 0, without = 0;
    for (auto _ : st) {
        const int first = n;
        n += batch;
        double sent = w.seconds_in_send;
        auto t0 = std::chrono::steady_clock::now();
        dvmovie_set_io_many(&store);
        const int32_t a = fetch(kind, first);
        with += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() -
                (w.seconds_in_send - sent);
        sent = w.seconds_in_send;
        t0 = std::chrono::steady_clock::now();
        dvmovie_set_io_many(&inner);
        const int32_t b = fetch(kind, first);
        without += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() -
                   (w.seconds_in_send - sent);
        if (a != DVMOVIE_OK || b != DVMOVIE_OK) st.SkipWithError("a fetch failed");
    }
    const double per = (with - without) / static_cast<double>(st.iterations());
    st.counters["store_us"] = per * 1e6;
    st.counters["fetch_us"] = without / static_cast<double>(st.iterations()) * 1e6;
    st.counters["of_50ms_pct"] = per / 0.050 * 100;
    dvmovie_shutdown();
    dvmovie_store_many_free(&store);
}

// ---- store hits per second ----------------------------------------------

// The layer alone: one GET answered from the file and released.
void Hits_Layer(benchmark::State &st, int kind) {
    waiting_backend w;
    answer_with(w, kind);
    const dravik_io_many inner = w.table();
    dravik_io_many store = make_store(inner, "raw.db");
    const std::string url = "http://svc/api/AAA/GetMovieDetail?imdbId=tt0000001";
    dv_request r{};
    r.method = "GET";
    r.url = url.c_str();
    dv_answer a;
    for (auto _ : st) {
        store.send(store.ctx, &r, &a, 1);
        benchmark::DoNotOptimize(a.body);
        store.free(store.ctx, a.body);
        store.free(store.ctx, a.error);
    }
    if (w.be.answered != 1) st.SkipWithError("a request was not answered from the store");
    st.SetItemsProcessed(st.iterations());
    dvmovie_store_many_free(&store);
}

// Making a layer on a full 64 MiB file, which SQLite's quick check reads
// whole.
void Open_Full(benchmark::State &st) {
    waiting_backend w;
    const dravik_io_many inner = w.table();
    dravik_io_many store = make_store(inner, "full.db");
    fill(w, store);
    dvmovie_store_many_free(&store);
    const std::string path = dir().file("full.db");
    dvmovie_store_options o;
    dvmovie_store_options_init(&o);
    o.path = path.c_str();
    for (auto _ : st) {
        char *why = nullptr;
        dravik_io_many io = dvmovie_store_many(&inner, &o, &why);
        if (!io.send) st.SkipWithError("the store did not open");
        dvmovie_store_many_free(&io);
    }
}

constexpr auto us = benchmark::kMicrosecond;
BENCHMARK_CAPTURE(Fetch_FromStore, basic, basic_one)->Unit(us);
BENCHMARK_CAPTURE(Fetch_FromStore, detail_batch, detail_batch)->Unit(us);
BENCHMARK_CAPTURE(Fetch_Through50msBackend, basic, basic_one)->Unit(us)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(Fetch_Through50msBackend, detail_batch, detail_batch)
    ->Unit(us)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(Miss_Cost, basic_50ms, basic_one, 50)->Unit(us)->Iterations(100)->UseRealTime();
BENCHMARK_CAPTURE(Miss_Cost, detail_batch_50ms, detail_batch, 50)
    ->Unit(us)->Iterations(100)->UseRealTime();
BENCHMARK_CAPTURE(Miss_Cost, basic_back_to_back, basic_one, 0)->Unit(us)->Iterations(200);
BENCHMARK_CAPTURE(Miss_Cost, detail_batch_back_to_back, detail_batch, 0)->Unit(us)->Iterations(200);
BENCHMARK_CAPTURE(Hits_Layer, basic, basic_one)->Unit(us);
BENCHMARK_CAPTURE(Hits_Layer, detail_batch, detail_batch)->Unit(us);
BENCHMARK(Open_Full)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
