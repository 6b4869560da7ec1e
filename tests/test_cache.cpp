// The record cache: copies, lifetimes measured to the second, the control
// operations, running out of memory while storing and handing out, and every
// lookup against a plain scan, whatever code outside did to the entry array.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <random>
#include <sstream>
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

// ---- every lookup against a plain scan ---------------------------------------

// What a search must find: the first entry whose key equals key byte for
// byte, entries without a key passed over.
const dv_cache_entry *scanned(const char *key) {
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
        const char *id = g_dv.cache[i].imdb_id;
        if (id && std::strcmp(id, key) == 0) return &g_dv.cache[i];
    }
    return nullptr;
}

std::string key_of(int n) { return "tt" + std::to_string(n); }

// Stores small records by number and keeps a model of the entry array (what
// each slot holds and the capacity), then compares the cache with it, and
// dv_cache_find of every key it has seen with the scan.
// Every step returns the object, so that a scenario reads as a chain of steps.
class Lookups {
public:
    Lookups &put(int from, int to) {
        for (int n = from; n < to; ++n) {
            std::string k = key_of(n);
            dv_basic r = dvt::blank_basic();
            r.imdb_id = k.data();
            dv_cache_put_basic(&r);
            seen_.push_back(k);
            if (std::find(model_.begin(), model_.end(), k) != model_.end()) continue;
            if (model_.size() + 1 > cap_) cap_ = cap_ ? cap_ * 2 : 32;
            model_.push_back(k);
        }
        return *this;
    }
    Lookups &invalidate(const std::string &k) {
        dvmovie_cache_invalidate(k.c_str());
        auto at = std::find(model_.begin(), model_.end(), k);
        if (at != model_.end()) {
            *at = model_.back();
            model_.pop_back();
        }
        return *this;
    }
    Lookups &invalidate(int n) { return invalidate(key_of(n)); }
    Lookups &clear() {
        dvmovie_cache_clear();
        model_.clear();
        cap_ = 0;
        return *this;
    }
    // After code outside the library changed the array: it is the model now.
    Lookups &adopt() {
        model_.clear();
        for (uint64_t i = 0; i < g_dv.cache_count; ++i)
            model_.push_back(g_dv.cache[i].imdb_id ? g_dv.cache[i].imdb_id : "(none)");
        cap_ = g_dv.cache_cap;
        return *this;
    }
    Lookups &seen(const std::string &k) {
        seen_.push_back(k);
        return *this;
    }
    const std::string &last() const { return model_.back(); }

    Lookups &check(const std::string &when) {
        verify(when);
        return *this;
    }

private:
    void verify(const std::string &when) {
        ASSERT_EQ(g_dv.cache_count, model_.size()) << when;
        EXPECT_EQ(g_dv.cache_cap, cap_) << when;
        for (uint64_t i = 0; i < g_dv.cache_count; ++i) {
            const char *id = g_dv.cache[i].imdb_id;
            EXPECT_EQ(id ? id : "(none)", model_[i]) << when << ", slot " << i;
        }
        static const dv_cache_entry zero{};
        for (uint64_t i = g_dv.cache_count; i < g_dv.cache_cap; ++i)
            EXPECT_EQ(std::memcmp(&g_dv.cache[i], &zero, sizeof zero), 0) << when << ", slot " << i;
        std::vector<std::string> keys = seen_;
        keys.insert(keys.end(), model_.begin(), model_.end());
        keys.push_back("tt-never-stored");
        for (const std::string &k : keys) {
            const dv_cache_entry *want = scanned(k.c_str());
            EXPECT_EQ(dv_cache_find(k.c_str()), want)
                << when << ": " << k << " is at "
                << (want ? std::to_string(want - g_dv.cache) : std::string("none"));
            EXPECT_EQ(dvmovie_cache_has(k.c_str(), nullptr, nullptr), want ? 1 : 0) << when << ": " << k;
        }
    }

    std::vector<std::string> seen_;
    std::vector<std::string> model_;
    uint64_t cap_ = 0;
};

// What code outside the library may do to g_dv.cache (it is exported).

// A new array of `cap` entries (0: the same capacity) holding the same entries
// in the order `order` gives (old indexes); the old array is freed.
void replace_array(const std::vector<uint64_t> &order, uint64_t cap = 0) {
    if (cap == 0) cap = g_dv.cache_cap;
    auto *fresh = static_cast<dv_cache_entry *>(std::calloc(cap, sizeof(dv_cache_entry)));
    ASSERT_NE(fresh, nullptr);
    for (size_t i = 0; i < order.size(); ++i) fresh[i] = g_dv.cache[order[i]];
    std::free(g_dv.cache);
    g_dv.cache = fresh;
    g_dv.cache_cap = cap;
}

