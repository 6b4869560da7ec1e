// Batch fetches and the translations fetch.
#include "alloc_inject.h"
#include "parse_util.h"
#include "test_backend.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dvt::Answer;
using dvt::TestBackend;
using dvt::make_ids;
using dvt::pointers;

// Builds the request body expected for one batch: n ids starting at from, joined by commas. The
// range from + n must stay within ids, as nothing checks it.
std::string joined(const std::vector<std::string> &ids, size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s += (s.empty() ? "" : ",") + ids[i];
    return s;
}

// An answer array with one basic record per id in the body.
std::string basic_answer(const std::string &body, const std::string &title = "T") {
    std::string out = "[";
    size_t start = 0;
    // An empty body skips the loop and gives "[]". The bound is <= because after a trailing comma
    // start equals the size, and that last empty id still gets its record.
    while (start <= body.size() && !body.empty()) {
        size_t comma = body.find(',', start);
        std::string id = body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The opening bracket is already in out, so a size above 1 means that a record has been
        // written and a comma is due.
        if (out.size() > 1) out += ",";
        out += R"({"imDbId":")" + id + R"(","title":")" + title + " " + id + R"("})";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out + "]";
}

// Fixture for the list fetches. A request with no queued answer gets "[]", so tests that look at
// requests alone can succeed without preparing records. The fixed host supplies the start of the
// URLs below.
class Batch : public dvt::LibraryTest {
protected:
    void SetUp() override {
        dvt::LibraryTest::SetUp();
        be.fallback = Answer::ok("[]");
        be.install();
        dvmovie_set_host("http://svc");
    }
    TestBackend be;
};

// The two basics URLs differ in ignoreNew alone: true for a batch of several entries, false for a
// batch of one. Details use one URL for both sizes.
const char *const basics_url_many = "http://svc/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false";
const char *const basics_url_one = "http://svc/api/AAA/GetMovieBasics?read=true&ignoreNew=false&getKeys=false";
const char *const details_url = "http://svc/api/AAA/GetMovieDetails?read=true&getKeys=false";

// A ceiling of 0 falls back to 24, so 50 ids go out as 24, 24 and 2. With a ceiling of 1, three
// ids make three requests.
TEST_F(Batch, BatchesFollowTheCeiling) {
    const struct {
        int ids;
        uint64_t ceiling;
        std::vector<size_t> sizes;
    } cases[] = {
        {1, 0, {1}}, {24, 0, {24}}, {25, 0, {24, 1}}, {50, 0, {24, 24, 2}}, {3, 1, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ids) + " ids, ceiling " + std::to_string(c.ceiling));
        dvmovie_set_batch_ceiling(c.ceiling);
        auto ids = make_ids(c.ids);
        auto p = pointers(ids);
        be.requests.clear();
        ASSERT_EQ(dvmovie_get_basics(p.data(), p.size()), DVMOVIE_OK);
        ASSERT_EQ(be.requests.size(), c.sizes.size());
        // pos is the index of the first id in the current batch. Advancing it by the batch size
        // checks that the batches cover the ids in order, with no gap or overlap.
        size_t pos = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(be.requests[i].method, "POST");
            // The URL is chosen for each batch and not for the call: 25 ids send the first 24 with
            // the many form and the last one with the single form.
            EXPECT_EQ(be.requests[i].url, c.sizes[i] == 1 ? basics_url_one : basics_url_many);
            EXPECT_EQ(be.requests[i].body, joined(ids, pos, c.sizes[i]));
            EXPECT_EQ(be.requests[i].content_type, "text/plain");
            pos += c.sizes[i];
        }
        // The detail batches take the same cut with their fixed path.
        be.requests.clear();
        ASSERT_EQ(dvmovie_get_details(p.data(), p.size(), nullptr, 0), DVMOVIE_OK);
        ASSERT_EQ(be.requests.size(), c.sizes.size());
        for (auto &r : be.requests) EXPECT_EQ(r.url, details_url);
    }
}

