// The cache operations under every failing allocation.
#include "campaign.h"

namespace dvc {
namespace {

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

}  // namespace
}  // namespace dvc