void rekey_entry(uint64_t i, const char *key) {
    std::free(g_dv.cache[i].imdb_id);
    g_dv.cache[i].imdb_id = key ? dv_strdup(key) : nullptr;
}

// The entries from `count` on are released and zeroed, and the count lowered.
void drop_tail(uint64_t count) {
    for (uint64_t i = count; i < g_dv.cache_count; ++i) {
        dv_cache_entry &e = g_dv.cache[i];
        std::free(e.imdb_id);
        dv_free_basic(e.basic);
        std::free(e.basic);
        e = dv_cache_entry{};
    }
    g_dv.cache_count = count;
}

std::vector<uint64_t> indexes(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

struct LookupCase {
    const char *name;
    void (*run)(Lookups &l);
};

// Each scenario is checked after every step; the steps are checked in order,
// so a failure names the first step that went wrong.
TEST_F(Cache, EveryLookupFindsWhatAScanFinds) {
    const LookupCase cases[] = {
        {"a few stores and hits",
         [](Lookups &l) {
             l.put(0, 10).check("stored").put(0, 10).check("stored again: no new entries");
         }},
        {"growth past 32 and 64",
         [](Lookups &l) {
             l.put(0, 32).check("32 entries").put(32, 33).check("33 entries");
             l.put(33, 65).check("65 entries").put(65, 1100).check("1100 entries");
         }},
        {"invalidating the first, a middle and the last entry",
         [](Lookups &l) {
             l.put(0, 100).invalidate(0).check("first").invalidate(50).check("middle");
             l.invalidate(l.last()).check("last");
             l.invalidate(404).check("a key never stored");
             l.put(0, 1).check("the first stored again");
         }},
        {"invalidating down to a few entries, then growing again",
         [](Lookups &l) {
             l.put(0, 40);
             for (int n = 0; n < 35; ++n) l.invalidate(n);
             l.check("5 left").put(100, 200).check("grown again");
             for (int n = 199; n >= 100; --n) l.invalidate(n);
             l.check("the later ones gone, last first");
         }},
        {"clear and shutdown, then stores again",
         [](Lookups &l) {
             l.put(0, 70).clear().check("cleared").put(0, 50).check("stored after the clear");
             dvmovie_shutdown();
             l.adopt().check("after shutdown").put(20, 90).check("stored after shutdown");
         }},
        {"array replaced from outside, entries in another order",
         [](Lookups &l) {
             l.put(0, 50);
             std::vector<uint64_t> order = indexes(0, 50);
             std::reverse(order.begin(), order.end());
             replace_array(order);
             l.adopt().check("reversed");
             l.put(50, 60).invalidate(10).check("stored and invalidated after");
         }},
        {"array replaced from outside, one key twice",
         [](Lookups &l) {
             l.put(0, 50);
             replace_array(indexes(0, 50));
             rekey_entry(45, key_of(5).c_str());
             l.adopt().check("tt5 at 5 and 45").invalidate(5).check("the first tt5 invalidated");
             l.invalidate(5).check("the second too");
         }},
        {"count lowered from outside",
         [](Lookups &l) {
             l.put(0, 50);
             drop_tail(40);
             l.adopt().check("40 left").put(40, 50).check("stored again");
             drop_tail(20);
             l.adopt().check("20 left: the scan's size").put(50, 60).check("30 entries");
         }},
        {"count raised from outside",
         [](Lookups &l) {
             l.put(0, 40);
             g_dv.cache[40].imdb_id = dv_strdup("tt-outside");
             g_dv.cache_count = 41;
             l.adopt().seen("tt-outside").check("an entry appended");
             l.invalidate("tt-outside").check("and invalidated");
         }},
        // A key rewritten in place leaves the array and its count as they
        // were; the index notices when it next reaches that entry, which the
        // old key's lookup does. From then on every key agrees with the scan.
        {"keys rewritten from outside",
         [](Lookups &l) {
             l.put(0, 50);
             rekey_entry(20, "tt900");
             std::strcpy(g_dv.cache[30].imdb_id, "tt99");  // same length, same block
             rekey_entry(10, key_of(40).c_str());          // tt40 at 10 and at 40
             l.adopt().seen("tt900");
             for (int n : {20, 30, 10}) EXPECT_EQ(dv_cache_find(key_of(n).c_str()), nullptr) << n;
             l.check("rewritten").invalidate(40).check("the first tt40 invalidated");
             l.put(20, 21).check("tt20 stored again");
         }},
        {"a key taken away from outside",
         [](Lookups &l) {
             l.put(0, 50);
             rekey_entry(15, nullptr);
             l.adopt();
             EXPECT_EQ(dv_cache_find(key_of(15).c_str()), nullptr);
             l.check("no key at 15");
             l.invalidate(l.last());
             l.invalidate(16).check("invalidated around it").put(15, 16).check("tt15 stored again");
         }},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        dvt::reset_library();
        Lookups l;
        c.run(l);
        if (HasFatalFailure()) return;
    }
}

// The index's own allocation failing never changes what a store or a lookup
// does: the scan serves until the index can be made.
TEST_F(Cache, AnIndexThatCannotBeMadeLeavesTheScan) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // The stores that make the index (the 33rd entry) and grow it (the 65th).
    for (int crossing : {33, 65}) {
        const std::string key = key_of(crossing - 1);
        int unseen = 0;  // failures that left no trace in the cache
        dvt::alloc::each_failure([&](long k) {
            const std::string at = "entry " + std::to_string(crossing) + ", k=" + std::to_string(k);
            dvt::reset_library();
            Lookups l;
            l.put(0, crossing - 1);
            {
                dv_basic r = dvt::blank_basic();
                r.imdb_id = const_cast<char *>(key.c_str());
                dvt::alloc::Armed armed(k);
                dv_cache_put_basic(&r);
            }
            const bool failed = k != 0 && dvt::alloc::tripped();
            const dv_cache_entry *e = scanned(key.c_str());
            if (!e) {
                // Only the entry array or the key copy: nothing stored.
                EXPECT_TRUE(failed) << at;
                EXPECT_EQ(g_dv.cache_count, static_cast<uint64_t>(crossing - 1)) << at;
            } else if (failed && e->basic && e->basic->imdb_id && e->basic_time > 0) {
                ++unseen;
            }
            l.seen(key);
            l.adopt();
            l.check(at);
            l.put(crossing, crossing + 40);
            l.check(at + ", stored after");
            dvmovie_shutdown();
            EXPECT_EQ(dvt::alloc::live(), 0) << at;
        });
        EXPECT_EQ(unseen, 1) << "entry " << crossing << ": the index's allocation, and only it";
    }

    // A lookup that finds the index out of step rebuilds it; when that cannot
    // be allocated the lookup scans. (A larger array needs a larger table.)
    Lookups l;
    l.put(0, 50);
    replace_array(indexes(0, 50), 256);
    std::vector<std::string> keys;
    for (int n = 0; n < 50; ++n) keys.push_back(key_of(n));
    std::vector<const dv_cache_entry *> got(keys.size());
    {
        dvt::alloc::Armed armed(1);
        for (size_t i = 0; i < keys.size(); ++i) got[i] = dv_cache_find(keys[i].c_str());
    }
    EXPECT_TRUE(dvt::alloc::tripped());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], &g_dv.cache[i]) << keys[i];
    l.adopt();
    l.check("after the lookups");
}