// The second answer holds a record, a number and an object without an id. The number is dropped
// and the other two are kept, so 24 + 2 gives 26 records, of which 25 can be cached by id.
// Capacity doubles from 8 through 16 to 32, and the two frees match the two answers.
TEST_F(Batch, RecordsAppendInOrderAndAreCached) {
    be.then(Answer::ok(basic_answer(joined(make_ids(24), 0, 24))));
    be.then(Answer::ok(R"([{"imDbId":"tt25","title":"Last"}, 7, {"title":"no id"}])"));
    auto ids = make_ids(25);
    auto p = pointers(ids);
    ASSERT_EQ(dvmovie_get_basics(p.data(), p.size()), DVMOVIE_OK);
    ASSERT_EQ(dvmovie_basic_count(), 26);
    EXPECT_STREQ(dvmovie_basic_imdb_id(0), "tt1");
    EXPECT_STREQ(dvmovie_basic_imdb_id(23), "tt24");
    EXPECT_STREQ(dvmovie_basic_title(24), "Last");
    EXPECT_STREQ(dvmovie_basic_title(25), "no id") << "a dropped element leaves no gap";
    EXPECT_EQ(g_dv.basics_cap, 32u);
    EXPECT_EQ(g_dv.cache_count, 25u) << "the record without an id is not cached";
    EXPECT_EQ(be.free_calls, 2);
}

// Null ids are left out of the body but still take up places when the batches are cut. With a
// ceiling of 2, {null, null, "tt3"} therefore becomes an empty request followed by one with "tt3".
TEST_F(Batch, NullEntries) {
    const char *ids[] = {nullptr, "tt1", nullptr, "tt2"};
    ASSERT_EQ(dvmovie_get_basics(ids, 4), DVMOVIE_OK);
    ASSERT_EQ(be.requests.size(), 1u);
    EXPECT_EQ(be.requests[0].body, "tt1,tt2");
    EXPECT_EQ(be.requests[0].url, basics_url_many) << "null entries count toward the batch";
    const char *nulls[] = {nullptr, nullptr, "tt3"};
    dvmovie_set_batch_ceiling(2);
    be.requests.clear();
    ASSERT_EQ(dvmovie_get_details(nulls, 3, nullptr, 0), DVMOVIE_OK);
    ASSERT_EQ(be.requests.size(), 2u);
    EXPECT_EQ(be.requests[0].body, "") << "a batch of only null ids is sent empty";
    EXPECT_EQ(be.requests[1].body, "tt3");
}

// The records of a list against the reader's for the same answer: what a deep
// copy of each holds; and, for the kinds the cache keeps, the cache's copy of
// each record apart from the list's.
template <class R>
void expect_listed_as_copied(const R *listed, uint64_t count, dvt::Records<R> &read,
                             R *dv_cache_entry::*cached) {
    // The counts must agree before the loop, since the same index is used in both lists.
    ASSERT_EQ(count, read.count);
    for (uint64_t i = 0; i < count; ++i) {
        dvt::expect_record(listed[i], read[i], dvt::as_copied);
        // cached selects the member of the cache entry to compare, basic or detail. It is null for
        // translations, which have no cached copy.
        if (!cached) continue;
        const dv_cache_entry *e = dv_cache_find(read[i].imdb_id);
        ASSERT_TRUE(e && e->*cached) << read[i].imdb_id;
        dvt::expect_record(*(e->*cached), listed[i], dvt::settled_copy);
    }
}

// Records the reader leaves with blocks for lists without entries move into
// the lists as a deep copy would leave them, those lists none; the cache
// keeps a copy of its own of each.
TEST_F(Batch, ListedRecordsAreWhatACopyWouldHold) {
    // Lists such as [1,null] have elements but none usable, and [] has none at all. They make the
    // reader leave a block with no entries, next to a second record with real content for
    // comparison.
    const std::string basics =
        R"([{"imDbId":"tt1","directors":[1,null],"genres":[],"ratings":{}},)"
        R"({"imDbId":"tt2","title":"B","directors":"D","genres":"x,,y","ratings":{"imDb":7}}])";
    const std::string details =
        R"([{"imDbId":"tt1","casts":[7],"relatedIMDbIds":[null],"pictures":[1],)"
        R"("watchProviders":[2],"videos":[3]},{"imDbId":"tt2","casts":[{}],"videos":[{"key":"k"}]}])";
    const std::string sets = R"([{"imDbId":"tt1","items":[1,null]},{"imDbId":"tt2","Items":[{},2]}])";
    const char *ids[] = {"tt1", "tt2"};
    // The answers are used in the order they are queued, so this order must match the three
    // fetches below.
    be.then(Answer::ok(basics));
    be.then(Answer::ok(details));
    be.then(Answer::ok(sets));

    ASSERT_EQ(dvmovie_get_basics(ids, 2), DVMOVIE_OK);
    dvt::Records<dv_basic> b;
    // The same text is read a second time, apart from the fetch, to give a reference that the list
    // code has not touched.
    ASSERT_EQ(dvt::parse(b, basics, 1), DVMOVIE_OK);
    // Confirms that the input really produces the blocks in question. If the reader left null
    // here, the comparison below would pass without testing the move.
    ASSERT_TRUE(b[0].directors && b[0].ratings) << "the reader's blocks";
    expect_listed_as_copied(g_dv.basics, g_dv.basics_count, b, &dv_cache_entry::basic);

    ASSERT_EQ(dvmovie_get_details(ids, 2, nullptr, 0), DVMOVIE_OK);
    dvt::Records<dv_detail> d;
    ASSERT_EQ(dvt::parse(d, details, 1), DVMOVIE_OK);
    ASSERT_TRUE(d[0].cast && d[0].related && d[0].videos) << "the reader's blocks";
    expect_listed_as_copied(g_dv.details, g_dv.details_count, d, &dv_cache_entry::detail);

    ASSERT_EQ(dvmovie_get_translations(ids, 2, nullptr, nullptr), DVMOVIE_OK);
    dvt::Records<dv_trans> t;
    ASSERT_EQ(dvt::parse(t, sets), DVMOVIE_OK);
    ASSERT_TRUE(t[0].items) << "the reader's block";
    // The record type is spelled out because it cannot be deduced from a nullptr passed for a
    // pointer to member.
    expect_listed_as_copied<dv_trans>(g_dv.translations, g_dv.translations_count, t, nullptr);
}

