// The detail record reader.
#include "reader_test.h"

#include <yyjson.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

using dvt::fixture;
using Details = dvt::Records<dv_detail>;

// Adds a short form to the shared reader fixture, so that a test can spell out just the members it
// is about and leave the rest of the object to the helper.
class DetailReader : public dvt::ReaderTest<dv_detail> {
protected:
    // Puts an imDbId in front of the given members, because a lone object with neither identifier
    // nor title is read as empty: {"plot":"p"} gives DVMOVIE_EEMPTY. The text in members must hold
    // at least one member, or the comma before the closing brace makes the JSON invalid. Finish
    // with the returned record before the next read, as the tests here do.
    const dv_detail &one(const std::string &members, uint32_t mask = DV_DETAIL_ALL) {
        return only("{\"imDbId\":\"tt1\"," + members + "}", 0, mask);
    }
};

TEST_F(DetailReader, FullObject) {
    const dv_detail &r =
        full("detail_full.json",
             {"tt0111999", "Harbour of Glass", "Everything shows.",
              "A ferry pilot finds the harbour reflecting a different town each night.",
              "https://img.example.net/p/tt0111999.jpg", ""});
    // Each pair names a field and the value it must hold, with nullptr standing for a field that
    // holds no text.
    dvt::expect_fields(r, {
        {&dv_detail::original_title, "Glashavnen"},
        {&dv_detail::title_type, "Movie"},
        {&dv_detail::genres, "Drama, Mystery, Fantasy"},
        {&dv_detail::directors, "Ingrid Saele"},
        {&dv_detail::trailer_url, "N/A"},  // the N/A rule is for the two pictures only
        {&dv_detail::extension1, "{\"cut\":\"director\"}"},
        {&dv_detail::id, 77120},
        {&dv_detail::start_year, 1999},
        {&dv_detail::end_year, 2000},
        {&dv_detail::runtime, 131},
        {&dv_detail::is_tv, 0},
        {&dv_detail::imdb_rating, 7.8},
    });
    // A prefix is enough to show that the text arrived, without repeating all of it here.
    EXPECT_EQ(std::string(r.logo_base64).substr(0, 8), "iVBORw0K");
    // The counts are asserted, not just expected, because the checks below index these arrays. A
    // wrong count has to end the test before it reads past a block.
    ASSERT_EQ(r.cast_count, 3u);
    ASSERT_EQ(r.related_count, 2u);
    ASSERT_EQ(r.picture_count, 2u);
    ASSERT_EQ(r.provider_count, 2u);
    ASSERT_EQ(r.video_count, 2u);

    dvt::expect_fields(r.cast[0], {{&dv_cast::name, "Ana Brekke"}, {&dv_cast::id, "nm0000101"},
                                   {&dv_cast::poster, "https://img.example.net/c/1.jpg"},
                                   {&dv_cast::role, "Pilot"}, {&dv_cast::birthday, "1971-04-02"}});
    dvt::expect_fields(r.cast[1], {{&dv_cast::id, "Tor Lunde"}, {&dv_cast::poster, nullptr},
                                   {&dv_cast::birthday, nullptr}});
    EXPECT_EQ(r.cast[2].poster, nullptr) << "null is no string";
    EXPECT_STREQ(r.related[0], "tt0112000");
    EXPECT_STREQ(r.related[1], "tt0112001");

    dvt::expect_fields(r.pictures[0], {{&dv_picture::lang, "en"},
                                       {&dv_picture::url, "https://img.example.net/i/1.jpg"},
                                       {&dv_picture::w, 1920}, {&dv_picture::h, 1080}});
    dvt::expect_fields(r.pictures[1], {{&dv_picture::w, 800}, {&dv_picture::h, 0}});

    dvt::expect_fields(r.providers[0], {{&dv_provider::country, "NO"},
                                        {&dv_provider::provider_id, "8"},
                                        {&dv_provider::name, "StreamCo"},
                                        {&dv_provider::logo, "https://img.example.net/l/8.png"},
                                        {&dv_provider::type, "flatrate"},
                                        {&dv_provider::display_priority, 1}});
    dvt::expect_fields(r.providers[1], {{&dv_provider::logo, "https://img.example.net/l/2.png"},
                                        {&dv_provider::display_priority, 12}});

    dvt::expect_fields(r.videos[0], {{&dv_video::id, "v1"}, {&dv_video::key, "a1B2c3"},
                                     {&dv_video::name, "Official Trailer"},
                                     {&dv_video::site, "VideoSite"}, {&dv_video::type, "Trailer"},
                                     {&dv_video::lang, "en"}, {&dv_video::region, "US"},
                                     {&dv_video::size, 1080}});
    EXPECT_STREQ(r.videos[1].region, "NO");
    // After a successful read the last error is an empty string, so it can be compared without a
    // null check.
    EXPECT_STREQ(dvmovie_last_error(), "");
}

