// The translations reader.
#include "reader_test.h"

#include <string>

namespace {

using dvt::fixture;
using Sets = dvt::Records<dv_trans>;

using TransReader = dvt::ReaderTest<dv_trans>;

// The record fields are plain char pointers, so literals need the cast. Records built this way
// serve only for comparison and must never be written to or released.
char *text(const char *s) { return const_cast<char *>(s); }

// Two sets, the first with two items. The second item spells its members by their second names and
// must fill the same fields as the first.
TEST_F(TransReader, FullAnswer) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_full.json")), DVMOVIE_OK);
    ASSERT_EQ(out.count, 2u);
    dv_trans_item first[] = {
        {text("Harbour of Glass"), text("Everything shows."), text("A ferry pilot..."),
         text("Ingrid Saele"), text("Ana Brekke, Tor Lunde"), text("en"), text("US")},
        // Every member by its second name.
        {text("Glashavnen"), text("Alt synes."), text("En fergelos..."), text("Ingrid Saele"),
         text("Ana Brekke"), text("no"), text("NO")},
    };
    // The expected set points at the local array, so the array has to live until the comparison is
    // done.
    dvt::expect_record(out[0], dv_trans{text("tt0111999"), first, 2});
    EXPECT_STREQ(out[1].imdb_id, "tt0000002");
    // Asserted because the next lines index the item.
    ASSERT_EQ(out[1].items_count, 1u);
    EXPECT_STREQ(out[1].items[0].title, "Deux");
    EXPECT_EQ(out[1].items[0].plot, nullptr);
    EXPECT_STREQ(dvmovie_last_error(), "");
}

// Each of the five sets holds its list in a different form. The fallback from "items" to "Items"
// depends on the member being absent, so a null "items" ends the search.
TEST_F(TransReader, ItemLists) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_item_lists.json")), DVMOVIE_OK);
    ASSERT_EQ(out.count, 5u);
    EXPECT_EQ(out[0].items, nullptr) << "a null \"items\" does not fall back to \"Items\"";
    EXPECT_EQ(out[0].items_count, 0u);
    ASSERT_EQ(out[1].items_count, 1u);
    EXPECT_STREQ(out[1].items[0].title, "from Items");
    // The detail reader differs here: an empty "casts" there leaves the pointer null.
    EXPECT_NE(out[2].items, nullptr) << "an empty list is a block with count 0";
    EXPECT_EQ(out[2].items_count, 0u);
    ASSERT_EQ(out[3].items_count, 2u) << "the empty object and the one with a plot";
    dv_trans_item none{};
    // Wraps a single item in a set of one on both sides, so the comparison for whole sets can be
    // used on it.
    dvt::expect_record(dv_trans{nullptr, &out[3].items[0], 1}, dv_trans{nullptr, &none, 1});
    EXPECT_STREQ(out[3].items[1].plot, "only a plot");
    EXPECT_EQ(out[4].items, nullptr);
}

// For texts the second name is used whenever the field is still null after the first, so a null
// first value falls through, while an empty string counts as a value and stops the search. This is
// looser than the rule for the lists themselves.
TEST_F(TransReader, ItemMemberNames) {
    ASSERT_EQ(dvt::parse(out, fixture("trans_item_names.json")), DVMOVIE_OK);
    ASSERT_EQ(out.count, 1u);
    ASSERT_EQ(out[0].items_count, 5u);
    const dv_trans_item *it = out[0].items;
    EXPECT_STREQ(it[0].title, "second name") << "null leaves the field none";
    EXPECT_STREQ(it[1].title, "first name");
    EXPECT_STREQ(it[2].title, "") << "an empty string is a value";
    EXPECT_EQ(it[3].title, nullptr);
    const dv_trans_item only_second = {text("only second"), text("t"), text("P"), text("d"),
                                       text("A"), text("de"), text("at")};
    dvt::expect_record(dv_trans{nullptr, &out[0].items[4], 1},
                       dv_trans{nullptr, const_cast<dv_trans_item *>(&only_second), 1});
}

