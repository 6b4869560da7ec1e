// The translations reader.
#include "alloc_inject.h"
#include "parse_util.h"
#include "test_backend.h"

#include <string>

namespace {

using dvt::fixture;
using Sets = dvt::Records<dv_trans>;

class TransReader : public dvt::LibraryTest {
protected:
    Sets out;
};

TEST_F(TransReader, FullAnswer) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_full.json")), 0);
    ASSERT_EQ(out.count, 2u);
    EXPECT_STREQ(out[0].imdb_id, "tt0111999");
    ASSERT_EQ(out[0].items_count, 2u);
    const dv_trans_item &en = out[0].items[0];
    EXPECT_STREQ(en.title, "Harbour of Glass");
    EXPECT_STREQ(en.tagline, "Everything shows.");
    EXPECT_STREQ(en.plot, "A ferry pilot...");
    EXPECT_STREQ(en.directors, "Ingrid Saele");
    EXPECT_STREQ(en.actors, "Ana Brekke, Tor Lunde");
    EXPECT_STREQ(en.lang, "en");
    EXPECT_STREQ(en.region, "US");
    const dv_trans_item &no = out[0].items[1];  // every member by its second name
    EXPECT_STREQ(no.title, "Glashavnen");
    EXPECT_STREQ(no.tagline, "Alt synes.");
    EXPECT_STREQ(no.plot, "En fergelos...");
    EXPECT_STREQ(no.directors, "Ingrid Saele");
    EXPECT_STREQ(no.actors, "Ana Brekke");
    EXPECT_STREQ(no.lang, "no");
    EXPECT_STREQ(no.region, "NO");
    EXPECT_STREQ(out[1].imdb_id, "tt0000002");
    ASSERT_EQ(out[1].items_count, 1u);
    EXPECT_STREQ(out[1].items[0].title, "Deux");
    EXPECT_EQ(out[1].items[0].plot, nullptr);
    EXPECT_STREQ(dvmovie_last_error(), "");
}

TEST_F(TransReader, ItemLists) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_item_lists.json")), 0);
    ASSERT_EQ(out.count, 5u);
    EXPECT_EQ(out[0].items, nullptr) << "a null \"items\" does not fall back to \"Items\"";
    EXPECT_EQ(out[0].items_count, 0u);
    ASSERT_EQ(out[1].items_count, 1u);
    EXPECT_STREQ(out[1].items[0].title, "from Items");
    EXPECT_NE(out[2].items, nullptr) << "an empty list is a block with count 0";
    EXPECT_EQ(out[2].items_count, 0u);
    ASSERT_EQ(out[3].items_count, 2u) << "the empty object and the one with a plot";
    dv_trans_item none{};
    dvt::expect_record(dv_trans{nullptr, &out[3].items[0], 1}, dv_trans{nullptr, &none, 1});
    EXPECT_STREQ(out[3].items[1].plot, "only a plot");
    EXPECT_EQ(out[4].items, nullptr);
}

TEST_F(TransReader, ItemMemberNames) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_item_names.json")), 0);
    ASSERT_EQ(out.count, 1u);
    ASSERT_EQ(out[0].items_count, 5u);
    const dv_trans_item *it = out[0].items;
    EXPECT_STREQ(it[0].title, "second name") << "null leaves the field none";
    EXPECT_STREQ(it[1].title, "first name");
    EXPECT_STREQ(it[2].title, "") << "an empty string is a value";
    EXPECT_EQ(it[3].title, nullptr);
    EXPECT_STREQ(it[4].title, "only second");
    EXPECT_STREQ(it[4].tagline, "t");
    EXPECT_STREQ(it[4].plot, "P");
    EXPECT_STREQ(it[4].directors, "d");
    EXPECT_STREQ(it[4].actors, "A");
    EXPECT_STREQ(it[4].lang, "de");
    EXPECT_STREQ(it[4].region, "at");
}

// The first member of a name is the one read, in sets and in items; a second
// name written before its first one changes nothing.
TEST_F(TransReader, FirstMemberOfANameWins) {
    ASSERT_EQ(dvt::parse(out, R"([{"Items":[{"title":"no"}],"items":[{"Title":"T","title":"t",)"
                              R"("title":"t2","plot":null,"plot":"p2","Plot":"P","Plot":"P2"}],)"
                              R"("items":[]},{"items":null,"items":[{"title":"z"}],"Items":[{}]}])"),
              0);
    ASSERT_EQ(out.count, 2u);
    ASSERT_EQ(out[0].items_count, 1u);
    EXPECT_STREQ(out[0].items[0].title, "t");
    EXPECT_STREQ(out[0].items[0].plot, "P");
    EXPECT_EQ(out[1].items, nullptr) << "the first \"items\" is null";
}

