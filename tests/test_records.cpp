// Record release and deep copy.
#include "alloc_inject.h"
#include "parse_util.h"
#include "test_backend.h"

#include <cstdlib>
#include <initializer_list>

namespace {

using dvt::Records;

// Checks who owns the heap memory behind a record once it has been released or copied. The helpers
// build sources by hand or from a JSON fixture, with null, empty and uncounted entries mixed in,
// and put texts and list blocks on the heap because the release functions free them. The tests
// pass these sources to the dv_free_* and dv_copy_* functions and compare the outcome through
// expect_reset and expect_record. The last two tests repeat a copy while its allocations are made
// to fail. A test that builds a record also has to release it, source and copy alike, or it leaks.
char *t(const char *s) { return dv_strdup(s); }

// A list of texts on the heap; nullptr entries stay none.
char **texts(std::initializer_list<const char *> values) {
    // At least one slot is requested, since calloc may return null for a size of 0 and an empty
    // list should still be a real block.
    auto **list = static_cast<char **>(std::calloc(values.size() ? values.size() : 1, sizeof(char *)));
    size_t i = 0;
    for (const char *v : values) list[i++] = v ? t(v) : nullptr;
    return list;
}

// A zeroed block for n entries, so their pointers start as null. The matching count field is not
// touched: the caller sets it, or leaves it at 0 to get a block without live entries.
template <class T>
T *entries(size_t n) {
    return static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
}

// A basic record that mixes the cases a copy has to tell apart: filled texts, empty ones, a null
// entry in the middle of a list and a rating without a source. Each count has to match its block,
// because release and copy go by the count.
dv_basic full_basic() {
    dv_basic r{};
    r.imdb_id = t("tt1");
    r.title = t("Title");
    r.tagline = t("");
    r.plot = t("Plot");
    r.poster_url = t("p");
    r.picture_url = t("");
    r.id = 7;
    r.year = 1999;
    r.duration = 0;
    r.is_tv = 1;
    r.directors = texts({"A", nullptr, ""});
    r.directors_count = 3;
    r.genres = texts({"Drama"});
    r.genres_count = 1;
    r.ratings = entries<dv_rating>(2);
    r.ratings[0] = {t("imDb"), 7.5};
    r.ratings[1] = {nullptr, -1.0};
    r.ratings_count = 2;
    return r;
}

// A detail record whose every list is a block without a live entry.
dv_detail detail_with_empty_blocks() {
    // The counts stay 0 from the initialisation while the five pointers are set, so code that
    // looks only at the count would miss the blocks.
    dv_detail d{};
    d.cast = entries<dv_cast>(1);
    d.pictures = entries<dv_picture>(1);
    d.providers = entries<dv_provider>(1);
    d.videos = entries<dv_video>(1);
    d.related = entries<char *>(1);
    return d;
}

dv_detail full_detail() {
    Records<dv_detail> parsed;
    EXPECT_EQ(dvt::parse(parsed, dvt::fixture("detail_full.json")), 0);
    // This copies the struct but not what it points to, so for a moment two records hold the same
    // pointers. Clearing the array's slot leaves r as the only owner; otherwise the same memory
    // could be released twice.
    dv_detail r = parsed[0];
    parsed[0] = dv_detail{};  // the fields move out of the reader's array
    return r;
}

class RecordsTest : public dvt::LibraryTest {};

TEST_F(RecordsTest, ReleaseAcceptsNoneAndIsIdempotent) {
    dv_free_basic(nullptr);
    dv_free_detail(nullptr);
    dv_free_trans(nullptr);

    dv_basic b = full_basic();
    dv_free_basic(&b);
    dvt::expect_reset(b);
    // The second release runs on what the first one left behind. It can only work if the first set
    // the pointers to null and the counts to 0.
    dv_free_basic(&b);
    dvt::expect_reset(b);

    dv_detail d = full_detail();
    // Without this the test could pass on a fixture whose cast list is empty and prove nothing
    // about releasing entries.
    ASSERT_GT(d.cast_count, 0u);
    dv_free_detail(&d);
    dvt::expect_reset(d);
    EXPECT_TRUE(dvt::is_reset_nan(d.imdb_rating));
    dv_free_detail(&d);
    dvt::expect_reset(d);

    dv_trans tr{};
    tr.imdb_id = t("tt1");
    // Only item 0 gets texts. Item 1 is counted but holds null pointers, so release also has to
    // cope with a live entry that has nothing to free.
    tr.items = entries<dv_trans_item>(2);
    tr.items[0].title = t("x");
    tr.items[0].region = t("US");
    tr.items_count = 2;
    dv_free_trans(&tr);
    dvt::expect_reset(tr);
    dv_free_trans(&tr);
    dvt::expect_reset(tr);
}

// Blocks with a count of 0 are freed all the same (LeakSanitizer watches);
// slots behind the count are never read.
TEST_F(RecordsTest, ReleaseFreesEmptyBlocksAndReadsOnlyCountedSlots) {
    dv_basic b{};
    b.directors = texts({"only counted", "never read"});
    // The second text lies behind the count of 1 set below, so release will not free it. It has to
    // go here, before its pointer is overwritten.
    free(b.directors[1]);
    b.directors[1] = reinterpret_cast<char *>(0x1);  // would crash if it were freed
    b.directors_count = 1;
    // Four slots with a count of 0: the block itself has to be freed although no entry in it is
    // read.
    b.genres = entries<char *>(4);
    b.ratings = entries<dv_rating>(1);
    dv_free_basic(&b);
    dvt::expect_reset(b);

    dv_detail d = detail_with_empty_blocks();
    dv_free_detail(&d);
    dvt::expect_reset(d);

    dv_trans tr{};
    tr.items = entries<dv_trans_item>(1);
    dv_free_trans(&tr);
    dvt::expect_reset(tr);
}

TEST_F(RecordsTest, CopyFromNoneGivesResetState) {
    dv_basic b{};
    // A null source counts as success: the result is 0, and the destination ends in the same state
    // that release leaves behind.
    EXPECT_EQ(dv_copy_basic(&b, nullptr), 0);
    dvt::expect_reset(b);
    dv_detail d{};
    EXPECT_EQ(dv_copy_detail(&d, nullptr, DV_DETAIL_ALL), 0);
    dvt::expect_reset(d);
}

TEST_F(RecordsTest, BasicCopyIsDeep) {
    dv_basic src = full_basic();
    dv_basic dst{};
    ASSERT_EQ(dv_copy_basic(&dst, &src), 0);
    // The comparison runs while both records are alive, since it needs the source's values and
    // pointers as well as the copy's.
    dvt::expect_record(dst, src, dvt::deep_copy);
    // A none entry stays none at its index, an empty text stays empty.
    EXPECT_EQ(dst.directors[1], nullptr);
    EXPECT_STREQ(dst.directors[2], "");
    EXPECT_EQ(dst.ratings[1].source, nullptr);
    // The source goes first on purpose. If the copy shared the title pointer, the next check would
    // read freed memory.
    dv_free_basic(&src);
    EXPECT_STREQ(dst.title, "Title") << "the copy outlives its source";
    dv_free_basic(&dst);
}

TEST_F(RecordsTest, DetailCopyIsDeep) {
    dv_detail src = full_detail();
    dv_detail dst{};
    ASSERT_EQ(dv_copy_detail(&dst, &src, DV_DETAIL_ALL), 0);
    dvt::expect_record(dst, src, dvt::deep_copy);
    // Both records are released, so a pointer shared between them would be freed twice.
    dv_free_detail(&src);
    dv_free_detail(&dst);
}

TEST_F(RecordsTest, DetailCopyTakesTheMaskLiterally) {
    dv_detail src = full_detail();
    // The cases below tell a copied list from a skipped one by its count and pointer, which works
    // only if the source has entries in each list.
    ASSERT_TRUE(src.cast_count && src.related_count && src.picture_count &&
                src.provider_count && src.video_count);
    // Each row pairs a mask with the lists expected in the copy. There is no column for related,
    // because it follows the cast bit. For example, DV_DETAIL_CAST | DV_DETAIL_VIDEOS gives cast,
    // related and videos, while pictures and providers stay null with a count of 0.
    const struct {
        uint32_t mask;
        bool cast, pictures, providers, videos;
    } cases[] = {
        {0, false, false, false, false},
        {0x10, false, false, false, false},  // bits outside the sections select nothing
        {DV_DETAIL_CAST, true, false, false, false},
        {DV_DETAIL_PICTURES, false, true, false, false},
        {DV_DETAIL_PROVIDERS, false, false, true, false},
        {DV_DETAIL_VIDEOS, false, false, false, true},
        {DV_DETAIL_CAST | DV_DETAIL_VIDEOS, true, false, false, true},
        {DV_DETAIL_ALL, true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        dv_detail dst{};
        ASSERT_EQ(dv_copy_detail(&dst, &src, c.mask), 0);
        EXPECT_STREQ(dst.title, src.title) << "fields outside the sections are always copied";
        EXPECT_EQ(dst.runtime, src.runtime);
        // A NaN never equals itself, so this line also relies on the fixture carrying a real
        // rating.
        EXPECT_EQ(dst.imdb_rating, src.imdb_rating);
        EXPECT_EQ(dst.cast_count, c.cast ? src.cast_count : 0u);
        EXPECT_EQ(dst.related_count, c.cast ? src.related_count : 0u);
        EXPECT_EQ(dst.related != nullptr, c.cast);
        EXPECT_EQ(dst.picture_count, c.pictures ? src.picture_count : 0u);
        EXPECT_EQ(dst.pictures != nullptr, c.pictures);
        EXPECT_EQ(dst.provider_count, c.providers ? src.provider_count : 0u);
        EXPECT_EQ(dst.providers != nullptr, c.providers);
        EXPECT_EQ(dst.video_count, c.videos ? src.video_count : 0u);
        EXPECT_EQ(dst.videos != nullptr, c.videos);
        // Each case starts from a fresh destination, so a list copied for one mask cannot be
        // mistaken for the result of the next.
        dv_free_detail(&dst);
    }
    dv_free_detail(&src);
}

// The cast bit selects two lists, and each has to be copied on its own terms: an empty cast must
// not stop the related ids.
TEST_F(RecordsTest, RelatedIdsAreCopiedWithoutCast) {
    dv_detail src{};
    src.related = texts({"tt2", "tt3"});
    src.related_count = 2;
    dv_detail dst{};
    ASSERT_EQ(dv_copy_detail(&dst, &src, DV_DETAIL_CAST), 0);
    EXPECT_EQ(dst.cast, nullptr);
    ASSERT_EQ(dst.related_count, 2u);
    EXPECT_STREQ(dst.related[1], "tt3");
    dv_free_detail(&dst);
    dv_free_detail(&src);
}

TEST_F(RecordsTest, ListsWithCountZeroCopyAsNone) {
    dv_basic b{};
    // The copy has to decide by the count and not by the pointer, so these non-null blocks become
    // null in the destination.
    b.directors = texts({"x"});  // a block, but no live entry
    b.genres = texts({"y"});
    b.ratings = entries<dv_rating>(1);
    dv_basic bc{};
    ASSERT_EQ(dv_copy_basic(&bc, &b), 0);
    EXPECT_EQ(bc.directors, nullptr);
    EXPECT_EQ(bc.genres, nullptr);
    EXPECT_EQ(bc.ratings, nullptr);
    // With a count of 0, release frees the block but not the text in its slot. The texts are
    // therefore freed by hand, and before dv_free_basic, which takes away the arrays they are
    // reached through.
    free(b.directors[0]);
    free(b.genres[0]);
    dv_free_basic(&b);
    dv_free_basic(&bc);

    dv_detail d = detail_with_empty_blocks();
    dv_detail dc{};
    ASSERT_EQ(dv_copy_detail(&dc, &d, DV_DETAIL_ALL), 0);
    EXPECT_TRUE(!dc.cast && !dc.pictures && !dc.providers && !dc.videos && !dc.related);
    dv_free_detail(&d);
    dv_free_detail(&dc);
}

// Fails each allocation of a copy in turn: the result is 0 (only single texts
// were lost) or -1, the destination stays valid for release, nothing leaks.
TEST_F(RecordsTest, BasicCopyOutOfMemory) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dv_basic src = full_basic();
    bool saw_partial = false, saw_lost_text = false;
    // The callback runs once per k, each time with a fresh destination. An ASSERT inside it leaves
    // only that run and not the whole test.
    long points = dvt::alloc::each_failure([&](long k) {
        dv_basic dst{};
        int32_t rc;
        {
            // Armed lives in its own block so that failures are injected into the copy alone. The
            // checks and the release below run after it has ended.
            dvt::alloc::Armed armed(k);
            rc = dv_copy_basic(&dst, &src);
        }
        ASSERT_TRUE(rc == 0 || rc == -1) << k;
        if (rc == 0) {
            // Lists of texts fail as a whole, so only single texts can be lost.
            dvt::expect_record(dst, src, dvt::within);
            // With a result of 0 the counts have to match in full: a list that came out shorter
            // has to be reported as -1.
            EXPECT_EQ(dst.directors_count, src.directors_count) << k;
            EXPECT_EQ(dst.genres_count, src.genres_count) << k;
            EXPECT_EQ(dst.ratings_count, src.ratings_count) << k;
            for (uint64_t i = 0; i < dst.directors_count; ++i)
                EXPECT_STREQ(dst.directors[i], src.directors[i]) << k;
            // Run 0 does not count here, because it makes no allocation fail and so cannot lose a
            // text.
            saw_lost_text |= k != 0;
        } else {
            dvt::expect_record(dst, src, dvt::within);
            saw_partial = true;
        }
        // This runs after a result of -1 too: a partly filled destination still belongs to the
        // caller, and the live count below shows whether release found all of it.
        dv_free_basic(&dst);
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_GE(points, 11) << "six texts, two lists with their entries, the ratings";
    // Both outcomes have to occur at least once, or the branches above would not have been tested.
    EXPECT_TRUE(saw_partial);
    EXPECT_TRUE(saw_lost_text);
    dv_free_basic(&src);
}

TEST_F(RecordsTest, DetailCopyOutOfMemory) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    dv_detail src = full_detail();
    long failures = 0;
    long points = dvt::alloc::each_failure([&](long k) {
        dv_detail dst{};
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dv_copy_detail(&dst, &src, DV_DETAIL_ALL);
        }
        ASSERT_TRUE(rc == 0 || rc == -1) << k;
        // Adds 1 for each run that gave -1. A run that loses only a single text gives 0 and is not
        // counted.
        failures += rc == -1;
        dvt::expect_record(dst, src, dvt::within);
        if (rc == 0) {
            EXPECT_EQ(dst.cast_count, src.cast_count) << k;
            EXPECT_EQ(dst.related_count, src.related_count) << k;
            EXPECT_EQ(dst.picture_count, src.picture_count) << k;
            EXPECT_EQ(dst.provider_count, src.provider_count) << k;
            EXPECT_EQ(dst.video_count, src.video_count) << k;
        }
        dv_free_detail(&dst);
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_GT(points, 40);
    // The five list blocks and the two related ids fail the copy.
    EXPECT_EQ(failures, 7);
    dv_free_detail(&src);
}

}  // namespace