// Six ids with a ceiling of 2 would need three requests. The HTTP 500 on the second stops the call
// with an error, yet the two records from the first stay both in the list and in the cache.
TEST_F(Batch, FailingSecondBatchKeepsTheFirst) {
    be.then(Answer::ok(basic_answer("tt1,tt2")));
    be.then(Answer::ok("[]", 500));
    dvmovie_set_batch_ceiling(2);
    auto ids = make_ids(6);
    auto p = pointers(ids);
    EXPECT_EQ(dvmovie_get_basics(p.data(), p.size()), DVMOVIE_EHTTP);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 500");
    EXPECT_EQ(be.requests.size(), 2u) << "later batches are not sent";
    EXPECT_EQ(dvmovie_basic_count(), 2);
    EXPECT_EQ(dvmovie_cache_has("tt2", nullptr, nullptr), 1);
}

// A batch answer must be an array or null, so a lone object is refused even if it is a valid
// record. Elements that are not objects are skipped without an error, which is why [null, 1, "x"]
// succeeds with no records.
TEST_F(Batch, AnswerTable) {
    const dvt::AnswerCase cases[] = {
        {Answer::ok("{\"imDbId\":\"tt1\"}"), DVMOVIE_EBADANSWER, "expected JSON array"},
        {Answer::ok("nope"), DVMOVIE_EBADANSWER, "yyjson parse failed"},
        {Answer::ok("null"), DVMOVIE_OK, ""},
        {Answer::ok("[]"), DVMOVIE_OK, ""},
        {Answer::ok("[null, 1, \"x\"]"), DVMOVIE_OK, ""},
        {Answer{}, DVMOVIE_EEMPTY, "empty body"},
        {Answer::transport(std::nullopt), DVMOVIE_ETRANSPORT, "transport: unknown"},
    };
    const char *ids[] = {"tt1"};
    for (const auto &c : cases) {
        be.then(c.answer);
        EXPECT_EQ(dvmovie_get_basics(ids, 1), c.code) << c.message;
        EXPECT_STREQ(dvmovie_last_error(), c.message);
        EXPECT_EQ(dvmovie_basic_count(), 0);
        // Queued again because the basics call has used up the first copy.
        be.then(c.answer);
        EXPECT_EQ(dvmovie_get_details(ids, 1, nullptr, 0), c.code) << c.message;
        EXPECT_EQ(dvmovie_detail_count(), 0);
    }
}

