// The basic record reader and the integer getter it shares with the detail
// reader.
#include "reader_test.h"

#include <yyjson.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using dvt::fixture;
using Basics = dvt::Records<dv_basic>;

// Lets the tests splice raw JSON members into a small document, so a case states only the member
// it is about.
class BasicReader : public dvt::ReaderTest<dv_basic> {
public:
    // Reads one root object made of `members` and expects a record.
    const dv_basic &one(const std::string &members) {
        // The identifier comes first on purpose. It gives the record something to be kept for, so
        // a case may pass members that yield nothing, and because the first member of a name wins,
        // an imDbId inside `members` would be ignored.
        return only("{\"imDbId\":\"tt1\"," + members + "}");
    }
};

using TextList = std::vector<std::string>;

TextList list_of(char **values, uint64_t count) {
    TextList v;
    for (uint64_t i = 0; i < count; ++i) v.push_back(values[i] ? values[i] : "<none>");
    return v;
}

TEST_F(BasicReader, FullObject) {
    const dv_basic &r =
        full("basic_full.json", {"tt0047478", "The Lantern Keepers", "Seven nights, one light.",
                                 "A lighthouse crew waits out a storm and an old grudge.",
                                 "https://img.example.net/p/tt0047478.jpg", ""});
    dvt::expect_fields(r, {{&dv_basic::id, 40211}, {&dv_basic::year, 1954},
                           {&dv_basic::duration, 207}, {&dv_basic::is_tv, 0}});
    EXPECT_EQ(list_of(r.directors, r.directors_count), (TextList{"Mira Okafor", "Jon Halvorsen"}));
    EXPECT_EQ(list_of(r.genres, r.genres_count), (TextList{"Drama", "Adventure"}));
    ASSERT_EQ(r.ratings_count, 3u);
    // The casts are needed because `source` is a non-const char pointer and a string literal does
    // not convert to that. These entries are only compared, never written or released.
    const dv_rating want[] = {{const_cast<char *>("imDb"), 8.6},
                              {const_cast<char *>("metacritic"), 98.0},
                              {const_cast<char *>("tmdb"), 0.0}};
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_STREQ(r.ratings[i].source, want[i].source) << i;
        // This is an exact comparison, so the reader has to arrive at the same double the compiler
        // makes of 8.6.
        EXPECT_EQ(r.ratings[i].value, want[i].value) << i;
    }
    EXPECT_STREQ(dvmovie_last_error(), "");
}

TEST_F(BasicReader, AbsentMembersKeepTheResetState) {
    const dv_basic &r = one("\"title\":null");
    EXPECT_STREQ(r.imdb_id, "tt1");
    dv_basic want{};
    // The identifier is borrowed from the record under test, which leaves the other fields as the
    // real subject of the comparison.
    want.imdb_id = r.imdb_id;
    // These three use -1 for "not given" because 0 can be a real value, as with a false isTVShow.
    // The numeric id is left at 0, its own default.
    want.year = want.duration = want.is_tv = -1;
    dvt::expect_record(r, want);
}

// A record with no identifier needs a title to be kept.
TEST_F(BasicReader, IdentifierSpellings) {
    for (const dvt::TextCase &c : dvt::identifier_spellings()) {
        // A null `want` means the spelling yields no identifier. Such a root object would be
        // reported as empty, so a title is added to get a record back whose imdb_id can be
        // checked.
        const std::string title = c.want ? "" : R"(,"title":"t")";
        EXPECT_STREQ(only(std::string("{") + c.in + title + "}").imdb_id, c.want) << c.in;
    }
}

TEST_F(BasicReader, FirstMemberOfANameWins) {
    ASSERT_EQ(dvt::parse(out, fixture("basic_first_member_wins.json")), DVMOVIE_OK);
    EXPECT_STREQ(out[0].imdb_id, "tt0000010");
    EXPECT_STREQ(out[0].title, "First");
    EXPECT_EQ(out[0].year, 2001);
    // The first member is read even when only a later one has the type taken.
    const dv_basic &r = one(
        R"("posterUrl":"N/A","posterUrl":"x","id":"7","id":7,"isTVShow":1,"isTVShow":true,)"
        R"("directors":"D","directors":["E"],"genres":[],"genres":"G","ratings":[],"ratings":{"a":1})");
    // "N/A" comes first and reads as an empty text, so the usable "x" behind it is not a fallback.
    EXPECT_STREQ(r.poster_url, "");
    // The first id is the string "7", which is no number, so the default 0 stands although a
    // numeric 7 follows.
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.is_tv, -1);
    ASSERT_EQ(r.directors_count, 1u);
    EXPECT_STREQ(r.directors[0], "D");
    // The empty array comes first and gives no block; the later "G" is not looked at. The same
    // happens to ratings, where an array precedes the object.
    EXPECT_EQ(r.genres, nullptr);
    EXPECT_EQ(r.ratings, nullptr);
}

