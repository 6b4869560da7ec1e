// Both JSON exports under every failing allocation.
#include "campaign.h"

namespace dvc {
namespace {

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
        // Filled by the first run that gets that far and shared by the later ones, so it has to
        // live outside the lambda.
        std::vector<std::string> want;
        sweep(name, [&](long k) {
            const std::string at = where(name, k);
            restart();
            be.then(Answer::ok(body));
            // One id is enough: the six records come from the answer, whatever number of ids was
            // asked for.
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
            // A plain array, so that collecting the results allocates nothing inside the armed
            // window. Comparing them builds strings and therefore waits until the window has
            // closed.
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
                // The caller owns each text. Freeing the null of a failed export does nothing.
                std::free(got[i]);
            }
            EXPECT_EQ(dvt::alloc::live(), 0) << "the exports left blocks, " << at;
            finish_run(at);
        });
    }
}

}  // namespace
}  // namespace dvc
