// Single-title fetches (a miss, a hit, a hit whose copy fails) and the
// title-kind query, under every failing allocation.
#include "campaign.h"

namespace dvc {
namespace {

// One title, by GET: a miss asks the service, a hit answers from the cache
// (and asks the service after all when the cached copy cannot be copied).
template <bool Detail>
void single_fetch(TestBackend &be, bool hit, const std::function<void()> &restart) {
    // The same body serves as the answer and as the source of the reference, so the fetched record
    // must match it field by field.
    const std::string body = Detail ? detail_json(1) : basic_json(1);
    const std::vector<Tokens> ref = Detail ? reference_details(body) : reference_basics(body);
    const char *name = Detail ? (hit ? "detail fetch, cache hit" : "detail fetch, cache miss")
                              : (hit ? "basic fetch, cache hit" : "basic fetch, cache miss");
    // The question mark in the pattern keeps the single-title request apart from the plural batch
    // one. The answer is registered once and serves every run.
    be.on(Detail ? "GetMovieDetail?" : "GetMovieBasic?", Answer::ok(body));
    auto fetch = [] {
        return Detail ? dvmovie_get_detail("tt1", "de", 0) : dvmovie_get_basic("tt1", "de");
    };
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        if (hit) {
            // An unarmed first fetch puts the title in the cache, so that the armed one finds it
            // there.
            ASSERT_EQ(fetch(), 0) << at;
        }
        // Taken after the warming fetch, so for a hit the snapshot already contains the cached
        // title.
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
            // Success is possible even though an allocation failed, for example when a cached copy
            // could not be made and the service answered instead.
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
            if (rc == DVMOVIE_ENOMEM) {
                EXPECT_STREQ(dvmovie_last_error(), "") << at;
            }
        }
        expect_list(Detail ? details_now() : basics_now(), ref, complete, rc, at);
        EXPECT_EQ(Detail ? dvmovie_detail_count() : dvmovie_basic_count(), rc == 0 ? 1 : 0) << at;
        // With the count of the fetched kind checked above, this total shows that the other two
        // lists are empty.
        EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count() + dvmovie_trans_count(),
                  rc == 0 ? 1 : 0)
            << at;
        // Compared only after a failure, since a successful miss may add the title to the cache.
        if (rc != DVMOVIE_OK) {
            EXPECT_EQ(cache_state(), cache_before) << "the cache changed, " << at;
        }
        expect_cache_copies(Detail ? std::vector<Tokens>{} : ref,
                            Detail ? ref : std::vector<Tokens>{}, complete, at);
        finish_run(at);
    });
}

// single_fetch is a free function, so the fixture hands over its backend and wraps its restart in
// a lambda.
TEST_F(Campaign, BasicFetchMiss) { single_fetch<false>(be, false, [this] { restart(); }); }
TEST_F(Campaign, BasicFetchHit) { single_fetch<false>(be, true, [this] { restart(); }); }
TEST_F(Campaign, DetailFetchMiss) { single_fetch<true>(be, false, [this] { restart(); }); }
TEST_F(Campaign, DetailFetchHit) { single_fetch<true>(be, true, [this] { restart(); }); }

TEST_F(Campaign, TitleKindQuery) {
    // The blank and the newline before the word check that leading white space is skipped.
    be.on("IsMovie", Answer::ok(" \ntrue"));
    const char *name = "title-kind query";
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        // Starts at -1, which is neither outcome, so the check below proves that the query writes
        // its result on failure too: 1 for the answer true, 0 when it fails.
        int32_t answer = -1, rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_is_movie("tt1", &answer);
        }
        if (!dvt::alloc::tripped()) {
            EXPECT_EQ(rc, 0) << at;
        } else {
            // Stricter than the title fetches: no failed allocation may be absorbed here, so each
            // one has to surface as DVMOVIE_ENOMEM.
            EXPECT_EQ(rc, DVMOVIE_ENOMEM) << at;
            EXPECT_STREQ(dvmovie_last_error(), "") << at;
        }
        EXPECT_EQ(answer, rc == 0 ? 1 : 0) << at;
        finish_run(at);
    });
}

}  // namespace
}  // namespace dvc