// An empty "casts" array leaves the pointer null, just as a null "videos" does. That differs from
// an array with elements of the wrong type, which still gets a block (see CastsAndRelatedIds).
TEST_F(DetailReader, AbsentMembersKeepTheResetState) {
    const dv_detail &r = one(R"("imDbRating":null,"casts":[],"videos":null)");
    EXPECT_STREQ(r.imdb_id, "tt1");
    // Value initialisation gives null pointers and zero counts, so only the fields with another
    // reset value are set by hand. The numeric id is not among them: its reset value is 0, not -1.
    // The identifier is borrowed from the record under test, so want must not be released.
    dv_detail want{};
    want.imdb_id = r.imdb_id;
    want.start_year = want.end_year = want.runtime = want.is_tv = -1;
    // NaN marks a missing rating because ordinary numbers are taken: 0 and -1 can both come out of
    // a real answer (see ImdbRating).
    want.imdb_rating = std::nan("");
    dvt::expect_record(r, want);
    EXPECT_EQ(r.cast, nullptr);
    EXPECT_EQ(r.videos, nullptr);
}

// Reads one body under several masks and checks that a section left out has both a null pointer
// and a count of 0, while the plain title fields are filled each time.
TEST_F(DetailReader, SectionMask) {
    const std::string body = fixture("detail_full.json");
    // The related identifiers have no column of their own, because the cast bit governs them too:
    // the checks below test related against c.cast.
    const struct {
        uint32_t mask;
        bool cast, pictures, providers, videos;
    } cases[] = {
        {0, true, true, true, true},  // 0 reads everything
        {DV_DETAIL_ALL, true, true, true, true},
        {DV_DETAIL_CAST, true, false, false, false},
        {DV_DETAIL_PICTURES, false, true, false, false},
        {DV_DETAIL_PROVIDERS, false, false, true, false},
        {DV_DETAIL_VIDEOS, false, false, false, true},
        {DV_DETAIL_PICTURES | DV_DETAIL_VIDEOS, false, true, false, true},
        {0x10000, false, false, false, false},  // no section bit, and not 0
    };
    for (const auto &c : cases) {
        // Adds the mask to each failure message, as the checks in the loop would otherwise look
        // alike.
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(dvt::parse(out, body, 0, c.mask), DVMOVIE_OK);
        const dv_detail &r = out[0];
        EXPECT_STREQ(r.genres, "Drama, Mystery, Fantasy") << "read whatever the mask";
        EXPECT_EQ(r.imdb_rating, 7.8);
        // Pointers are turned into booleans to match the table, and the counts are those of the
        // fixture: 3 cast entries and 2 of each other kind.
        EXPECT_EQ(r.cast != nullptr, c.cast);
        EXPECT_EQ(r.cast_count, c.cast ? 3u : 0u);
        EXPECT_EQ(r.related != nullptr, c.cast);
        EXPECT_EQ(r.related_count, c.cast ? 2u : 0u);
        EXPECT_EQ(r.pictures != nullptr, c.pictures);
        EXPECT_EQ(r.picture_count, c.pictures ? 2u : 0u);
        EXPECT_EQ(r.providers != nullptr, c.providers);
        EXPECT_EQ(r.provider_count, c.providers ? 2u : 0u);
        EXPECT_EQ(r.videos != nullptr, c.videos);
        EXPECT_EQ(r.video_count, c.videos ? 2u : 0u);
    }
}