// The first member of a name is the one read, in sets and in items; a second
// name written before its first one changes nothing.
TEST_F(TransReader, FirstMemberOfANameWins) {
    // In the first set "Items" comes earlier, yet "items" is the one read. Its title is "t", not
    // the earlier "T" or the later "t2". The first "plot" is null, so "p2" is passed over and the
    // first "Plot" supplies "P".
    ASSERT_EQ(dvt::parse(out, R"([{"Items":[{"title":"no"}],"items":[{"Title":"T","title":"t",)"
                              R"("title":"t2","plot":null,"plot":"p2","Plot":"P","Plot":"P2"}],)"
                              R"("items":[]},{"items":null,"items":[{"title":"z"}],"Items":[{}]}])"),
              DVMOVIE_OK);
    ASSERT_EQ(out.count, 2u);
    ASSERT_EQ(out[0].items_count, 1u);
    EXPECT_STREQ(out[0].items[0].title, "t");
    EXPECT_STREQ(out[0].items[0].plot, "P");
    EXPECT_EQ(out[1].items, nullptr) << "the first \"items\" is null";
}

// Identifiers as every reader takes them (see identifier_spellings); a set
// needs none to be kept.
TEST_F(TransReader, Identifiers) {
    // No title has to be added when the identifier is missing, unlike in the detail test, because
    // an element of the array is kept without either.
    for (const dvt::TextCase &c : dvt::identifier_spellings())
        EXPECT_STREQ(only(std::string("[{") + c.in + "}]").imdb_id, c.want) << c.in;
}

TEST_F(TransReader, DocumentShapes) {
    // Besides an array, null and an object count as empty answers, while other root values are
    // errors. Elements that are not objects are skipped without an error, so an array of nothing
    // else is empty too.
    expect_documents({
        {"", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"[", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"[]x", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"[\"\xc0\xaf\"]", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"[1e400]", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"\"x\"", DVMOVIE_EBADANSWER, 0, false, "expected translations array"},
        {"5", DVMOVIE_EBADANSWER, 0, false, "expected translations array"},
        {"true", DVMOVIE_EBADANSWER, 0, false, "expected translations array"},
        {"null", DVMOVIE_EEMPTY, 0, false, ""},
        {"{}", DVMOVIE_EEMPTY, 0, true, ""},
        // Not read as a title.
        {R"({"imDbId":"tt1","items":[{"title":"x"}]})", DVMOVIE_EEMPTY, 0, true, ""},
        {"[]", DVMOVIE_EEMPTY, 0, true, ""},
        {"[null,null]", DVMOVIE_EEMPTY, 0, true, ""},
        {R"([1,"x",[{}]])", DVMOVIE_EEMPTY, 0, true, ""},
        {R"(["x",{},{"unknown":1}])", DVMOVIE_OK, 2, true, ""},
        {R"([{"imDbId":"tt1"},null,{"imDbId":"tt2"}])", DVMOVIE_OK, 2, true, ""},
    });
    // Every object element gives a set, known members or not.
    ASSERT_EQ(dvt::parse(out, R"(["x",{},{"unknown":1}])"), DVMOVIE_OK);
    // The leading "x" is dropped, so the two sets come from the objects after it.
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].imdb_id, nullptr);
        EXPECT_EQ(out[i].items, nullptr);
    }
    out.clear();
    out.recs = reinterpret_cast<dv_trans *>(0x1);
    // A count other than 0 is planted together with the marker pointer, to show that both outputs
    // are reset before the early return.
    out.count = 3;
    EXPECT_EQ(dv_parse_trans_doc(nullptr, 0, &out.recs, &out.count), DVMOVIE_EEMPTY);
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
    // A complete read made before any failure, to compare each damaged one with.
    Sets ref;
    ASSERT_EQ(dvt::parse(ref, body), DVMOVIE_OK);
    // Records whether some failure really hit an item block. Without it the test would pass even
    // if that case never came up.
    bool lost_items = false;
    long points = each_read_failure(body, [&](long k, int32_t rc) {
        ASSERT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << k << " gave " << rc;
        if (rc == DVMOVIE_OK) {
            // The count must be the full 2 even when texts or items were lost, because a set is
            // not dropped for a failure inside it.
            ASSERT_EQ(out.count, 2u) << k;
            for (uint64_t i = 0; i < 2; ++i) {
                dvt::expect_record(out[i], ref[i], dvt::within);
                // A null pointer can only mean a lost block here, since both sets of the fixture
                // have items.
                lost_items |= !out[i].items;
            }
        } else {
            EXPECT_EQ(out.recs, nullptr) << k;
        }
    });
    EXPECT_GT(points, 20);
    EXPECT_TRUE(lost_items);
}

// The second name stands in for a first whose copy ran out of memory.
TEST_F(TransReader, SecondNameAfterALostCopy) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    expect_stand_in(
        R"([{"items":[{"title":"a","Title":"b"}]}])",
        [](const dv_trans &t) { return t.items ? t.items[0].title : nullptr; }, "a", "b");
}

}  // namespace
