// The record cache: copies, lifetimes measured to the second, the control
// operations, and running out of memory while storing and handing out.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using dvt::describe;

class Cache : public dvt::LibraryTest {
protected:
    dvt::RecordStore store;
};

// Runs check() with the stored time set so that the copy is exactly `age`
// seconds old when the library looks at the clock. A check that straddles a
// clock tick is run again, so no sleeping and no flakiness.
template <class Check>
auto at_age(int64_t &stored, int64_t age, Check check) {
    for (;;) {
        time_t t0 = std::time(nullptr);
        stored = static_cast<int64_t>(t0) - age;
        auto result = check();
        if (std::time(nullptr) == t0) return result;
    }
}

int32_t basic_fresh(const char *key) {
    int32_t b = -1;
    dvmovie_cache_has(key, &b, nullptr);
    return b;
}
int32_t detail_fresh(const char *key) {
    int32_t d = -1;
    dvmovie_cache_has(key, nullptr, &d);
    return d;
}
// Whether a get hands a copy out; the copy is released again.
int32_t gets_basic(const char *key) {
    dv_basic out{};
    int32_t rc = dv_cache_get_basic(key, &out);
    dv_free_basic(&out);
    return rc;
}
int32_t gets_detail(const char *key) {
    dv_detail out{};
    int32_t rc = dv_cache_get_detail(key, &out, 0);
    dv_free_detail(&out);
    return rc;
}

// Keys unique and present, unused slots all zero, counts within capacity.
void expect_consistent(const char *when) {
    ASSERT_LE(g_dv.cache_count, g_dv.cache_cap) << when;
    EXPECT_EQ(g_dv.cache == nullptr, g_dv.cache_cap == 0) << when;
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const dv_cache_entry &e = g_dv.cache[i];
        ASSERT_NE(e.imdb_id, nullptr) << when << " entry " << i;
        for (uint64_t k = 0; k < i; ++k)
            EXPECT_STRNE(g_dv.cache[k].imdb_id, e.imdb_id) << when;
    }
    static const dv_cache_entry zero{};
    for (uint64_t i = g_dv.cache_count; i < g_dv.cache_cap; ++i)
        EXPECT_EQ(std::memcmp(&g_dv.cache[i], &zero, sizeof zero), 0) << when << " slot " << i;
}

TEST_F(Cache, PutTakesADeepCopyAndGetHandsOneOut) {
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    std::string b_before = describe(b), d_before = describe(d);
    dv_cache_put_basic(&b);
    dv_cache_put_detail(&d);
    EXPECT_EQ(describe(b), b_before) << "the caller's record is only read";
    ASSERT_EQ(g_dv.cache_count, 1u + 1u) << "two ids, two entries";

    dv_cache_entry *e = dv_cache_find("tt1001");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->basic, nullptr);
    EXPECT_EQ(e->detail, nullptr);
    EXPECT_NE(e->basic->title, b.title);
    EXPECT_EQ(describe(*e->basic), b_before);

    dv_basic out{};
    ASSERT_EQ(dv_cache_get_basic("tt1001", &out), 1);
    EXPECT_EQ(describe(out), b_before);
    EXPECT_NE(out.title, e->basic->title) << "a copy, not the cache's own";
    dv_free_basic(&out);
    EXPECT_NE(dv_cache_find("tt1001")->basic, nullptr) << "the cache keeps its copy";

    // The detail copy holds every section; the get picks the caller's.
    dv_detail all{}, cast_only{};
    ASSERT_EQ(dv_cache_get_detail("tt2001", &all, 0), 1);
    EXPECT_EQ(describe(all), d_before);
    ASSERT_EQ(dv_cache_get_detail("tt2001", &cast_only, DV_DETAIL_CAST), 1);
    EXPECT_EQ(cast_only.cast_count, 2u);
    EXPECT_EQ(cast_only.related_count, 2u);
    EXPECT_EQ(cast_only.pictures, nullptr);
    EXPECT_EQ(cast_only.providers, nullptr);
    EXPECT_EQ(cast_only.videos, nullptr);
    EXPECT_STREQ(cast_only.title, "d1.title");
    dv_free_detail(&all);
    dv_free_detail(&cast_only);

    // Kinds are separate: no detail copy for the basic's id, and the reverse.
    EXPECT_EQ(gets_detail("tt1001"), 0);
    EXPECT_EQ(gets_basic("tt2001"), 0);
}