// A skipped section costs nothing: the allocations of a read with one section
// differ from a read with none by exactly that section's block and texts.
TEST_F(DetailReader, SkippedSectionsAllocateNothing) {
    // Without the injector there is nothing to count, and the differences below would be
    // meaningless.
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string body = fixture("detail_full.json");
    // Reads the body once under the given mask and returns how many allocations that took. The
    // records are cleared after each run, so the next one starts from an empty out.
    auto allocations = [&](uint32_t mask) {
        int32_t rc;
        long n;
        {
            // The inner scope limits the counting to the read itself. The count is taken while the
            // injector is still armed, and the check and the clearing come after the scope so that
            // their own memory use stays out of the number.
            dvt::alloc::Armed armed(0);
            rc = dv_parse_detail_doc(body.c_str(), body.size(), &out.recs, &out.count, 0, mask);
            n = dvt::alloc::count();
        }
        EXPECT_EQ(rc, DVMOVIE_OK);
        out.clear();
        return n;
    };
    // The baseline needs a mask that is not 0 but has no section bit, since 0 would read
    // everything. Subtracting it removes the cost of the document, the record and the title texts.
    long none = allocations(0x10000);
    EXPECT_EQ(allocations(DV_DETAIL_PICTURES) - none, 1 + 4) << "block, two langs, two urls";
    // Three cast entries with five texts each would make 15, but two texts of the second and the
    // poster of the third are null, which leaves 12. The related list adds its own block and two
    // identifiers.
    EXPECT_EQ(allocations(DV_DETAIL_CAST) - none, 2 + 12 + 2) << "two blocks, cast texts, ids";
    // The sum goes by section: 16 for cast and related, 5 for pictures, a block and 2 x 5 texts
    // for providers, a block and 2 x 7 texts for videos, 47 in all. A new text field in an entry,
    // or a changed fixture, changes these numbers.
    EXPECT_EQ(allocations(DV_DETAIL_ALL) - none, 16 + 5 + 1 + 10 + 1 + 14);
}

// In "casts" an object counts even when it is empty, and in "relatedIMDbIds" a string counts even
// when it is empty. Elements of another type are dropped and the kept ones move up, so an index
// here need not match the index in the JSON.
TEST_F(DetailReader, CastsAndRelatedIds) {
    ASSERT_EQ(dvt::parse(out, fixture("detail_casts_mixed.json")), DVMOVIE_OK);
    const dv_detail &r = out[0];
    ASSERT_EQ(r.cast_count, 2u) << "the empty object and the named one";
    EXPECT_EQ(r.cast[0].name, nullptr);
    EXPECT_EQ(r.cast[0].id, nullptr);
    EXPECT_EQ(r.cast[0].role, nullptr);
    EXPECT_STREQ(r.cast[1].name, "Named Person");
    ASSERT_EQ(r.related_count, 3u);
    EXPECT_STREQ(r.related[0], "tt0000201");
    EXPECT_STREQ(r.related[1], "");
    EXPECT_STREQ(r.related[2], "tt0000203");

    // The two lists are read independently: the cast bit alone fetches the related identifiers
    // though the answer has no "casts".
    const dv_detail &no_cast = one(R"("relatedIMDbIds":["tt9"])", DV_DETAIL_CAST);
    EXPECT_EQ(no_cast.cast, nullptr);
    ASSERT_EQ(no_cast.related_count, 1u);
    EXPECT_STREQ(no_cast.related[0], "tt9");

    // Both arrays have two elements, but none of the type their list takes. A non-null pointer
    // therefore does not promise an entry, and callers have to go by the count.
    const dv_detail &strings = one(R"("casts":["a","b"],"relatedIMDbIds":[1,2])");
    EXPECT_NE(strings.cast, nullptr) << "a block with no object gives count 0";
    EXPECT_EQ(strings.cast_count, 0u);
    EXPECT_NE(strings.related, nullptr);
    EXPECT_EQ(strings.related_count, 0u);

    // A value that is not an array is not treated as a list of one: the object and the string are
    // ignored, and no block is made.
    const dv_detail &shapes = one(R"("casts":{"name":"x"},"relatedIMDbIds":"tt2")");
    EXPECT_EQ(shapes.cast, nullptr);
    EXPECT_EQ(shapes.related, nullptr);
}