// ---- the bound: entries, bytes, and the order of use -------------------------

// The limit lives beside g_dv, so the fixture puts it back itself.
class CacheBound : public Cache {
protected:
    void TearDown() override {
        dvmovie_cache_set_limit(0, 0);
        Cache::TearDown();
    }
};

// A basic record of one key and a title of `title` bytes, and what its entry
// holds: the key, the record, and the record's two texts.
struct Sized {
    std::string key, title;
    dv_basic r = dvt::blank_basic();
    Sized(std::string k, size_t n) : key(std::move(k)), title(n, 'x') {
        r.imdb_id = key.data();
        r.title = title.data();
    }
};
void put_sized(const std::string &key, size_t title) {
    Sized rec(key, title);
    dv_cache_put_basic(&rec.r);
}
uint64_t size_of(const std::string &key, size_t title) {
    return (key.size() + 1) * 2 + sizeof(dv_basic) + title + 1;
}

// The keys the cache holds, sorted, as "1 3 4" for tt1, tt3 and tt4.
std::string held() {
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < g_dv.cache_count; ++i) keys.push_back(g_dv.cache[i].imdb_id + 2);
    std::sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string out;
    for (const std::string &k : keys) out += (out.empty() ? "" : " ") + k;
    return out;
}

// Every key the index finds is where a scan finds it.
void expect_found_as_scanned(int up_to, const std::string &when) {
    for (int n = 0; n < up_to; ++n)
        EXPECT_EQ(dv_cache_find(key_of(n).c_str()), scanned(key_of(n).c_str())) << when << ": " << n;
}

