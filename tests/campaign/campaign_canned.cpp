// The canned backend under every failing allocation: its detail-batch
// assembly, and fetches through it.
#include "campaign.h"
#include "temp_dir.h"

namespace dvc {
namespace {

// The canned backend's detail batch, called through its table: "[", the files
// of the ids that have one, joined with ",", "]". A file that cannot be read
// for want of memory is skipped like a missing one; any other failure gives
// -1 with no body, no error text and status 0.
class CannedCampaign : public Campaign {
protected:
    void SetUp() override {
        Campaign::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(dir.path().empty());
        files = {"{\"imDbId\":\"tt1\",\"title\":\"one\"}",
                 // Larger than the first 4096-byte buffer: the assembly grows.
                 "{\"imDbId\":\"tt2\",\"title\":\"two\",\"plot\":\"" + std::string(6000, 'p') + "\"}",
                 "{\"imDbId\":\"tt3\",\"title\":\"three, truncated\"}",
                 "{\"imDbId\":\"tt5\",\"title\":\"five\",\"plot\":\"" + std::string(3000, 'q') + "\"}"};
        dir.write("detail-tt1.json", files[0]);
        dir.write("detail-tt2.json", files[1]);
        dir.write("sample-GetMovieDetail-tt3-TRUNCATED.json", files[2]);
        dir.write("sample-GetMovieDetail-tt4.json", "{}");  // not a batch candidate
        dir.write("detail-tt5.json", files[3]);
        io = dravik_io_fake(dir.path().c_str());
    }
    dvt::TempDir dir{"dvmovie-campaign"};
    std::vector<std::string> files;
    dravik_io io{};
};

TEST_F(CannedCampaign, DetailBatchAssembly) {
    const char *name = "canned detail-batch assembly";
    const std::string url = "https://h/api/AAA/GetMovieDetails?read=true&getKeys=false";
    const std::string full = "[" + files[0] + "," + files[1] + "," + files[2] + "," + files[3] + "]";
    std::set<std::string> one_skipped;
    for (size_t skip = 0; skip < files.size(); ++skip) {
        std::string o = "[";
        for (size_t i = 0; i < files.size(); ++i)
            if (i != skip) o += (o.size() > 1 ? "," : "") + files[i];
        one_skipped.insert(o + "]");
    }
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        char *body = nullptr, *err = nullptr;
        int64_t status = -1;
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = io.post(io.ctx, url.c_str(), " tt1, tt2,,tt3,tt4,tt5, ", "text/plain", &body,
                         &status, &err);
        }
        const bool complete = !dvt::alloc::tripped();
        if (rc == 0) {
            EXPECT_EQ(status, 200) << at;
            ASSERT_NE(body, nullptr) << at;
            std::string got(body);
            EXPECT_TRUE(got == full || (!complete && one_skipped.count(got)))
                << at << ": " << got.size() << " bytes";
        } else {
            EXPECT_FALSE(complete) << at;
            EXPECT_EQ(rc, -1) << at;
            EXPECT_EQ(body, nullptr) << at;
            EXPECT_EQ(err, nullptr) << at;
            EXPECT_EQ(status, 0) << at;
        }
        if (body) io.free(io.ctx, body);
        if (err) io.free(io.ctx, err);
        EXPECT_EQ(dvt::alloc::live(), 0) << at;
        dvmovie_shutdown();
    });
}

// The same batch through dvmovie_get_details, and one title through
// dvmovie_get_detail: a canned request that runs out of memory is the
// backend's failure, reported as a transport failure.
TEST_F(CannedCampaign, FetchesThroughTheCannedBackend) {
    const std::vector<Tokens> ref =
        reference_details("[" + files[0] + "," + files[1] + "," + files[2] + "," + files[3] + "]");
    const char *ids[] = {"tt1", "tt2", "tt3", "tt4", "tt5"};
    for (bool batch : {true, false}) {
        const char *name = batch ? "canned dvmovie_get_details" : "canned dvmovie_get_detail";
        const std::vector<Tokens> want = batch ? ref : std::vector<Tokens>{ref[1]};
        sweep(name, [&](long k) {
            const std::string at = where(name, k);
            dvmovie_shutdown();
            dvmovie_set_io(&io);
            dvmovie_set_batch_ceiling(3);
            int32_t rc;
            {
                dvt::alloc::Armed armed(k);
                rc = batch ? dvmovie_get_details(ids, 5, nullptr, 0)
                           : dvmovie_get_detail("tt2", nullptr, 0);
            }
            const bool complete = !dvt::alloc::tripped();
            const std::string err = dvmovie_last_error();
            if (complete) {
                EXPECT_EQ(rc, 0) << at;
            } else if (rc == DVMOVIE_ETRANSPORT) {
                EXPECT_TRUE(err == "transport: unknown" || err == "transport: fake: detail not found")
                    << at << ": " << err;
            } else if (rc == DVMOVIE_EBADANSWER) {
                EXPECT_FALSE(batch) << at;
                EXPECT_EQ(err, "detail object parse failed") << at;
            } else {
                EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
                EXPECT_EQ(err, "") << at;
            }
            // The canned backend may skip a file it could not read: that is a
            // dropped record, as is an element whose reading failed.
            expect_list(details_now(), want, complete, rc == DVMOVIE_OK ? 0 : DVMOVIE_ENOMEM, at);
            if (!batch && rc != DVMOVIE_OK) {
                EXPECT_EQ(dvmovie_detail_count(), 0) << at;
            }
            expect_cache_copies({}, ref, complete, at);
            finish_run(at);
        });
    }
}

}  // namespace
}  // namespace dvc