TEST_F(BasicReader, PictureAddresses) {
    // One table runs against both address members, which follow the same rule. Only the exact
    // spellings "N/A" and "n/a" become an empty text; mixed case or an extra blank keeps the value
    // as it is. A value that is not a string gives null, which stays distinct from the empty text.
    expect_both_read("posterUrl", &dv_basic::poster_url, "pictureUrl", &dv_basic::picture_url, {
        {R"("N/A")", ""},   {R"("n/a")", ""},         {R"("N/a")", "N/a"},
        {R"("n/A")", "n/A"}, {R"(" N/A")", " N/A"},   {R"("N/A ")", "N/A "},
        {R"("")", ""},      {R"("http://x/y")", "http://x/y"},
        {"null", nullptr},  {"0", nullptr},           {"[\"N/A\"]", nullptr},
    });
}

TEST_F(BasicReader, TextMembersTakeOnlyStrings) {
    const dv_basic &r = one(R"("title":1,"tagLine":{"a":"b"},"plot":["p"])");
    EXPECT_EQ(r.title, nullptr);
    EXPECT_EQ(r.tagline, nullptr);
    EXPECT_EQ(r.plot, nullptr);
    const dv_basic &e = one(R"("title":"","tagLine":"caf\u00e9 \ud83c\udfac","plot":"a\"b\\c\nd")");
    EXPECT_STREQ(e.title, "");
    EXPECT_STREQ(e.tagline, "caf\xc3\xa9 \xf0\x9f\x8e\xac");
    EXPECT_STREQ(e.plot, "a\"b\\c\nd");
}

// A \u0000 inside a string ends the text there, in every rule that reads it.
TEST_F(BasicReader, EscapedNulCutsTheText) {
    const dv_basic &r = one(
        R"("title":"ab\u0000cd","plot":"\u0000x","posterUrl":"N/A\u0000x",)"
        R"("directors":"Ann\u0000Bo","genres":"Drama\u0000, Comedy","ratings":{"im\u0000Db":1})");
    EXPECT_STREQ(r.title, "ab");
    EXPECT_STREQ(r.plot, "");
    EXPECT_STREQ(r.poster_url, "");
    ASSERT_EQ(r.directors_count, 1u);
    EXPECT_STREQ(r.directors[0], "Ann");
    // The cut also comes before the split at commas, so Comedy is never seen and one genre
    // remains.
    ASSERT_EQ(r.genres_count, 1u);
    EXPECT_STREQ(r.genres[0], "Drama");
    ASSERT_EQ(r.ratings_count, 1u);
    EXPECT_STREQ(r.ratings[0].source, "im");
    // A member name with a NUL in it is another name.
    const dv_basic &k = one(R"("title\u0000x":"no","year\u0000":5)");
    EXPECT_EQ(k.title, nullptr);
    EXPECT_EQ(k.year, -1);
}

// ji through "year": integers by their low 32 bits, reals truncated toward
// zero and saturated at the int32 range, anything else leaves -1.
TEST_F(BasicReader, IntegerGetter) {
    // 4294969306 is 4294967296 + 2010, so its low 32 bits give 2010, and 2147483648 wraps to
    // INT32_MIN. Written as 2147483648.0 the same number is a real and saturates at INT32_MAX
    // instead. An integer such as 4294967295 wraps to -1 and cannot be told from a missing year.
    const struct {
        const char *value;
        int32_t want;
    } cases[] = {
        {"2010", 2010},
        {"-7", -7},
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294969306", 2010},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"9223372036854775807", -1},
        {"-9223372036854775808", 0},
        {"18446744073709551615", -1},
        {"2010.9", 2010},
        {"-3.7", -3},
        {"-0.5", 0},
        {"1e-300", 0},
        {"2.0e3", 2000},
        {"2147483647.9", INT32_MAX},
        {"2147483648.0", INT32_MAX},
        {"-2147483648.9", INT32_MIN},
        {"-2147483649.0", INT32_MIN},
        {"1e10", INT32_MAX},
        {"-1e10", INT32_MIN},
        {"1.7976931348623157e308", INT32_MAX},
        {"-1.7976931348623157e308", INT32_MIN},
        {"18446744073709551616", INT32_MAX},            // beyond uint64: a real
        {"-9223372036854775809", INT32_MIN},            // beyond int64: a real
        {"123456789012345678901234567890", INT32_MAX},  // likewise
        {"\"2010\"", -1},
        {"null", -1},
        {"true", -1},
        {"[2010]", -1},
        {"{\"y\":2010}", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(one(std::string("\"year\":") + c.value).year, c.want) << c.value;
    // Both members go through the same getter but start from different defaults. The string "5"
    // leaves id at 0, where year would show -1, and 12.99 is truncated to 12.
    const dv_basic &r = one(R"("id":"5","duration":12.99)");
    EXPECT_EQ(r.id, 0) << "id stays 0 without a number";
    EXPECT_EQ(r.duration, 12);
    EXPECT_EQ(one(R"("id":-12)").id, -12);
}

TEST_F(BasicReader, TvFlag) {
    // Only JSON booleans count. The numbers 1 and 0 leave -1, so a numeric flag reads as unknown
    // and not as true or false.
    const struct {
        const char *value;
        int32_t want;
    } cases[] = {{"true", 1}, {"false", 0}, {"1", -1}, {"0", -1}, {"\"true\"", -1}, {"null", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(one(std::string("\"isTVShow\":") + c.value).is_tv, c.want) << c.value;
}

// A value of a list member, whether it gives a list block, and the texts.
struct ListCase {
    // Raw JSON, pasted unquoted after the member name, so a string case must bring its own quotes.
    const char *value;
    // Kept apart from `want` because a list without texts may or may not have a block: [1,null]
    // gives one, [] does not.
    bool block;
    TextList want;
};

// Takes pointers to members so that directors and genres can share the loop. It is a free
// function, which is why `one` has to be public in the fixture class.
void expect_lists(BasicReader &t, const char *member, char **dv_basic::*list,
                  uint64_t dv_basic::*count, std::initializer_list<ListCase> cases) {
    for (const auto &c : cases) {
        const dv_basic &r = t.one(std::string("\"") + member + "\":" + c.value);
        EXPECT_EQ(r.*list != nullptr, c.block) << c.value;
        EXPECT_EQ(list_of(r.*list, r.*count), c.want) << c.value;
    }
}

TEST_F(BasicReader, DirectorShapes) {
    // An array gets its block when it has any element at all, even if none is a string. Elements
    // that are not strings are skipped without leaving a gap, while an empty string is kept:
    // [1,"A",null,["B"],"",{}] gives "A" and "".
    expect_lists(*this, "directors", &dv_basic::directors, &dv_basic::directors_count, {
        {R"("Ann Lee")", true, {"Ann Lee"}},
        {R"("A, B")", true, {"A, B"}},  // a director string is never split
        {R"("")", true, {""}},
        {R"(["A","B"])", true, {"A", "B"}},
        {R"([1,"A",null,["B"],"",{}])", true, {"A", ""}},
        {R"([1,null])", true, {}},
        {R"([])", false, {}},
        {R"({"name":"A"})", false, {}},
        {R"(7)", false, {}},
        {R"(null)", false, {}},
    });
}

// The split rules, byte for byte.
TEST_F(BasicReader, GenreShapes) {
    // A comma ends a piece, and a further piece exists only if characters follow it. So "Drama,"
    // gives one text, "Drama, " gives a second one that is trimmed to nothing, and ",," gives two
    // empty ones. An empty string has no piece and no block, unlike an empty director string,
    // which is kept as one text.
    expect_lists(*this, "genres", &dv_basic::genres, &dv_basic::genres_count, {
        {R"("Drama, Comedy")", true, {"Drama", "Comedy"}},
        {R"(" Drama ,Comedy ")", true, {"Drama", "Comedy"}},
        {R"("Drama,")", true, {"Drama"}},
        {R"("Drama,,Comedy")", true, {"Drama", "", "Comedy"}},
        {R"("Drama, ")", true, {"Drama", ""}},
        {R"("   ")", true, {""}},
        {R"(",")", true, {""}},
        {R"(",,")", true, {"", ""}},
        {R"("Drama")", true, {"Drama"}},
        {R"("\tDrama\t, Sci Fi")", true, {"\tDrama\t", "Sci Fi"}},  // only spaces are blanks
        {R"("a,b,c,d,e,f,g,h,i")", true, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {R"("")", false, {}},
        {R"(["Drama, Comedy"," x "])", true, {"Drama, Comedy", " x "}},  // array items stay whole
        {R"([3,"War"])", true, {"War"}},
        {R"([false])", true, {}},
        {R"([])", false, {}},
        {R"(null)", false, {}},
        {R"({})", false, {}},
    });
}

TEST_F(BasicReader, RatingsInMemberOrder) {
    ASSERT_EQ(dvt::parse(out, fixture("basic_ratings_members.json")), DVMOVIE_OK);
    const dv_basic &r = out[0];
    const struct {
        const char *source;
        double value;
    } want[] = {{"imDb", 7.5},       {"metacritic", 8.0}, {"rottenTomatoes", 0.0},
                {"huge", -1.0},      {"negative", -2.0},  {"none", 0.0},
                {"list", 0.0},       {"imDb", 1.0}};
    // This has to be fatal: the loop below indexes r.ratings up to the size of `want` and would
    // run past a shorter block.
    ASSERT_EQ(r.ratings_count, std::size(want)) << "every member gives an entry, repeats too";
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_STREQ(r.ratings[i].source, want[i].source) << i;
        EXPECT_EQ(r.ratings[i].value, want[i].value) << i;
    }
    // An empty object still gives a block with a count of 0, unlike an empty genres or directors
    // array. Callers must go by the count and not by the pointer.
    const dv_basic &empty = one(R"("ratings":{})");
    EXPECT_NE(empty.ratings, nullptr);
    EXPECT_EQ(empty.ratings_count, 0u);
    // Only an object is accepted. Even an array holding a well-formed rating object gives no
    // block.
    for (const char *v : {"[{\"imDb\":7}]", "7.5", "null", "\"imDb\""}) {
        const dv_basic &no = one(std::string("\"ratings\":") + v);
        EXPECT_EQ(no.ratings, nullptr) << v;
        EXPECT_EQ(no.ratings_count, 0u) << v;
    }
}

// Every shape of answer and every result with its message. Many rows share
// one assertion: rc, count, whether a block is handed out, and the error text.
TEST_F(BasicReader, DocumentShapes) {
    // The optional last value 1 asks for an array root, so a lone object is refused while null
    // still counts as empty. A root object needs a title or an identifier to be kept, but an
    // object inside an array is kept even as {}. An array without usable elements reports
    // DVMOVIE_EEMPTY and yet hands out a block, so the caller has to release it in spite of the
    // result.
    expect_documents({
        {"", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {" \n\t", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"{", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"title":"A"} x)", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"title":"A"}{})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"([{"title":"A"},])", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"(/* c */ {"title":"A"})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({'title':'A'})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"{\"title\":\"\xff\"}", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"{\"title\":\"\xc3\"}", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"{\"title\":\"\xed\xa0\x80\"}", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"\xef\xbb\xbf{\"title\":\"A\"}", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"title":"A\q"})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"year":1e400})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"year":-1e400})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"year":NaN})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"year":Infinity})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {R"({"year":01})", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed"},
        {"\"tt1\"", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"12", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"true", DVMOVIE_EBADANSWER, 0, false, "unexpected JSON root type"},
        {"null", DVMOVIE_EEMPTY, 0, false, ""},
        {"{}", DVMOVIE_EEMPTY, 0, false, ""},
        {R"({"plot":"p","year":2000})", DVMOVIE_EEMPTY, 0, false, ""},
        {R"({"title":null,"imDbId":1})", DVMOVIE_EEMPTY, 0, false, ""},
        {R"({"title":"A"})", DVMOVIE_OK, 1, true, ""},
        {R"({"imDbId":""})", DVMOVIE_OK, 1, true, ""},
        {" {\"title\":\"A\"}\r\n ", DVMOVIE_OK, 1, true, ""},
        {"[]", DVMOVIE_EEMPTY, 0, true, ""},
        {"[null,null]", DVMOVIE_EEMPTY, 0, true, ""},
        {R"([1,"x",true,[],null])", DVMOVIE_EEMPTY, 0, true, ""},
        {R"([{"title":"A"},{"title":"B"}])", DVMOVIE_OK, 2, true, ""},
        {R"([{"plot":"p"}])", DVMOVIE_OK, 1, true, ""},  // kept inside an array
        {R"([{}])", DVMOVIE_OK, 1, true, ""},
        {R"({"title":"A"})", DVMOVIE_EBADANSWER, 0, false, "expected JSON array", 1},
        {"\"x\"", DVMOVIE_EBADANSWER, 0, false, "expected JSON array", 1},
        {"0", DVMOVIE_EBADANSWER, 0, false, "expected JSON array", 1},
        {"null", DVMOVIE_EEMPTY, 0, false, "", 1},
        {"[]", DVMOVIE_EEMPTY, 0, true, "", 1},
        {R"([{"title":"A"},{"title":"B"}])", DVMOVIE_OK, 2, true, "", 1},
        {"[", DVMOVIE_EBADANSWER, 0, false, "yyjson parse failed", 1},
    });
}