TEST_F(Cache, AMissLeavesTheRecordAlone) {
    dv_basic out{};
    out.id = 77;
    EXPECT_EQ(dv_cache_get_basic("tt404", &out), 0);
    EXPECT_EQ(dv_cache_get_basic(nullptr, &out), 0);
    EXPECT_EQ(out.id, 77);
}

struct Lifetime {
    int32_t ttl_basic, ttl_detail;
    int64_t age;  // of both copies, in seconds
    bool basic_fresh, detail_fresh;
};

TEST_F(Cache, LifetimesAreExactToTheSecond) {
    const Lifetime cases[] = {
        {86400, 21600, 86400, true, false},
        {86400, 21600, 86401, false, false},
        {86400, 21600, 21600, true, true},
        {86400, 21600, 21601, true, false},
        {86400, 21600, 0, true, true},
        {86400, 21600, -5000, true, true},  // clock set back: a negative age is fresh
        {0, 600, 600, true, true},
        {0, 600, 601, true, false},
        {-1, 600, 100000000, true, false},  // 0 or below: never expires
        {600, 0, 100000000, false, true},
        {1, 1, 1, true, true},
        {1, 1, 2, false, false},
    };
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    d.imdb_id = b.imdb_id;  // one entry holding both kinds
    dv_cache_put_basic(&b);
    dv_cache_put_detail(&d);
    ASSERT_EQ(g_dv.cache_count, 1u);
    dv_cache_entry *e = dv_cache_find("tt1001");
    for (const Lifetime &c : cases) {
        dvmovie_cache_set_ttl(c.ttl_basic, c.ttl_detail);
        std::string at = std::to_string(c.ttl_basic) + "/" + std::to_string(c.ttl_detail) +
                         " age " + std::to_string(c.age);
        EXPECT_EQ(at_age(e->basic_time, c.age, [] { return basic_fresh("tt1001"); }),
                  c.basic_fresh) << at;
        EXPECT_EQ(at_age(e->basic_time, c.age, [] { return gets_basic("tt1001"); }),
                  c.basic_fresh) << at;
        EXPECT_EQ(at_age(e->detail_time, c.age, [] { return detail_fresh("tt1001"); }),
                  c.detail_fresh) << at;
        EXPECT_EQ(at_age(e->detail_time, c.age, [] { return gets_detail("tt1001"); }),
                  c.detail_fresh) << at;
    }
    EXPECT_EQ(dv_cache_find("tt1001"), e) << "an expired copy is not removed";
    EXPECT_NE(e->basic, nullptr);

    // A copy with no stored time is stale unless nothing expires.
    e->basic_time = 0;
    dvmovie_cache_set_ttl(86400, 21600);
    EXPECT_EQ(basic_fresh("tt1001"), 0);
    dvmovie_cache_set_ttl(0, 21600);
    EXPECT_EQ(basic_fresh("tt1001"), 1);
}

TEST_F(Cache, OnlyTwoZeroLifetimesFallBackToTheDefaults) {
    dvmovie_cache_set_ttl(0, 600);
    dvmovie_set_host(nullptr);
    EXPECT_EQ(g_dv.ttl_basic, 0);
    EXPECT_EQ(g_dv.ttl_detail, 600);

    dvmovie_cache_set_ttl(0, 0);
    EXPECT_EQ(g_dv.ttl_basic, 0) << "the setter applies no defaults itself";
    dv_basic b = store.basic(1);
    dv_cache_put_basic(&b);
    int64_t &stored = dv_cache_find("tt1001")->basic_time;
    auto fresh = [] { return basic_fresh("tt1001"); };
    EXPECT_EQ(at_age(stored, 1000000, fresh), 1) << "nothing expires";
    dvmovie_set_host(nullptr);
    EXPECT_EQ(g_dv.ttl_basic, 86400);
    EXPECT_EQ(g_dv.ttl_detail, 21600);
    EXPECT_EQ(at_age(stored, 1000000, fresh), 0);

    dvmovie_cache_set_ttl(-1, 0);
    dvmovie_set_io(nullptr);
    EXPECT_EQ(g_dv.ttl_basic, -1);
    EXPECT_EQ(g_dv.ttl_detail, 0);
}