// Null ids and a count of zero are both refused as bad arguments, and a missing backend has its
// own code. The empty request log shows that none of these calls reached the backend.
TEST_F(Batch, RefusedCalls) {
    const char *ids[] = {"tt1"};
    EXPECT_EQ(dvmovie_get_basics(nullptr, 1), DVMOVIE_EARG);
    EXPECT_STREQ(dvmovie_last_error(), "ids required");
    EXPECT_EQ(dvmovie_get_details(ids, 0, nullptr, 0), DVMOVIE_EARG);
    EXPECT_EQ(dvmovie_get_translations(nullptr, 3, nullptr, nullptr), DVMOVIE_EARG);
    dvmovie_set_io(nullptr);
    EXPECT_EQ(dvmovie_get_basics(ids, 1), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_TRUE(be.requests.empty());
}

TEST_F(Batch, BatchRefreshesTheCache) {
    // The question mark sets the single-record path apart from GetMovieBasics, so this answer is
    // not meant for the batch request.
    be.on("GetMovieBasic?", Answer::ok(R"({"imDbId":"tt1","title":"Old"})"));
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    be.then(Answer::ok(R"([{"imDbId":"tt1","title":"New"}])"));
    const char *ids[] = {"tt1"};
    ASSERT_EQ(dvmovie_get_basics(ids, 1), DVMOVIE_OK);
    EXPECT_EQ(be.requests.size(), 2u) << "batches never read the cache";
    dv_cache_entry *e = dv_cache_find("tt1");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->basic, nullptr);
    EXPECT_STREQ(e->basic->title, "New");
    // The answer registered for this path still says "Old"; getting "New" shows that the batch
    // replaced the cached record and that the single fetch uses it.
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_title(0), "New");
}

// The answer carries both a cast and a picture, but the mask asks for pictures alone, so the cast
// count is 0. The result is the same for a null and a non-null reserved pointer.
TEST_F(Batch, DetailsIgnoreTheReservedArgumentAndKeepTheMask) {
    const char *answer = R"([{"imDbId":"tt1","casts":[{"name":"A"}],"pictures":[{"url":"u"}]}])";
    const char *ids[] = {"tt1"};
    int marker = 0;
    for (const void *reserved : {static_cast<const void *>(nullptr),
                                 static_cast<const void *>(&marker)}) {
        be.then(Answer::ok(answer));
        ASSERT_EQ(dvmovie_get_details(ids, 1, reserved, DV_DETAIL_PICTURES), DVMOVIE_OK);
        ASSERT_EQ(dvmovie_detail_count(), 1);
        EXPECT_EQ(dvmovie_detail_cast_count(0), 0);
        EXPECT_EQ(dvmovie_detail_picture_count(0), 1);
    }
}

TEST_F(Batch, ListsGrowByDoubling) {
    // Nine basic records in one answer: 8 slots, then 16.
    auto ids = make_ids(9);
    auto p = pointers(ids);
    be.then(Answer::ok(basic_answer(joined(ids, 0, 9))));
    ASSERT_EQ(dvmovie_get_basics(p.data(), 9), DVMOVIE_OK);
    EXPECT_EQ(g_dv.basics_cap, 16u);
    be.then(Answer::ok(basic_answer(joined(ids, 0, 5))));
    // Basic records serve as a details answer here, since the capacity depends on the number of
    // records and not on their fields. Five fit in the first 8 slots.
    ASSERT_EQ(dvmovie_get_details(p.data(), 5, nullptr, 0), DVMOVIE_OK);
    EXPECT_EQ(g_dv.details_cap, 8u);
    EXPECT_EQ(g_dv.basics_cap, 0u) << "the next fetch frees the other lists";
}

// ---- translations -----------------------------------------------------------

const char *const trans_answer = R"([
  {"imDbId": "tt2", "items": [{"title": "Zwei", "iso_639_1": "de", "iso_3166_1": "DE"},
                               {"Title": "Deux", "ISO_639_1": "fr"}]},
  {"imdbId": "tt1", "Items": [{"plot": "Eins"}]},
  {"imDbId": "tt3"}
])";

// The translation sets as the accessors give them: a line a set, an item as
// title/plot/language/region, "-" for none.
std::string listed_translations() {
    // Building a std::string from a null pointer is undefined, so absent fields are mapped to "-"
    // first.
    auto text = [](const char *s) { return std::string(s ? s : "-"); };
    std::string o;
    for (int32_t i = 0; i < dvmovie_trans_count(); ++i) {
        o += text(dvmovie_trans_imdb_id(i)) + ":";
        // A set without items skips this loop and leaves a line with just its id, such as "tt3:".
        for (int32_t j = 0; j < dvmovie_trans_items_count(i); ++j)
            o += " " + text(dvmovie_trans_item_title(i, j)) + "/" +
                 text(dvmovie_trans_item_plot(i, j)) + "/" + text(dvmovie_trans_item_lang(i, j)) +
                 "/" + text(dvmovie_trans_item_region(i, j));
        o += "\n";
    }
    return o;
}