TEST_F(BasicReader, NoBodyAndLength) {
    // Junk values go in so that a return without touching the outs would show. The pointer must
    // never be followed or released.
    out.recs = reinterpret_cast<dv_basic *>(0x1);
    out.count = 9;
    EXPECT_EQ(dv_parse_basic_doc(nullptr, 0, &out.recs, &out.count, 0), DVMOVIE_EEMPTY);
    EXPECT_STREQ(dvmovie_last_error(), "empty body");
    EXPECT_EQ(out.recs, nullptr) << "outs are cleared on entry";
    EXPECT_EQ(out.count, 0u);

    // The length bounds what is read; 0 measures up to the NUL.
    const char body[] = "{\"title\":\"A\"}garbage";
    // 13 is the exact length of {"title":"A"}, so the trailing "garbage" is outside what is read.
    EXPECT_EQ(dv_parse_basic_doc(body, 13, &out.recs, &out.count, 0), DVMOVIE_OK);
    EXPECT_STREQ(out[0].title, "A");
    // The reader overwrites the outs on entry without looking at them, so the block of the last
    // call has to be let go before the next one.
    out.clear();
    EXPECT_EQ(dv_parse_basic_doc(body, 0, &out.recs, &out.count, 0), DVMOVIE_EBADANSWER);
    // The literal holds 13 bytes of JSON, the written NUL and the implied terminator. sizeof minus
    // 1 is therefore 14 and takes in the written NUL, while a length of 0 stops in front of it.
    const char with_nul[] = "{\"title\":\"A\"}\0";
    EXPECT_EQ(dv_parse_basic_doc(with_nul, sizeof with_nul - 1, &out.recs, &out.count, 0),
              DVMOVIE_EBADANSWER)
        << "a NUL inside the given length is not JSON";
    EXPECT_EQ(dv_parse_basic_doc(with_nul, 0, &out.recs, &out.count, 0), DVMOVIE_OK);
}