TEST_F(Cache, HasReportsTheEntryAndEachKind) {
    int32_t bf = 7, df = 7;
    EXPECT_EQ(dvmovie_cache_has("tt404", &bf, &df), 0);
    EXPECT_EQ(bf, 0);
    EXPECT_EQ(df, 0);
    EXPECT_EQ(dvmovie_cache_has(nullptr, nullptr, nullptr), 0);

    dvmovie_cache_set_ttl(60, 60);
    dv_basic b = store.basic(1);
    dv_cache_put_basic(&b);
    bf = df = 7;
    EXPECT_EQ(dvmovie_cache_has("tt1001", &bf, &df), 1);
    EXPECT_EQ(bf, 1);
    EXPECT_EQ(df, 0);
    EXPECT_EQ(dvmovie_cache_has("tt1001", nullptr, nullptr), 1);

    // Only an expired basic copy: the entry is still there.
    dv_cache_find("tt1001")->basic_time -= 3600;
    bf = df = 7;
    EXPECT_EQ(dvmovie_cache_has("tt1001", &bf, &df), 1);
    EXPECT_EQ(bf, 0);
    EXPECT_EQ(df, 0);
}

TEST_F(Cache, KeysAreTheRecordsOwnIdsByteForByte) {
    dv_basic b = store.basic(1);
    dv_cache_put_basic(&b);
    for (const char *other : {"TT1001", "tt1001 ", "tt100", "tt10010", ""})
        EXPECT_EQ(dv_cache_find(other), nullptr) << other;
    EXPECT_EQ(dv_cache_find(nullptr), nullptr);

    dv_basic no_id = store.basic(2);
    no_id.imdb_id = nullptr;
    dv_cache_put_basic(&no_id);
    dv_cache_put_basic(nullptr);
    dv_cache_put_detail(nullptr);
    EXPECT_EQ(g_dv.cache_count, 1u);

    dvmovie_cache_invalidate(nullptr);
    dvmovie_cache_invalidate("TT1001");
    EXPECT_EQ(g_dv.cache_count, 1u);
}

TEST_F(Cache, APutReplacesOnlyItsKind) {
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    d.imdb_id = b.imdb_id;
    dv_cache_put_basic(&b);
    dv_cache_put_detail(&d);
    dv_cache_entry *e = dv_cache_find("tt1001");
    e->basic_time = 5;
    e->detail_time = 6;
    dv_detail *kept_detail = e->detail;

    dv_basic b2 = store.basic(1);
    b2.title = store.text("replaced");
    dv_cache_put_basic(&b2);
    EXPECT_EQ(g_dv.cache_count, 1u);
    EXPECT_STREQ(e->basic->title, "replaced");
    EXPECT_GT(e->basic_time, 5);
    EXPECT_EQ(e->detail, kept_detail);
    EXPECT_EQ(e->detail_time, 6);

    // A record handed back from the cache's own copy is stored again intact.
    std::string before = describe(*e->basic);
    dv_cache_put_basic(e->basic);
    EXPECT_EQ(describe(*dv_cache_find("tt1001")->basic), before);
    dv_cache_put_detail(e->detail);
    EXPECT_EQ(describe(*dv_cache_find("tt1001")->detail), describe(d));
}

TEST_F(Cache, InvalidateMovesTheLastEntryIntoTheGap) {
    std::vector<dv_basic> recs;
    for (int n = 1; n <= 3; ++n) recs.push_back(store.basic(n));
    for (auto &r : recs) dv_cache_put_basic(&r);
    auto keys = [] {
        std::string s;
        for (uint64_t i = 0; i < g_dv.cache_count; ++i)
            s += std::string(g_dv.cache[i].imdb_id) + " ";
        return s;
    };
    ASSERT_EQ(keys(), "tt1001 tt1002 tt1003 ");
    dvmovie_cache_invalidate("tt1001");
    EXPECT_EQ(keys(), "tt1003 tt1002 ");
    expect_consistent("after invalidating the first");
    dvmovie_cache_invalidate("tt1002");  // the last one: onto itself
    EXPECT_EQ(keys(), "tt1003 ");
    expect_consistent("after invalidating the last");
    dvmovie_cache_invalidate("tt1003");
    EXPECT_EQ(g_dv.cache_count, 0u);
    EXPECT_EQ(g_dv.cache_cap, 32u) << "the array stays";
    EXPECT_NE(g_dv.cache, nullptr);
    EXPECT_EQ(dvmovie_cache_has("tt1003", nullptr, nullptr), 0);
}