// Null parts take the defaults zh and CN, while an empty string is passed on as empty: {"", null}
// gives "part1=&part2=CN". Parts are percent-encoded, so a space becomes %20 and a slash becomes
// %2F, which keeps them inside their own query value.
TEST_F(Batch, TranslationsRequest) {
    const struct {
        const char *part1, *part2, *query;
    } cases[] = {
        {nullptr, nullptr, "part1=zh&part2=CN"},
        {"", nullptr, "part1=&part2=CN"},
        {"pt br", "B/R", "part1=pt%20br&part2=B%2FR"},
    };
    const char *ids[] = {"tt1", nullptr, "tt2"};
    for (const auto &c : cases) {
        be.requests.clear();
        be.then(Answer::ok("[]"));
        ASSERT_EQ(dvmovie_get_translations(ids, 3, c.part1, c.part2), DVMOVIE_OK);
        ASSERT_EQ(be.requests.size(), 1u);
        EXPECT_EQ(be.requests[0].url,
                  std::string("http://svc/api/AAA/GetMovieTranslations?read=true&getKeys=false&") +
                      c.query);
        EXPECT_EQ(be.requests[0].body, "tt1,tt2");
    }
}

TEST_F(Batch, LongTranslationPartsReachTheUrlWhole) {
    // Long enough that a fixed 320-byte path would cut part2 off.
    std::string part1(200, 'a'), part2 = std::string(150, 'b') + " end";
    const char *ids[] = {"tt1"};
    ASSERT_EQ(dvmovie_get_translations(ids, 1, part1.c_str(), part2.c_str()), DVMOVIE_OK);
    ASSERT_EQ(be.requests.size(), 1u);
    std::string want = "http://svc/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=" +
                       part1 + "&part2=" + std::string(150, 'b') + "%20end";
    EXPECT_EQ(be.requests[0].url, want);
}

TEST_F(Batch, TranslationsInOneRequestAndInAnswerOrder) {
    ASSERT_EQ(dvmovie_get_basics(std::vector<const char *>{"tt1"}.data(), 1), DVMOVIE_OK);
    // Sixty ids are well over the default ceiling of 24 and would make three batches in the other
    // list fetches.
    auto ids = make_ids(60);
    auto p = pointers(ids);
    be.requests.clear();
    be.then(Answer::ok(trans_answer));
    ASSERT_EQ(dvmovie_get_translations(p.data(), p.size(), "de", "DE"), DVMOVIE_OK);
    ASSERT_EQ(be.requests.size(), 1u) << "the batch ceiling does not apply";
    EXPECT_EQ(be.requests[0].body, joined(ids, 0, 60));
    EXPECT_EQ(dvmovie_basic_count(), 0);
    // The sets come out as tt2, tt1, tt3, which is the order of the answer and not of the request.
    // The answer also mixes key spellings such as title and Title, or imDbId and imdbId, and they
    // fill the same fields.
    EXPECT_EQ(listed_translations(),
              "tt2: Zwei/-/de/DE Deux/-/fr/-\n"
              "tt1: -/Eins/-/-\n"
              "tt3:\n");
    EXPECT_EQ(g_dv.cache_count, 0u) << "translations are not cached";
}

// Unlike the batch fetches, translations accept a lone object and report success with no sets. A
// bare number is still refused, with a message of its own.
TEST_F(Batch, TranslationAnswersWithoutSets) {
    const char *ids[] = {"tt1"};
    for (const char *body : {"[]", "null", "{\"imDbId\":\"tt1\"}"}) {
        be.then(Answer::ok(body));
        EXPECT_EQ(dvmovie_get_translations(ids, 1, nullptr, nullptr), DVMOVIE_OK) << body;
        EXPECT_STREQ(dvmovie_last_error(), "");
        EXPECT_EQ(dvmovie_trans_count(), 0);
    }
    be.then(Answer::ok("7"));
    EXPECT_EQ(dvmovie_get_translations(ids, 1, nullptr, nullptr), DVMOVIE_EBADANSWER);
    EXPECT_STREQ(dvmovie_last_error(), "expected translations array");
}

// ---- allocation failure -------------------------------------------------------