TEST_F(BasicReader, BatchSkipsAndReusesSlots) {
    ASSERT_EQ(dvt::parse(out, fixture("basic_batch_mixed.json"), 1), DVMOVIE_OK);
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(out[0].imdb_id, nullptr);
    EXPECT_STREQ(out[0].title, "Only A Title");
    EXPECT_STREQ(out[1].imdb_id, "tt0000002");
    EXPECT_EQ(out[1].title, nullptr);
    // A rejected element is released before its slot is reused or left.
    ASSERT_EQ(dvt::parse(out, R"([{"title":"A"},"x"])", 1), DVMOVIE_OK);
    ASSERT_EQ(out.count, 1u);
    // Reads one slot past the count on purpose. The block has room for both array elements, and
    // the slot left over must be in the reset state so that nothing stale can be released through
    // it.
    dvt::expect_reset(out.recs[1]);
}

TEST_F(BasicReader, SingleReadingHandsOutEveryRecordOfAnArray) {
    // Without the request for an array root, an array is still accepted and is not cut down to its
    // first element.
    ASSERT_EQ(dvt::parse(out, R"([{"imDbId":"tt1"},{"imDbId":"tt2"}])"), DVMOVIE_OK);
    ASSERT_EQ(out.count, 2u);
    EXPECT_STREQ(out[1].imdb_id, "tt2");
}