TEST_F(TransReader, Identifiers) {
    const struct {
        const char *set;
        const char *want;
    } cases[] = {
        {R"({"imDbId":"tt1","IMDbId":"tt2","imdbId":"tt3"})", "tt1"},
        {R"({"imDbId":5,"IMDbId":"tt2"})", "tt2"},
        {R"({"imDbId":null,"imdbId":"tt3"})", "tt3"},
        {R"({"imDbId":"","IMDbId":"tt2"})", ""},
        {R"({"ImDbId":"tt4"})", nullptr},
        {R"({"imDbId":"a\u0000b"})", "a"},
        {R"({"imdbId":"tt3","IMDbId":"tt2","imDbId":"tt1"})", "tt1"},
        {R"({"imDbId":5,"imDbId":"tt1","IMDbId":"tt2"})", "tt2"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(dvt::parse(out, std::string("[") + c.set + "]"), 0) << c.set;
        ASSERT_EQ(out.count, 1u);
        EXPECT_STREQ(out[0].imdb_id, c.want) << c.set;
    }
}

TEST_F(TransReader, DocumentShapes) {
    const struct {
        const char *body;
        int32_t rc;
        uint64_t count;
        bool block;
        const char *error;
    } cases[] = {
        {"", 3, 0, false, "yyjson parse failed"},
        {"[", 3, 0, false, "yyjson parse failed"},
        {"[]x", 3, 0, false, "yyjson parse failed"},
        {"[\"\xc0\xaf\"]", 3, 0, false, "yyjson parse failed"},
        {"[1e400]", 3, 0, false, "yyjson parse failed"},
        {"\"x\"", 3, 0, false, "expected translations array"},
        {"5", 3, 0, false, "expected translations array"},
        {"true", 3, 0, false, "expected translations array"},
        {"null", 4, 0, false, ""},
        {"{}", 4, 0, true, ""},
        {R"({"imDbId":"tt1","items":[{"title":"x"}]})", 4, 0, true, ""},  // not read as a title
        {"[]", 4, 0, true, ""},
        {"[null,null]", 4, 0, true, ""},
        {R"([1,"x",[{}]])", 4, 0, true, ""},
        {R"(["x",{},{"unknown":1}])", 0, 2, true, ""},
        {R"([{"imDbId":"tt1"},null,{"imDbId":"tt2"}])", 0, 2, true, ""},
    };
    for (const auto &c : cases) {
        dv_set_err("%s", "");
        EXPECT_EQ(dvt::parse(out, c.body), c.rc) << c.body;
        EXPECT_EQ(out.count, c.count) << c.body;
        EXPECT_EQ(out.recs != nullptr, c.block) << c.body;
        EXPECT_STREQ(dvmovie_last_error(), c.error) << c.body;
    }
    // Every object element gives a set, known members or not.
    ASSERT_EQ(dvt::parse(out, R"(["x",{},{"unknown":1}])"), 0);
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].imdb_id, nullptr);
        EXPECT_EQ(out[i].items, nullptr);
    }
    out.clear();
    out.recs = reinterpret_cast<dv_trans *>(0x1);
    out.count = 3;
    EXPECT_EQ(dv_parse_trans_doc(nullptr, 0, &out.recs, &out.count), 4);
    EXPECT_STREQ(dvmovie_last_error(), "empty body");
    EXPECT_EQ(out.recs, nullptr);
    EXPECT_EQ(out.count, 0u);
}

// No memory failure inside the walk stops the reading: every set is there,
// an item block may be missing and texts may be lost; only the document and
// the array of sets give 8.
TEST_F(TransReader, OutOfMemory) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string body = fixture("trans_full.json");
    Sets ref;
    ASSERT_EQ(dvt::parse(ref, body), 0);
    bool lost_items = false;
    long points = dvt::alloc::each_failure([&](long k) {
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dv_parse_trans_doc(body.c_str(), body.size(), &out.recs, &out.count);
        }
        ASSERT_TRUE(rc == 0 || rc == 8) << k << " gave " << rc;
        if (rc == 0) {
            ASSERT_EQ(out.count, 2u) << k;
            for (uint64_t i = 0; i < 2; ++i) {
                dvt::expect_record(out[i], ref[i], dvt::within);
                lost_items |= !out[i].items;
            }
        } else {
            EXPECT_EQ(out.recs, nullptr) << k;
        }
        out.clear();
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_GT(points, 20);
    EXPECT_TRUE(lost_items);
}

// The second name stands in for a first whose copy ran out of memory.
TEST_F(TransReader, SecondNameAfterALostCopy) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string body = R"([{"items":[{"title":"a","Title":"b"}]}])";
    bool fell_back = false;
    dvt::alloc::each_failure([&](long k) {
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dv_parse_trans_doc(body.c_str(), body.size(), &out.recs, &out.count);
        }
        if (rc == 0 && out[0].items) {
            const char *title = out[0].items[0].title;
            EXPECT_TRUE(!title || title == std::string("a") || title == std::string("b")) << k;
            fell_back |= title && title == std::string("b");
        }
        out.clear();
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_TRUE(fell_back);
}

}  // namespace
