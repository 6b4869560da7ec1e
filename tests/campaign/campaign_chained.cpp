// Chained fetches under every failing allocation: the copies of the
// arguments each fetch takes before it empties the lists.
#include "campaign.h"

namespace dvc {
namespace {

// Chained fetches: each fetch given texts that the lists of the previous one
// hold (ids, related ids, translation texts), which its prologue releases. A
// request that goes out under any failure asks for exactly those texts.
TEST_F(Campaign, ChainedFetches) {
    // Selects which reference reader builds the expected records and which list is read back after
    // the call.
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
    // The upper bound is exclusive, so each of these bodies holds two elements, numbers 1 and 2.
    const std::string two_basics = json_array(1, 3, basic_json);
    const std::string two_details = json_array(1, 3, detail_json);
    const std::string two_sets = json_array(1, 3, trans_json);
    const Chain chains[] = {
        {"chained detail fetch, basic id", [&](TestBackend &b) {
             // Index 1 of the basics list is tt2 with the genre Drama2. The call passes both
             // pointers on, so its URL must end up with imdbId=tt2 and language=Drama2.
             b.then(Answer::ok(two_basics));
             const char *ids[] = {"tt1", "tt2"};
             ASSERT_EQ(dvmovie_get_basics(ids, 2), 0);
             // Only the cache is emptied. The basics list must survive, because the call still
             // reads its id and genre from there.
             dvmovie_cache_clear();
         },
         [] { return dvmovie_get_detail(dvmovie_basic_imdb_id(1), dvmovie_basic_genre(1, 0), 0); },
         detail, detail_json(2), "GetMovieDetail?imdbId=tt2&language=Drama2", nullptr},
        {"chained basic fetch, cache hit, detail id", [&](TestBackend &b) {
             // Queued answers are used in order, so the basics body has to come before the details
             // body.
             b.then(Answer::ok(two_basics));
             b.then(Answer::ok(two_details));
             const char *ids[] = {"tt1", "tt2"};
             ASSERT_EQ(dvmovie_get_basics(ids, 2), 0);
             // This fetch replaces the basics list with the details list, while the cache keeps
             // the basic copy of tt1 that the chained call is meant to hit.
             ASSERT_EQ(dvmovie_get_details(ids, 2, nullptr, 0), 0);
         },
         [] { return dvmovie_get_basic(dvmovie_detail_imdb_id(0), dvmovie_detail_title(1)); },
         basic, basic_json(1), "GetMovieBasic?imdbId=tt1&language=T2", nullptr},
        {"chained dvmovie_get_basics, related ids", [&](TestBackend &b) {
             // Detail 1 supplies the related ids tt91 and tt8 for the request. The answer still
             // holds tt1 and tt2: the resulting list is compared with what was answered, not with
             // what was asked.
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
             // The ids go in reverse order with a null between them. The null is dropped without
             // leaving an empty place, which gives the body "tt2,tt1".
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
            // An ASSERT inside fill only leaves fill itself, so a failed setup has to be noticed
            // here before the call reads lists that may be empty.
            if (::testing::Test::HasFatalFailure()) return;
            // Drops the requests made by fill, so that the loop below judges only those of the
            // chained call.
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
            // There may be nothing to check: a cache hit or an early failure sends no request. Any
            // request that did go out must carry the texts intact, even though the lists they came
            // from are emptied by the fetch.
            for (const dvt::Request &r : be.requests) {
                EXPECT_NE(r.url.find(c.url), std::string::npos) << at << ": " << r.url;
                if (c.body) {
                    EXPECT_EQ(r.body.value_or("<none>"), c.body) << at;
                }
            }
            if (complete) {
                EXPECT_EQ(rc, 0) << at;
            } else {
                // A bad answer is accepted only for the GET chains, which are the ones without an
                // expected body.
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
            // Adding up all three counts shows that the two lists not fetched are empty, including
            // the one that supplied the arguments.
            EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count() + dvmovie_trans_count(),
                      static_cast<int32_t>(got.size()))
                << "one list only, " << at;
            finish_run(at);
        });
    }
}

}  // namespace
}  // namespace dvc