constexpr size_t small_title = 8;
const uint64_t small = size_of("tt1", small_title);

struct BoundCase {
    const char *name;
    uint64_t max_entries, max_bytes;
    // p<n> stores tt<n> (L<n> a record half as large again, X<n> one larger
    // than the byte limit), g<n> hands a copy out, h<n> asks
    // dvmovie_cache_has, f<n> dv_cache_find, i<n> invalidates.
    const char *steps;
    const char *held;
};

TEST_F(CacheBound, TheLeastRecentlyUsedEntriesGo) {
    const BoundCase cases[] = {
        {"entries: the least recently stored goes", 3, 0, "p1 p2 p3 p4", "2 3 4"},
        {"entries: a hit makes it the most recent", 3, 0, "p1 p2 p3 g1 p4", "1 3 4"},
        {"entries: has and find do not", 3, 0, "p1 p2 p3 h1 f1 p4", "2 3 4"},
        {"entries: a store again does", 3, 0, "p1 p2 p3 p1 p4", "1 3 4"},
        {"entries: a miss touches nothing", 3, 0, "p1 p2 p3 g9 p4", "2 3 4"},
        {"entries: an invalidation makes room", 3, 0, "p1 p2 p3 i2 p4", "1 3 4"},
        {"entries: one", 1, 0, "p1 p2 g1 p3", "3"},
        {"bytes: three of a size fit", 0, 3 * small, "p1 p2 p3 p4", "2 3 4"},
        {"bytes: a hit", 0, 3 * small, "p1 p2 p3 g1 p4 p5", "1 4 5"},
        {"bytes: a larger record pushes two out", 0, 3 * small, "p1 p2 p3 L4", "3 4"},
        {"bytes: one larger than the limit goes alone", 0, 3 * small, "p1 p2 X3", "1 2"},
        {"bytes: and so does an entry that grew past it", 0, 3 * small, "p1 p2 X1", "2"},
        {"both: the tighter decides", 2, 3 * small, "p1 p2 p3", "2 3"},
        {"both: bytes before entries", 3, 3 * small, "p1 p2 p3 L4", "3 4"},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        dvt::reset_library();
        dvmovie_cache_set_limit(c.max_entries, c.max_bytes);
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            const std::string key = "tt" + step.substr(1);
            switch (step[0]) {
            case 'p': put_sized(key, small_title); break;
            case 'L': put_sized(key, small_title + small / 2); break;
            case 'X': put_sized(key, 3 * small); break;
            case 'g': gets_basic(key.c_str()); break;
            case 'h': dvmovie_cache_has(key.c_str(), nullptr, nullptr); break;
            case 'f': dv_cache_find(key.c_str()); break;
            case 'i': dvmovie_cache_invalidate(key.c_str()); break;
            }
            expect_consistent(step.c_str());
        }
        EXPECT_EQ(held(), c.held);
    }
}