TEST_F(DetailReader, ProviderLogoFallsBackToMyProperty) {
    ASSERT_EQ(dvt::parse(out, fixture("detail_provider_logos.json")), DVMOVIE_OK);
    const dv_detail &r = out[0];
    // The order follows the providers in the fixture. The last two differ on purpose: EXPECT_STREQ
    // takes a null pointer and an empty string as unequal, so an empty logo has to stay apart from
    // a missing one.
    const char *want[] = {"mine-1", "mine-2", "logo-3", nullptr, ""};
    ASSERT_EQ(r.provider_count, std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_STREQ(r.providers[i].logo, want[i]) << i;
}

// A name given twice is read from its first member, whatever the later one
// holds, in the title object and in every kind of entry; a stand-in name
// written before its primary one changes nothing.
TEST_F(DetailReader, FirstMemberOfANameWins) {
    // The member is picked by name before its value is looked at. The first "posterUrl" is 5,
    // which is no string, so the field stays null although "p" follows, and the first "imDbRating"
    // is null, so 7.5 is not used.
    const dv_detail &r = one(
        R"("title":"first","title":"second","posterUrl":5,"posterUrl":"p","genres":["A"],)"
        R"("genres":"B","startYear":1,"startYear":2,"isTVShow":true,"isTVShow":false,)"
        R"("imDbRating":null,"imDbRating":7.5,"casts":[{"name":"n1","name":"n2"}],"casts":[{},{}],)"
        R"("relatedIMDbIds":["r1"],"relatedIMDbIds":["r2","r3"],)"
        R"("pictures":[{"url":"u1","url":"u2","width":10,"width":20}],"pictures":[],)"
        R"("watchProviders":[{"myProperty":"m","logoUrl":"l","logoUrl":"l2"},)"
        R"({"myProperty":"m1","myProperty":"m2","logoUrl":null,"logoUrl":"l3"}],"watchProviders":null,)"
        R"("videos":[{"key":"k1","key":"k2","size":1,"size":2}],"videos":[{}])");
    EXPECT_STREQ(r.title, "first");
    EXPECT_EQ(r.poster_url, nullptr);
    EXPECT_STREQ(r.genres, "A");
    EXPECT_EQ(r.start_year, 1);
    EXPECT_EQ(r.is_tv, 1);
    EXPECT_TRUE(std::isnan(r.imdb_rating));
    ASSERT_EQ(r.cast_count, 1u);
    EXPECT_STREQ(r.cast[0].name, "n1");
    ASSERT_EQ(r.related_count, 1u);
    EXPECT_STREQ(r.related[0], "r1");
    ASSERT_EQ(r.picture_count, 1u);
    EXPECT_STREQ(r.pictures[0].url, "u1");
    EXPECT_EQ(r.pictures[0].w, 10);
    ASSERT_EQ(r.provider_count, 2u);
    EXPECT_STREQ(r.providers[0].logo, "l");
    EXPECT_STREQ(r.providers[1].logo, "m1");
    ASSERT_EQ(r.video_count, 1u);
    EXPECT_STREQ(r.videos[0].key, "k1");
    EXPECT_EQ(r.videos[0].size, 1);
}

// Identifiers as every reader takes them (see identifier_spellings).
TEST_F(DetailReader, IdentifierSpellings) {
    for (const dvt::TextCase &c : dvt::identifier_spellings()) {
        // Where no identifier is expected, a title is added so that the object is still kept and
        // its null imdb_id can be checked.
        const std::string title = c.want ? "" : R"(,"title":"t")";
        EXPECT_STREQ(only(std::string("{") + c.in + title + "}").imdb_id, c.want) << c.in;
    }
}

TEST_F(DetailReader, EntryMembers) {
    const dv_detail &r = one(
        R"("pictures":[{"width":1920.5,"language":5},{"width":"1920","height":-1e12,"url":null}],)"
        R"("watchProviders":[{"displayPriority":4294967297,"countryCode":["NO"]}],)"
        R"("videos":[{"size":720.99,"iso_639_1":"en","iso_3166_1":null,"site":"S"},7,null])");
    ASSERT_EQ(r.picture_count, 2u);
    EXPECT_EQ(r.pictures[0].w, 1920);
    EXPECT_EQ(r.pictures[0].h, 0) << "an absent integer stays 0";
    EXPECT_EQ(r.pictures[0].lang, nullptr);
    EXPECT_EQ(r.pictures[1].w, 0);
    // A number in real notation that does not fit is held at the nearest limit, so -1e12 becomes
    // INT32_MIN.
    EXPECT_EQ(r.pictures[1].h, INT32_MIN);
    EXPECT_EQ(r.pictures[1].url, nullptr);
    ASSERT_EQ(r.provider_count, 1u);
    // A whole number keeps its low 32 bits instead of being held at a limit: 4294967297 is 2^32 +
    // 1 and gives 1.
    EXPECT_EQ(r.providers[0].display_priority, 1);
    EXPECT_EQ(r.providers[0].country, nullptr);
    // The 7 and the null in "videos" are not objects, so only the first element is counted.
    ASSERT_EQ(r.video_count, 1u);
    EXPECT_EQ(r.videos[0].size, 720);
    EXPECT_STREQ(r.videos[0].lang, "en");
    EXPECT_EQ(r.videos[0].region, nullptr);
    EXPECT_STREQ(r.videos[0].site, "S");
    // Inside entries "N/A" is just text.
    const dv_detail &na = one(R"("pictures":[{"url":"N/A"}])");
    EXPECT_STREQ(na.pictures[0].url, "N/A");
}

// Whole numbers pass through 32 bits before they become a double: 4294967295 turns into -1, and
// 4294967304, which is 2^32 + 8, into 8. Reals such as 1e300 are kept as they are, and a value
// that is no number leaves the reset state.
TEST_F(DetailReader, ImdbRating) {
    const struct {
        const char *value;
        double want;  // NaN: the reset state
    } cases[] = {
        {"7.8", 7.8},     {"8", 8.0},           {"0", 0.0},
        {"-2", -2.0},     {"4294967295", -1.0}, {"4294967304", 8.0},
        {"1e300", 1e300}, {"\"7.8\"", NAN},     {"null", NAN},
        {"true", NAN},    {"[7.8]", NAN},       {"{}", NAN},
    };
    for (const auto &c : cases) {
        double got = one(std::string("\"imDbRating\":") + c.value).imdb_rating;
        // NaN is unequal to everything, itself included, so these rows cannot go through
        // EXPECT_EQ.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(dvt::is_reset_nan(got)) << c.value;
        } else {
            EXPECT_EQ(got, c.want) << c.value;
        }
    }
}