TEST_F(Batch, OutOfMemoryAcrossThreeDetailBatchesAndTranslations) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // Fills the nested lists of a detail record, so that failures can also strike while a record
    // is half built. The text is a printf format: %s takes the id, and any other percent sign
    // would have to be doubled.
    const char *detail =
        R"({"imDbId":"%s","title":"T","genres":["A","B"],"directors":"D","imDbRating":7,
            "casts":[{"name":"N","characterOrRole":"R"}],"relatedIMDbIds":["tt9"],
            "pictures":[{"url":"u","width":1}],"watchProviders":[{"providerName":"P"}],
            "videos":[{"key":"k"}]})";
    auto record = [&](const char *id) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, detail, id);
        return std::string(buf);
    };
    const char *ids[] = {"tt1", "tt2", "tt3", "tt4", "tt5"};
    // The lambda runs once for each failing allocation k. It starts from a shutdown, so that the
    // allocations come in the same order in each run and k keeps pointing at the same place.
    long points = dvt::alloc::each_failure([&](long k) {
        dvmovie_shutdown();
        // A run that stops early leaves answers in the queue, and the next run would take them for
        // its own first batches.
        be.drop_queued();
        be.install();
        // Five ids with a ceiling of 2 make batches of 2, 2 and 1, matching the three answers
        // queued below.
        dvmovie_set_batch_ceiling(2);
        be.then(Answer::ok("[" + record("tt1") + "," + record("tt2") + "]"));
        be.then(Answer::ok("[" + record("tt3") + "," + record("tt4") + "]"));
        be.then(Answer::ok("[" + record("tt5") + "]"));
        int32_t rc;
        {
            // The scope limits the injected failure to the fetch itself, so the preparation above
            // and the checks below allocate normally.
            dvt::alloc::Armed armed(k);
            rc = dvmovie_get_details(ids, 5, nullptr, 0);
        }
        // If no allocation was made to fail, the fetch must be complete. Otherwise both results
        // are allowed: the call may report the lack of memory, or succeed with an element dropped.
        if (!dvt::alloc::tripped()) {
            EXPECT_EQ(rc, DVMOVIE_OK);
            EXPECT_EQ(dvmovie_detail_count(), 5);
        } else {
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << "k=" << k << " rc=" << rc;
        }
        EXPECT_LE(g_dv.details_count, g_dv.details_cap);
        EXPECT_LE(g_dv.cache_count, g_dv.cache_cap);
        EXPECT_LE(g_dv.cache_count, g_dv.details_count) << "only appended records are cached";
        // An element whose reading ran out of memory is dropped: the rest keep
        // their order.
        size_t next = 0;
        // next moves forward only, which tolerates gaps but not reordering. For tt1, tt4 it goes
        // from 0 to 3; a tt2 after that would push it to 5 and fail the check. Records without an
        // id are passed over.
        for (int32_t i = 0; i < dvmovie_detail_count(); ++i) {
            const char *id = dvmovie_detail_imdb_id(i);
            if (id) {
                while (next < 5 && std::strcmp(ids[next], id) != 0) ++next;
                EXPECT_LT(next, 5u) << id << " out of order, k=" << k;
            }
            // Turns records that survived the failure into text, to show that they can still be
            // read. The result is released with free, which also accepts null.
            std::free(dvmovie_detail_to_json(i));
        }
        // The lists and the cache own memory while the library is in use, so the count of live
        // blocks means something only after shutdown.
        dvmovie_shutdown();
        EXPECT_EQ(dvt::alloc::live(), 0) << "leak after failing allocation " << k;
    });
    // Guards the test itself: a low number would mean that the injector hardly reached the fetch
    // and that the checks above proved little.
    EXPECT_GT(points, 50);

    // The same procedure for translations, with a single answer because they go out in one
    // request. Here running out of memory is accepted as a result only if an allocation was really
    // made to fail.
    points = dvt::alloc::each_failure([&](long k) {
        dvmovie_shutdown();
        be.drop_queued();
        be.install();
        be.then(Answer::ok(trans_answer));
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_get_translations(ids, 5, "de", nullptr);
        }
        EXPECT_TRUE(rc == DVMOVIE_OK || (dvt::alloc::tripped() && rc == DVMOVIE_ENOMEM))
            << "k=" << k << " rc=" << rc;
        EXPECT_LE(g_dv.translations_count, g_dv.translations_cap);
        // The full count of three is required just for a run without an injected failure.
        if (rc == DVMOVIE_OK && !dvt::alloc::tripped()) {
            EXPECT_EQ(dvmovie_trans_count(), 3);
        }
        dvmovie_shutdown();
        EXPECT_EQ(dvt::alloc::live(), 0) << "leak after failing allocation " << k;
    });
    EXPECT_GT(points, 10);
}

}  // namespace