// Random steps against a model of the order of use, with records of many
// sizes and both bounds, past the size where the key index takes over: the
// entries kept are the model's, and every lookup finds what a scan finds.
TEST_F(CacheBound, EveryStepKeepsTheModelsEntriesAndTheIndexRight) {
    struct Limit {
        uint64_t entries, bytes;
    };
    const Limit limits[] = {{40, 0}, {0, 60 * small}, {50, 45 * small}, {200, 0}};
    std::mt19937 rng(20261202);
    for (const Limit &limit : limits) {
        const std::string at = "limit " + std::to_string(limit.entries) + " entries, " +
                               std::to_string(limit.bytes) + " bytes";
        SCOPED_TRACE(at);
        dvt::reset_library();
        dvmovie_cache_set_limit(limit.entries, limit.bytes);
        std::list<std::string> order;  // most recent first
        std::vector<std::pair<std::string, uint64_t>> sizes;
        auto size_in_model = [&](const std::string &k) -> uint64_t & {
            for (auto &s : sizes)
                if (s.first == k) return s.second;
            sizes.emplace_back(k, 0);
            return sizes.back().second;
        };
        auto total = [&] {
            uint64_t n = 0;
            for (const std::string &k : order) n += size_in_model(k);
            return n;
        };
        auto over = [&] {
            return (limit.entries && order.size() > limit.entries) ||
                   (limit.bytes && total() > limit.bytes);
        };
        for (int step = 0; step < 3000; ++step) {
            const std::string key = key_of(static_cast<int>(rng() % 150));
            const unsigned what = rng() % 10;
            auto in_model = std::find(order.begin(), order.end(), key);
            if (what < 5) {
                const size_t title = rng() % (3 * small_title);
                put_sized(key, title);
                if (in_model != order.end()) order.erase(in_model);
                order.push_front(key);
                size_in_model(key) = size_of(key, title);
                if (limit.bytes && size_in_model(key) > limit.bytes)
                    order.pop_front();
                while (over()) order.pop_back();
            } else if (what < 8) {
                EXPECT_EQ(gets_basic(key.c_str()), in_model != order.end() ? 1 : 0) << key;
                if (in_model != order.end()) order.splice(order.begin(), order, in_model);
            } else if (what < 9) {
                dvmovie_cache_invalidate(key.c_str());
                if (in_model != order.end()) order.erase(in_model);
            } else {
                EXPECT_EQ(dvmovie_cache_has(key.c_str(), nullptr, nullptr),
                          in_model != order.end() ? 1 : 0);
            }
            ASSERT_EQ(g_dv.cache_count, order.size()) << "step " << step;
            if (step % 100 == 0) {
                for (const std::string &k : order)
                    ASSERT_NE(dv_cache_find(k.c_str()), nullptr) << "step " << step << ": " << k;
                expect_found_as_scanned(150, "step " + std::to_string(step));
                expect_consistent(at.c_str());
            }
        }
        for (const std::string &k : order) EXPECT_NE(dv_cache_find(k.c_str()), nullptr) << k;
        expect_found_as_scanned(150, "the end");
    }
}

// A limit set below what the cache holds applies at once: the entries too
// large on their own first, then the least recent, the entries stored
// without a limit counting as used in the array's order. With no memory for
// the order of use, the same entries go.
TEST_F(CacheBound, ALimitBelowTheCurrentSizeAppliesAtOnce) {
    const uint64_t unit = size_of("tt10", small_title);  // every key has two digits
    struct Case {
        const char *name;
        uint64_t max_entries, max_bytes;
        bool large_55;  // tt55's record is larger than the byte limit
        const char *held;
    };
    const Case cases[] = {
        {"ten entries", 10, 0, false, "50 51 52 53 54 55 56 57 58 59"},
        {"ten records' bytes", 0, 10 * unit, false, "50 51 52 53 54 55 56 57 58 59"},
        {"one too large, then ten records' bytes", 0, 10 * unit, true,
         "49 50 51 52 53 54 56 57 58 59"},
        {"more than there is", 100, 100 * unit, false, ""},
    };
    for (bool without_order : {false, true}) {
        if (without_order && !dvt::alloc::available()) continue;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (without_order ? ", no memory for the order" : ""));
            dvt::reset_library();
            dvmovie_cache_set_limit(0, 0);
            for (int n = 10; n < 60; ++n)
                put_sized(key_of(n), n == 55 && c.large_55 ? 11 * unit : small_title);
            gets_basic("tt10");  // no limit yet: not a use that counts
            {
                dvt::alloc::Armed armed(without_order ? 1 : 0);
                dvmovie_cache_set_limit(c.max_entries, c.max_bytes);
            }
            EXPECT_EQ(dvt::alloc::tripped(), without_order);
            std::string want = c.held;
            if (want.empty())
                for (int n = 10; n < 60; ++n) want += (n > 10 ? " " : "") + std::to_string(n);
            EXPECT_EQ(held(), want);
            expect_consistent(c.name);
            expect_found_as_scanned(60, c.name);
            // The order of use is there from the next store on.
            put_sized("tt100", small_title);
            EXPECT_EQ(dvmovie_cache_has("tt100", nullptr, nullptr), 1);
            if (c.max_entries == 10) {
                EXPECT_EQ(g_dv.cache_count, 10u);
            }
        }
    }
}

TEST_F(CacheBound, NoLimitAgainKeepsEverything) {
    dvmovie_cache_set_limit(2, 0);
    for (int n = 1; n <= 3; ++n) put_sized(key_of(n), small_title);
    EXPECT_EQ(held(), "2 3");
    dvmovie_cache_set_limit(0, 0);
    for (int n = 4; n <= 40; ++n) put_sized(key_of(n), small_title);
    EXPECT_EQ(g_dv.cache_count, 39u);
    // The limit stays through clear and shutdown.
    dvmovie_cache_set_limit(3, 0);
    EXPECT_EQ(held(), "38 39 40");
    dvmovie_shutdown();
    for (int n = 1; n <= 5; ++n) put_sized(key_of(n), small_title);
    EXPECT_EQ(held(), "3 4 5");
}