TEST_F(DetailReader, GenresAndDirectorsAsOneText) {
    // The joined rows fit one rule: the separator goes in only when there is already some text. So
    // ["","A"] gives "A", while ["A",""] gives "A, ". Elements that are not strings are skipped,
    // and a string ends at an embedded NUL. An array without strings gives an empty text, but a
    // value that is neither array nor string gives null.
    expect_both_read("genres", &dv_detail::genres, "directors", &dv_detail::directors, {
        {R"("Drama, Comedy ,X")", "Drama, Comedy ,X"},  // a string stays as it is
        {R"("")", ""},
        {R"([])", ""},
        {R"([1,null,{}])", ""},
        {R"(["A","B","C"])", "A, B, C"},
        {R"(["A",""])", "A, "},
        {R"(["","A"])", "A"},
        {R"(["A","","B"])", "A, , B"},
        {R"(["",""])", ""},
        {R"([3,"A",false,"B"])", "A, B"},
        {R"(["A\u0000x","B"])", "A, B"},
        {R"(null)", nullptr},
        {R"(5)", nullptr},
        {R"({"a":"b"})", nullptr},
    });
}

TEST_F(DetailReader, TitleMembers) {
    const dv_detail &r = one(
        R"("imDbId":"first","IMDbId":"tt2","posterUrl":"n/a","pictureUrl":"N/a",)"
        R"("trailerUrl":"n/a","titleType":7,"originalTitle":"","isTVShow":true,)"
        R"("startYear":2019.7,"endYear":"2020","runtimeMinutes":1e12,"id":-4)");
    EXPECT_STREQ(r.imdb_id, "tt1") << "the helper's own imDbId came first";
    // In the two picture members "n/a" turns into an empty string, but the mixed spelling "N/a" on
    // the next line is kept. The trailer is outside the rule and keeps its "n/a".
    EXPECT_STREQ(r.poster_url, "");
    EXPECT_STREQ(r.picture_url, "N/a");
    EXPECT_STREQ(r.trailer_url, "n/a");
    EXPECT_EQ(r.title_type, nullptr);
    EXPECT_STREQ(r.original_title, "");
    EXPECT_EQ(r.is_tv, 1);
    EXPECT_EQ(r.start_year, 2019);
    // A year in quotes is not converted, so the field keeps its reset value of -1. The runtime of
    // 1e12 below is a number too large for the field and stops at INT32_MAX.
    EXPECT_EQ(r.end_year, -1);
    EXPECT_EQ(r.runtime, INT32_MAX);
    EXPECT_EQ(r.id, -4);
}