TEST_F(Cache, GrowsFrom32To64AndClearKeepsTheLifetimes) {
    dvmovie_cache_set_ttl(11, 22);
    std::vector<dv_basic> recs;
    for (int n = 0; n < 33; ++n) recs.push_back(store.basic(n));
    for (int n = 0; n < 32; ++n) dv_cache_put_basic(&recs[n]);
    EXPECT_EQ(g_dv.cache_cap, 32u);
    dv_cache_put_basic(&recs[32]);
    EXPECT_EQ(g_dv.cache_count, 33u);
    EXPECT_EQ(g_dv.cache_cap, 64u);
    expect_consistent("grown");
    for (auto &r : recs) EXPECT_EQ(gets_basic(r.imdb_id), 1) << r.imdb_id;

    dvmovie_cache_clear();
    EXPECT_EQ(g_dv.cache, nullptr);
    EXPECT_EQ(g_dv.cache_count + g_dv.cache_cap, 0u);
    EXPECT_EQ(g_dv.ttl_basic, 11);
    EXPECT_EQ(g_dv.ttl_detail, 22);
    dvmovie_cache_clear();
}

// What a put left for the kind it stored.
enum class Kept { nothing, entry_without_copy, full_copy, copy_short_of_one_text };

template <class R>
Kept kept_copy(const dv_cache_entry *e, const R *copy, const R &want) {
    if (!e) return Kept::nothing;
    if (!copy) return Kept::entry_without_copy;
    dvt::Tokens got = dvt::tokens(*copy), exp = dvt::tokens(want);
    if (got == exp) return Kept::full_copy;
    return dvt::lost_one_text(got, exp) ? Kept::copy_short_of_one_text : Kept::nothing;
}

// Running out of memory while storing: every failure point leaves one of the
// documented outcomes, the cache consistent, and nothing behind after the
// teardown.
struct PutCase {
    const char *name;
    bool detail;    // store a detail record, else a basic one
    bool existing;  // the key has an entry with both kinds already, after another
                    // one; else the cache starts empty, so the array must grow
};