// The bytes counted for an entry are those its store asked of the allocator:
// a limit of exactly that keeps it, one byte less removes it.
TEST_F(CacheBound, AnEntrysBytesAreWhatItsStoreAllocated) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dv_basic b = store.basic(1);
    dv_detail d = store.detail(1);
    d.imdb_id = b.imdb_id;
    auto measure = [&] {
        dvt::reset_library();
        put_sized("tt-first", 1);  // the entry array is there before
        dvt::alloc::Armed armed(0);
        dv_cache_put_basic(&b);
        dv_cache_put_detail(&d);
        return static_cast<uint64_t>(dvt::alloc::live_asked_bytes());
    };
    const uint64_t bytes = measure();
    dvt::alloc::forget();
    dvmovie_shutdown();
    ASSERT_GT(bytes, 2 * sizeof(dv_detail));
    for (uint64_t limit : {bytes, bytes - 1}) {
        dvt::reset_library();
        dvmovie_cache_set_limit(0, limit);
        dv_cache_put_basic(&b);
        dv_cache_put_detail(&d);
        EXPECT_EQ(dvmovie_cache_has("tt1001", nullptr, nullptr), limit == bytes ? 1 : 0) << limit;
        // The same limit set after the stores counts the same.
        dvmovie_cache_set_limit(0, 0);
        dv_cache_put_basic(&b);
        dv_cache_put_detail(&d);
        dvmovie_cache_set_limit(0, limit);
        EXPECT_EQ(dvmovie_cache_has("tt1001", nullptr, nullptr), limit == bytes ? 1 : 0) << limit;
    }
}

TEST_F(CacheBound, AHitThroughAFetchCountsAsAUse) {
    dvt::TestBackend backend;
    backend.script = [](const std::string &url, const std::string &) {
        const std::string id = url.substr(url.rfind("tt"), 3);
        return dvt::Answer::ok("{\"imDbId\":\"" + id + "\",\"title\":\"t\"}");
    };
    backend.install();
    dvmovie_cache_set_limit(2, 0);
    for (const char *id : {"tt1", "tt2", "tt1", "tt3"}) ASSERT_EQ(dvmovie_get_basic(id, nullptr), DVMOVIE_OK) << id;
    EXPECT_EQ(backend.requests.size(), 3u) << "tt1 the second time from the cache";
    EXPECT_EQ(held(), "1 3");
}

// Running out of memory while storing under a limit: the entry is stored and
// the least recent one made room, or the store kept nothing new; the bound
// holds either way and nothing is left behind.
TEST_F(CacheBound, OutOfMemoryWhileStoringUnderALimit) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    for (bool existing : {false, true})
      for (bool moved : {false, true}) {
        int stored = 0, refused = 0;
        dvt::alloc::each_failure([&](long k) {
            const std::string at = std::string(existing ? "replacing" : "new") +
                                   (moved ? ", array moved" : "") + " k=" + std::to_string(k);
            dvt::reset_library();
            dvmovie_cache_set_limit(3, 0);
            for (int n = 1; n <= 3; ++n) put_sized(key_of(n), small_title);
            // A larger array put in place from outside: the store makes the
            // order of use again, for the larger array.
            if (moved) replace_array(indexes(0, 3), 64);
            Sized rec(existing ? key_of(1) : key_of(4), 2 * small_title);
            {
                dvt::alloc::Armed armed(k);
                dv_cache_put_basic(&rec.r);
            }
            expect_consistent(at.c_str());
            expect_found_as_scanned(5, at);
            const dv_cache_entry *e = dv_cache_find(existing ? "tt1" : "tt4");
            if (e && e->basic && e->basic->title && std::strlen(e->basic->title) == 2 * small_title) {
                ++stored;
                EXPECT_EQ(held(), existing ? "1 2 3" : "2 3 4") << at;
            } else {
                ++refused;
                EXPECT_TRUE(dvt::alloc::tripped()) << at;
                EXPECT_EQ(g_dv.cache_count, 3u) << at;
            }
            dvmovie_shutdown();
            EXPECT_EQ(dvt::alloc::live(), 0) << at;
        });
        EXPECT_GT(stored, 0);
        EXPECT_GT(refused, 0);
    }
}

}  // namespace