TEST_F(DetailReader, DocumentShapes) {
    // A row ending in 1 demands an array, and then a lone object is an error; the others accept
    // either form. A lone object needs an identifier or a title, but an array element does not:
    // {"plot":"p"} is empty, while the same object in an array gives one record.
    expect_documents({
        {"", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"title":"A"}])", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"{\"title\":\"A\xff\"}", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"imDbRating":1e999})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"\"x\"", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"-1.5", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"false", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"null", DVMOVIE_EEMPTY, 0, false, ""},
        {R"({"plot":"p"})", DVMOVIE_EEMPTY, 0, false, ""},
        {R"({"title":"A"})", DVMOVIE_OK, 1, true, ""},
        {"[]", DVMOVIE_EEMPTY, 0, true, ""},
        {"[null]", DVMOVIE_EEMPTY, 0, true, ""},
        {R"([{"plot":"p"}])", DVMOVIE_OK, 1, true, ""},
        {R"([{"title":"A"},{"title":"B"},{"title":"C"}])", DVMOVIE_OK, 3, true, ""},
        {R"({"title":"A"})", DVMOVIE_EBADANSWER, 0, false, "expected JSON array", 1},
        {"true", DVMOVIE_EBADANSWER, 0, false, "expected JSON array", 1},
        {"null", DVMOVIE_EEMPTY, 0, false, "", 1},
        {"[[],\"x\"]", DVMOVIE_EEMPTY, 0, true, "", 1},
    });
    // Releases the records of the last row first, because the next line overwrites the only
    // pointer to them.
    out.clear();
    // The address is only a marker that is neither null nor valid. It shows that the reader clears
    // the output even when it returns early, and it must be gone before anything releases out. A
    // null body counts as empty, unlike the "" above, which reaches the parser and fails there.
    out.recs = reinterpret_cast<dv_detail *>(0x1);
    EXPECT_EQ(dv_parse_detail_doc(nullptr, 0, &out.recs, &out.count, 0, 0), DVMOVIE_EEMPTY);
    EXPECT_STREQ(dvmovie_last_error(), "empty body");
    EXPECT_EQ(out.recs, nullptr);
}

TEST_F(DetailReader, Batch) {
    ASSERT_EQ(dvt::parse(out, fixture("detail_batch.json"), 1, DV_DETAIL_CAST), DVMOVIE_OK);
    ASSERT_EQ(out.count, 3u);
    EXPECT_STREQ(out[0].imdb_id, "tt0000101");
    EXPECT_EQ(out[0].cast_count, 1u);
    EXPECT_EQ(out[0].videos, nullptr) << "the mask reaches every element";
    EXPECT_EQ(out[1].imdb_id, nullptr);
    EXPECT_STREQ(out[1].plot, "No identifier, no title: kept in a batch.");
    EXPECT_STREQ(out[2].imdb_id, "tt0000103");
    EXPECT_EQ(out[2].pictures, nullptr);
    // The rejected last element was released: its slot is in the reset state.
    ASSERT_EQ(dvt::parse(out, R"([{"title":"A"},7])", 1), DVMOVIE_OK);
    // Slot 1 lies past the records that were kept, so it is reached through recs. The block has a
    // slot for the rejected 7 as well, which is why it can be read.
    dvt::expect_reset(out.recs[1]);
}