TEST_F(Cache, OutOfMemoryWhileStoring) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const PutCase cases[] = {
        {"new basic", false, false},
        {"new detail", true, false},
        {"replacing basic", false, true},
        {"replacing detail", true, true},
    };
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    d.imdb_id = b.imdb_id;
    dv_basic other = store.basic(2);
    const std::string b_text = describe(b), d_text = describe(d);

    for (const PutCase &c : cases) {
        int seen[4] = {};
        long points = dvt::alloc::each_failure([&](long k) {
            std::string at = std::string(c.name) + " k=" + std::to_string(k);
            dvmovie_shutdown();
            dvmovie_cache_set_ttl(86400, 21600);
            if (c.existing) {
                dv_cache_put_basic(&other);
                dv_cache_put_basic(&b);
                dv_cache_put_detail(&d);
                dv_cache_find("tt1001")->basic_time = 5;
                dv_cache_find("tt1001")->detail_time = 6;
            }
            {
                dvt::alloc::Armed armed(k);
                if (c.detail)
                    dv_cache_put_detail(&d);
                else
                    dv_cache_put_basic(&b);
            }
            bool failed = k != 0 && dvt::alloc::tripped();
            expect_consistent(at.c_str());
            dv_cache_entry *e = dv_cache_find("tt1001");
            Kept kept = c.detail ? kept_copy(e, e ? e->detail : nullptr, d)
                                 : kept_copy(e, e ? e->basic : nullptr, b);
            seen[static_cast<int>(kept)]++;
            int64_t time_now = e ? (c.detail ? e->detail_time : e->basic_time) : 0;
            int64_t time_before = c.existing ? (c.detail ? 6 : 5) : 0;
            if (!failed) {
                EXPECT_EQ(kept, Kept::full_copy) << at;
                EXPECT_GT(time_now, 5) << at;
            } else if (kept == Kept::nothing) {
                // The entry could not be made (array or key): the cache is as it was.
                EXPECT_FALSE(c.existing) << at;
                EXPECT_EQ(e, nullptr) << at;
                EXPECT_EQ(g_dv.cache_count, 0u) << at;
            } else if (kept == Kept::entry_without_copy) {
                // The old copy is gone and the old time stays.
                EXPECT_EQ(dvmovie_cache_has("tt1001", nullptr, nullptr), 1) << at;
                EXPECT_EQ(time_now, time_before) << at;
            } else {
                // One text could not be copied: it is none, the copy is stored.
                EXPECT_EQ(kept, Kept::copy_short_of_one_text) << at;
                EXPECT_GT(time_now, 5) << at;
            }
            if (e) {
                EXPECT_EQ(g_dv.cache_count, c.existing ? 2u : 1u) << at;
            }
            // The other kind is never touched.
            if (c.existing && e) {
                if (c.detail) {
                    ASSERT_NE(e->basic, nullptr) << at;
                    EXPECT_EQ(describe(*e->basic), b_text) << at;
                    EXPECT_EQ(e->basic_time, 5) << at;
                } else {
                    ASSERT_NE(e->detail, nullptr) << at;
                    EXPECT_EQ(describe(*e->detail), d_text) << at;
                    EXPECT_EQ(e->detail_time, 6) << at;
                }
            }
            dvmovie_shutdown();
            EXPECT_EQ(dvt::alloc::live(), 0) << at;
        });
        EXPECT_GE(points, c.detail ? 40 : 10) << c.name;
        // Each failure that the put can meet was met.
        EXPECT_EQ(seen[static_cast<int>(Kept::nothing)], c.existing ? 0 : 2) << c.name;
        EXPECT_GT(seen[static_cast<int>(Kept::entry_without_copy)], 0) << c.name;
        EXPECT_GT(seen[static_cast<int>(Kept::copy_short_of_one_text)], 0) << c.name;
    }
}

// A get whose copy fails hands nothing out; one whose single text could not
// be copied hands out the rest.
template <class R, class Get>
void hand_out_under_failures(const char *what, const R &want, Get get) {
    const dvt::Tokens exp = dvt::tokens(want);
    auto release = [](R *r) {
        if constexpr (std::is_same<R, dv_basic>::value)
            dv_free_basic(r);
        else
            dv_free_detail(r);
    };
    R blank{};
    release(&blank);
    long points = dvt::alloc::each_failure([&](long k) {
        R out{};
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = get(&out);
        }
        dvt::Tokens got = dvt::tokens(out);
        if (k == 0 || !dvt::alloc::tripped()) {
            EXPECT_EQ(rc, 1) << what << " k=" << k;
            EXPECT_EQ(got, exp) << what << " k=" << k;
        } else if (rc == 1) {
            EXPECT_TRUE(dvt::lost_one_text(got, exp)) << what << " k=" << k;
        } else {
            EXPECT_EQ(rc, 0) << what << " k=" << k;
            EXPECT_EQ(dvt::alloc::live(), 0) << what << " k=" << k << ": nothing handed out";
            EXPECT_EQ(got, dvt::tokens(blank)) << what << " k=" << k;
        }
        release(&out);
        EXPECT_EQ(dvt::alloc::live(), 0) << what << " k=" << k;
    });
    EXPECT_GE(points, 10) << what;
}

TEST_F(Cache, OutOfMemoryWhileHandingOut) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    dv_cache_put_basic(&b);
    dv_cache_put_detail(&d);
    const std::string b_text = describe(b), d_text = describe(d);

    hand_out_under_failures("basic", b, [](dv_basic *out) {
        return dv_cache_get_basic("tt1001", out);
    });
    hand_out_under_failures("detail", d, [](dv_detail *out) {
        return dv_cache_get_detail("tt2001", out, 0);
    });
    // The cache's own copies are untouched.
    EXPECT_EQ(describe(*dv_cache_find("tt1001")->basic), b_text);
    EXPECT_EQ(describe(*dv_cache_find("tt2001")->detail), d_text);
    expect_consistent("after the gets");
}

}  // namespace