TEST_F(BasicReader, DeepNesting) {
    // Opening brackets alone are a syntax error. Once closed they form a valid array whose single
    // element is no object, hence the empty result. At this depth a parser or reader that recursed
    // once per level would risk running out of stack.
    const std::string opens(100000, '[');
    EXPECT_EQ(dvt::parse(out, opens), DVMOVIE_EBADANSWER);
    EXPECT_EQ(dvt::parse(out, opens + std::string(100000, ']')), DVMOVIE_EEMPTY);
    std::string objects;
    // Each level is an object whose title is the next object, so the outermost has neither a text
    // title nor an identifier and counts as empty. Wrapped in an array, the same object is kept,
    // because that check applies only to a root object.
    for (int i = 0; i < 50000; ++i) objects += "{\"title\":";
    objects += "\"x\"" + std::string(50000, '}');
    EXPECT_EQ(dvt::parse(out, objects), DVMOVIE_EEMPTY) << "a title that is an object is none";
    EXPECT_EQ(dvt::parse(out, "[" + objects + "]", 1), DVMOVIE_OK);
}

TEST_F(BasicReader, ObjectReader) {
    // Value initialisation leaves year, duration and is_tv at 0, whereas the reset state has -1.
    // The check after the failed call therefore shows that the reader resets the record even when
    // it is given no object.
    dv_basic r{};
    EXPECT_EQ(dv_parse_basic_obj(nullptr, &r), -1);
    dvt::expect_reset(r);
    // What the record held is dropped without being released: these are not
    // heap blocks, so a release would crash.
    r.title = const_cast<char *>("not a heap block");
    // A count without a list behind it: the reader must overwrite it and not walk three entries of
    // a null pointer.
    r.genres_count = 3;
    const std::string json = R"([1,{"title":"T","year":3}])";
    yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(dv_parse_basic_obj(root, &r), -1) << "an array is not an object";
    dvt::expect_reset(r);
    EXPECT_EQ(dv_parse_basic_obj(yyjson_arr_get(root, 0), &r), -1);
    ASSERT_EQ(dv_parse_basic_obj(yyjson_arr_get(root, 1), &r), 0);
    EXPECT_STREQ(r.title, "T");
    EXPECT_EQ(r.year, 3);
    EXPECT_EQ(r.imdb_id, nullptr);
    // The document goes first, so the title check after it only holds if the record owns a copy of
    // the text.
    yyjson_doc_free(doc);
    EXPECT_STREQ(r.title, "T") << "records do not point into the document";
    // This record is a local that was filled directly, outside `out`, so the test has to release
    // it itself.
    dv_free_basic(&r);
}