// Calls the object reader directly, without the document layer. It returns -1 for a null or
// non-object value and 0 for an object, and resets the record in each case before filling it.
TEST_F(DetailReader, ObjectReader) {
    dv_detail r{};
    r.title = const_cast<char *>("not a heap block");  // dropped, never released
    EXPECT_EQ(dv_parse_detail_obj(nullptr, &r, 0), -1);
    dvt::expect_reset(r);
    // One document supplies both inputs: a string to be refused at index 0 and an object to be
    // read at index 1.
    const std::string json = R"(["x",{"casts":[{"name":"N"}],"videos":[{}]}])";
    yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(dv_parse_detail_obj(yyjson_arr_get(root, 0), &r, 0), -1);
    dvt::expect_reset(r);
    ASSERT_EQ(dv_parse_detail_obj(yyjson_arr_get(root, 1), &r, 0), 0) << "no identifier needed";
    EXPECT_EQ(r.cast_count, 1u);
    EXPECT_EQ(r.video_count, 1u);
    // The record has to be released before it is used again, since the reader drops old pointers
    // without freeing them and the lists would leak.
    dv_free_detail(&r);
    ASSERT_EQ(dv_parse_detail_obj(yyjson_arr_get(root, 1), &r, DV_DETAIL_VIDEOS), 0);
    EXPECT_EQ(r.cast, nullptr);
    EXPECT_EQ(r.video_count, 1u);
    dv_free_detail(&r);
    // The document goes last, because root and the values taken from it belong to it.
    yyjson_doc_free(doc);
}

// Fails each allocation of the reader in turn on a realistic answer with every
// section: 0 with some texts lost, 3 "detail object parse failed" when a list
// block or joined text is refused, 8 for the document or the record.
TEST_F(DetailReader, OutOfMemoryOnAnObject) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const Outcomes o = object_under_failures(
        fixture("detail_full.json"), "detail object parse failed",
        [](const dv_detail &r) {
            EXPECT_EQ(r.cast_count, 3u);
            EXPECT_EQ(r.video_count, 2u);
        },
        0, 0u);
    // Guards against a run in which the injector hardly fires, which would let the other checks
    // pass without testing much.
    EXPECT_GT(o.points, 60);
    // This count is exact: each list block and joined text that is refused fails the object once.
    // Adding a section to the reader or the fixture means raising it.
    EXPECT_EQ(o.seen[DVMOVIE_EBADANSWER], 6)
        << "genres joined, cast, related, pictures, providers, videos";
    EXPECT_GE(o.seen[DVMOVIE_ENOMEM], 2);
}

// Unlike a lone object, a batch does not report a refused list block as a bad answer. The element
// concerned is dropped and the others are kept, so the only codes allowed are success and out of
// memory.
TEST_F(DetailReader, OutOfMemoryInABatch) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string one = fixture("detail_full.json");
    const std::string body = "[" + one + "," + one + "]";
    // Read into its own records before any failure is injected, so it is complete and outlasts the
    // repeated reads into out. Both elements come from the same text, so one reference serves
    // whichever of them survives.
    Details ref;
    ASSERT_EQ(dvt::parse(ref, one), DVMOVIE_OK);
    each_read_failure(
        body,
        [&](long k, int32_t rc) {
            ASSERT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << k << " gave " << rc;
            for (uint64_t i = 0; i < out.count; ++i)
                dvt::expect_record(out[i], ref[0], dvt::within);
            // A single failed allocation can cost one element at most, so a successful read of two
            // must still hold at least one.
            EXPECT_TRUE(rc != DVMOVIE_OK || out.count >= 1) << k;
        },
        1, 0u);
}

// "myProperty" stands in for a "logoUrl" whose copy ran out of memory.
TEST_F(DetailReader, MyPropertyAfterALostLogoCopy) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // Normally the logo is "L". If that copy fails the field is still null, and the reader then
    // takes "M", just as it does for a null "logoUrl". The fallback depends on the field being
    // empty, not on the member being absent.
    expect_stand_in(
        R"({"imDbId":"tt1","watchProviders":[{"logoUrl":"L","myProperty":"M"}]})",
        [](const dv_detail &r) { return r.providers[0].logo; }, "L", "M", 0,
        uint32_t{DV_DETAIL_PROVIDERS});
}

}  // namespace