// Fails each allocation of a reader in turn. A root object gives 0 (texts may
// be lost), 3 with "basic object parse failed" (a list block), or 8; every
// record read stays within the full read and nothing leaks.
TEST_F(BasicReader, OutOfMemoryOnAnObject) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // The empty callback adds no check of its own for the records that are still read.
    const Outcomes o = object_under_failures(fixture("basic_full.json"),
                                             "basic object parse failed", [](const dv_basic &) {});
    EXPECT_GT(o.points, 15);
    // More than one failure point must still end in DVMOVIE_OK, since a text that cannot be copied
    // is lost without failing the object.
    EXPECT_GT(o.seen[DVMOVIE_OK], 1);
    // An exact count: each of the three lists has one block, and failing it is what turns the
    // object into a parse error.
    EXPECT_EQ(o.seen[DVMOVIE_EBADANSWER], 3) << "the blocks of directors, genres and ratings";
    EXPECT_GE(o.seen[DVMOVIE_ENOMEM], 2) << "the document and the record";
}

TEST_F(BasicReader, OutOfMemoryInABatch) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const std::string one = fixture("basic_full.json");
    // Three good objects with a null between them. The null takes no slot, so a full reading
    // counts 3.
    const std::string body = "[" + one + ",null," + one + "," + one + "]";
    // The reference needs its own holder, because `out` is filled anew for each failure point.
    Basics ref;
    ASSERT_EQ(dvt::parse(ref, one), DVMOVIE_OK);
    bool dropped = false;
    each_read_failure(
        body,
        [&](long k, int32_t rc) {
            // DVMOVIE_EBADANSWER is not allowed here: in an array a list block that cannot be had
            // costs that element, not the whole answer.
            ASSERT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << k << " gave " << rc;
            EXPECT_EQ(out.recs != nullptr, rc == DVMOVIE_OK) << k;
            if (rc == DVMOVIE_OK) {
                // One failure drops at most one element; the others move up.
                EXPECT_GE(out.count, 2u) << k;
                dropped |= out.count == 2;
                // All three objects have the same text, so whichever survive can be compared with
                // the one reference. The comparison is the looser `within`, as a failed allocation
                // may have cost a text.
                for (uint64_t i = 0; i < out.count; ++i)
                    dvt::expect_record(out[i], ref[0], dvt::within);
            }
        },
        1);
    // Makes sure that some failure point really removed an element; otherwise the checks above
    // could pass without the drop ever happening.
    EXPECT_TRUE(dropped);
}

}  // namespace
