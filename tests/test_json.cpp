// The JSON export of basic and detail results.
#include "alloc_inject.h"
#include "comma_locale.h"
#include "fill_results.h"
#include "json_doc.h"
#include "test_backend.h"

#include <yyjson.h>

#include <cfenv>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <locale.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using dvt::describe;
// The export as a string; "<none>" for a null result. The text is released.
using dvt::take_text;

// Exports one record at a time. The helpers clear the lists, add the record as number 0 and hand
// back its JSON, so a test can call them repeatedly without results piling up. The store owns the
// texts and arrays the sample records point to.
class Json : public dvt::LibraryTest {
protected:
    // The only record of the basic list, replacing what was there.
    std::string basic_json(const dv_basic &r) {
        dv_clear_results();
        dvt::add_basic(r);
        return take_text(dvmovie_basic_to_json(0));
    }
    std::string detail_json(const dv_detail &r) {
        dv_clear_results();
        dvt::add_detail(r);
        return take_text(dvmovie_detail_to_json(0));
    }
    // How a text comes out, quotes included.
    std::string text_json(const char *s) {
        // The text travels as the title of an otherwise blank record.
        dv_basic r = dvt::blank_basic();
        r.title = const_cast<char *>(s);
        std::string all = basic_json(r);
        // The 8 is the length of "title": with its quotes and colon. The end is found by the next
        // member's key; quotes inside a text come out escaped, so a text can't imitate that key.
        size_t from = all.find("\"title\":") + 8, to = all.find(",\"tagLine\":");
        return all.substr(from, to - from);
    }
    dvt::RecordStore store;
};

// The full export of a record with nothing set: texts are null, numbers -1 except the id, lists
// empty. LongTextsAreExportedWhole reuses everything after the first member, so imDbId must stay
// in front.
const char blank_basic_json[] =
    R"({"imDbId":null,"title":null,"tagLine":null,"plot":null,"posterUrl":null,)"
    R"("pictureUrl":null,"id":0,"year":-1,"duration":-1,"isTVShow":null,"directors":[],)"
    R"("genres":[],"ratings":{}})";

// Gives text members of a record their texts, owned by the store.
template <class R>
void set_texts(dvt::RecordStore &store, R &r,
               std::initializer_list<std::pair<char *R::*, const char *>> texts) {
    // Each pair names a member by pointer. Members not listed keep their blank value and so come
    // out as null.
    for (const auto &t : texts) r.*t.first = store.text(t.second);
}

TEST_F(Json, WorkedExamples) {
    dv_basic b = dvt::blank_basic();
    // An empty text and a missing one differ: posterUrl is set to "" and comes out as "", while
    // tagLine stays unset and comes out as null.
    set_texts(store, b, {{&dv_basic::imdb_id, "tt0111161"}, {&dv_basic::title, "She said \"hi\""},
                         {&dv_basic::plot, "Line one\nline two"}, {&dv_basic::poster_url, ""}});
    b.id = 42, b.year = 1994, b.duration = 142, b.is_tv = 0;
    b.directors = store.texts({"A. Director"});
    b.directors_count = 1;
    b.genres = store.texts({"Drama", "Crime"});
    b.genres_count = 2;
    // The list becomes an object with the source as key. The value 80.0 is written as 80, because
    // "%g" drops trailing zeros.
    b.ratings =
        store.array<dv_rating>({{store.text("imDb"), 9.3}, {store.text("metacritic"), 80.0}});
    b.ratings_count = 2;
    EXPECT_EQ(basic_json(b),
              R"({"imDbId":"tt0111161","title":"She said \"hi\"","tagLine":null,)"
              R"("plot":"Line one\nline two","posterUrl":"","pictureUrl":null,"id":42,)"
              R"("year":1994,"duration":142,"isTVShow":false,"directors":["A. Director"],)"
              R"("genres":["Drama","Crime"],"ratings":{"imDb":9.3,"metacritic":80}})");

    dv_detail d = dvt::blank_detail();
    set_texts(store, d, {{&dv_detail::imdb_id, "tt0111161"}, {&dv_detail::title, "T"},
                         {&dv_detail::title_type, "movie"}, {&dv_detail::genres, "Crime, Drama"},
                         {&dv_detail::directors, "A. Director"},
                         // Fields the export leaves out do not show.
                         {&dv_detail::trailer_url, "trailer"}, {&dv_detail::extension1, "ext"},
                         {&dv_detail::logo_base64, "logo"}});
    d.id = 42, d.start_year = 1994, d.end_year = -1, d.runtime = 142, d.imdb_rating = 9.3;
    d.is_tv = 1;  // left out too
    // The detail export writes these lists as counts alone: two cast entries give "nCasts":2, and
    // their names appear nowhere.
    d.cast = store.array<dv_cast>({{store.text("A"), nullptr, nullptr, nullptr, nullptr},
                                   {store.text("B"), nullptr, nullptr, nullptr, nullptr}});
    d.cast_count = 2;
    d.videos = store.array<dv_video>({{store.text("v"), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0}});
    d.video_count = 1;
    d.related = store.texts({"tt1", "tt2", "tt3"});
    d.related_count = 3;
    EXPECT_EQ(detail_json(d),
              R"({"imDbId":"tt0111161","title":"T","originalTitle":null,"tagLine":null,)"
              R"("plot":null,"posterUrl":null,"pictureUrl":null,"titleType":"movie",)"
              R"("genres":"Crime, Drama","directors":"A. Director","id":42,"startYear":1994,)"
              R"("endYear":-1,"runtimeMinutes":142,"imDbRating":9.3,"nCasts":2,"nPictures":0,)"
              R"("nProviders":0,"nVideos":1,"nRelated":3})");
}

// A raw text and its expected JSON form, quotes included. The raw string literals on the output
// side keep backslashes as they stand.
struct Escape {
    const char *in;
    const char *out;
};

TEST_F(Json, EscapeTable) {
    const Escape cases[] = {
        {"", R"("")"},
        {"\t", R"("\t")"},
        {"\n", R"("\n")"},
        {"\r", R"("\r")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\x01", R"("\u0001")"},
        {"\x08", R"("\u0008")"},  // backspace and form feed take the long form
        {"\x0c", R"("\u000c")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {" /~\x7f", "\" /~\x7f\""},  // solidus and DEL as they are
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"\xff\xfe\x80", "\"\xff\xfe\x80\""},  // invalid UTF-8 passes through
        {"a\tb\\c\x01" "d", R"("a\tb\\c\u0001d")"},
        {"\"quoted\"", R"("\"quoted\"")"},
        {"\n\n\x02\x02", R"("\n\n\u0002\u0002")"},
        {"plain text", R"("plain text")"},
    };
    for (const Escape &c : cases) EXPECT_EQ(text_json(c.in), c.out) << c.in;
    // A null text is the bare word null, without the quotes an empty text gets.
    EXPECT_EQ(text_json(nullptr), "null");
}

TEST_F(Json, AbsentValuesAndEmptyLists) {
    EXPECT_EQ(basic_json(dvt::blank_basic()), blank_basic_json);
    // Genres and directors are single texts in a detail record, so when absent they are null and
    // not [] as in a basic one. An absent rating is null as well.
    EXPECT_EQ(detail_json(dvt::blank_detail()),
              R"({"imDbId":null,"title":null,"originalTitle":null,"tagLine":null,"plot":null,)"
              R"("posterUrl":null,"pictureUrl":null,"titleType":null,"genres":null,)"
              R"("directors":null,"id":0,"startYear":-1,"endYear":-1,"runtimeMinutes":-1,)"
              R"("imDbRating":null,"nCasts":0,"nPictures":0,"nProviders":0,"nVideos":0,)"
              R"("nRelated":0})");
}

TEST_F(Json, Numbers) {
    struct Tv {
        int32_t is_tv;
        const char *out;
    };
    // Only 1 and 0 have a meaning; other values, such as 2, count as unknown and give null.
    for (Tv c : {Tv{1, "true"}, Tv{0, "false"}, Tv{-1, "null"}, Tv{2, "null"}}) {
        dv_basic r = dvt::blank_basic();
        r.is_tv = c.is_tv;
        EXPECT_NE(basic_json(r).find(std::string("\"isTVShow\":") + c.out + ","),
                  std::string::npos)
            << c.is_tv;
    }
    dv_basic ints = dvt::blank_basic();
    ints.id = INT32_MIN;
    ints.year = INT32_MAX;
    EXPECT_NE(basic_json(ints).find(R"("id":-2147483648,"year":2147483647,"duration":-1,)"),
              std::string::npos);

    struct Real {
        double v;
        const char *out;
    };
    // "%g" keeps six significant digits: 7.123456789 becomes 7.12346, and 1234567 becomes
    // 1.23457e+06. The exponent form starts at 1e6, so 100000 is still written in full.
    const Real reals[] = {{9.3, "9.3"},         {80.0, "80"},       {1234567.0, "1.23457e+06"},
                          {0.0, "0"},           {-2.5, "-2.5"},     {1e-7, "1e-07"},
                          {100000.0, "100000"}, {1e6, "1e+06"},     {7.123456789, "7.12346"}};
    for (const Real &c : reals) {
        dv_basic r = dvt::blank_basic();
        r.ratings = store.array<dv_rating>({{store.text("s"), c.v}});
        r.ratings_count = 1;
        // The closing braces belong to the search: without them an expected 7.12346 would also
        // match a longer number that starts the same way.
        EXPECT_NE(basic_json(r).find(std::string("\"ratings\":{\"s\":") + c.out + "}}"),
                  std::string::npos)
            << c.out;
        dv_detail d = dvt::blank_detail();
        d.imdb_rating = c.v;
        EXPECT_NE(detail_json(d).find(std::string("\"imDbRating\":") + c.out + ","),
                  std::string::npos)
            << c.out;
    }
    // Sizes print unsigned and whole (the export reads only the count).
    dv_clear_results();
    dvt::add_detail(dvt::blank_detail());
    // 2 to the 40th doesn't fit in 32 bits, so a count narrowed on the way would show. No array
    // stands behind it.
    g_dv.details[0].related_count = uint64_t{1} << 40;
    EXPECT_NE(take_text(dvmovie_detail_to_json(0)).find(R"("nRelated":1099511627776})"),
              std::string::npos);
    // Put back, so that clearing the lists doesn't take the count for the length of a real array.
    g_dv.details[0].related_count = 0;
}

// printf's own text, the reference for every number the export writes.
std::string printf_text(const char *fmt, ...) {
    // A text that doesn't fit, or a failed conversion, gives "<error>", so a comparison fails
    // visibly and never runs on a cut text. The number's form follows the current locale and
    // rounding mode, which the tests below rely on.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return n < 0 || n >= int(sizeof buf) ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> split(const std::string &s, char sep) {
    // Starting with one empty piece makes the result one longer than the number of separators:
    // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Doubles where "%g" is easy to get wrong: exact ties at the sixth digit, the
// carry into a seventh, both borders of the plain form and their neighbours,
// signed zero, subnormals, huge values, infinities and NaN; each also negated.
std::vector<double> hard_reals() {
    // For example, to nearest, 999999.5 has no six-digit neighbour above it but 1000000, so it is
    // written as 1e+06, while 999999.4 stays 999999.
    std::vector<double> v = {
        0.0,        0.1,          0.5,         1.5,           2.5,          9.3,
        80.0,       1e-5,         1e-4,        1e-3,          123456.5,     123457.5,
        12345.25,   12345.75,     1234.125,    1234.375,      0.0009765625, 999999.5,
        999999.4,   999999.6,     99999.95,    99999.94,      9.999995,     9.9999949999,
        0.000099999995, 0.00009999994, 0.00010000049, 0.00012345650, 1.0000005, 1.0000015,
        1e21,       1e6,          1e5,         100000.5,      1234567.0,    7.123456789,
        1e-7,       1e100,        1e308,       DBL_MAX,       DBL_MIN,      DBL_TRUE_MIN,
        1e-310,     0.3,          2.0 / 3,     1.0 / 3,       3.14159265,   65536.0,
        4294967296.0, 0.000123456789, 100.0,   10.0,          1.0,          999.9995,
        8.1,        7.9,          74.0,        88.0,          0.05,         0.25,
        HUGE_VAL,   std::nan(""),
    };
    // For each border, the very next double below and above it, where a decision based on an
    // inexact power of ten would go wrong first.
    for (double b : {1e-5, 1e-4, 1e6, 999999.5, 99999.95, 0.5, 1.0, 100000.0, 9.999995})
        for (double to : {0.0, HUGE_VAL}) v.push_back(std::nextafter(b, to));
    // The size is taken before the loop, because the loop itself lengthens the vector. Negating
    // also adds -0.0 and negative infinity.
    size_t n = v.size();
    for (size_t k = 0; k < n; ++k) v.push_back(-v[k]);
    return v;
}

// Random doubles of every kind: any bit pattern, any magnitude around the
// plain form, short decimals (which round near a tie), and exact ties
// (odd / 2^(k+1) is a half at the k-th decimal).
std::vector<double> random_reals(size_t each) {
    // The fixed seed makes a failure come back on the next run.
    std::mt19937_64 rng(20240611);
    std::vector<double> v;
    for (size_t i = 0; i < each; ++i) {
        uint64_t bits = rng();
        double d;
        // Copying the bits gives any double at all, including NaN, infinities and subnormals.
        std::memcpy(&d, &bits, sizeof d);
        v.push_back(d);
        // The exponents run from -7 to 8, so the values fall on both sides of 1e-4 and 1e6, where
        // "%g" changes form.
        v.push_back(std::pow(10.0, std::uniform_real_distribution<double>(-7, 8)(rng)) *
                    (rng() % 2 ? 1 : -1));
        // An integer of up to eight digits with its decimal point moved up to eleven places:
        // 12345678 over 1000 is 12345.678.
        v.push_back(static_cast<double>(rng() % 100000000) / std::pow(10.0, rng() % 12));
        int k = static_cast<int>(rng() % 10);
        double scale = std::ldexp(1.0, -(k + 1));
        // The range keeps six digits up to the k-th decimal. For k = 2 the scale is 1/8 and the
        // odd number lies between 8000 and 80000; 8001 gives 1000.125, exactly halfway between
        // 1000.12 and 1000.13.
        double lo = 1e5 / std::pow(10.0, k) / scale, hi = 1e6 / std::pow(10.0, k) / scale;
        uint64_t odd = static_cast<uint64_t>(lo + (hi - lo) * (rng() % 1000000) / 1e6) | 1;
        v.push_back(static_cast<double>(odd) * scale);
    }
    return v;
}

// Every value through the ratings of a basic record, 64 at a time, against
// printf's "%g"; a mismatch names the value.
class JsonNumbers : public Json {
protected:
    static constexpr size_t per_record = 64;
    // Builds one basic record with 64 ratings and one blank detail record. The tests then change
    // the numbers in place, so thousands of values need no new records. The base set-up must run
    // first, before anything is added to the lists.
    void SetUp() override {
        Json::SetUp();
        dv_basic b = dvt::blank_basic();
        std::vector<dv_rating> ratings(per_record, dv_rating{store.text("r"), 0.0});
        b.ratings = store.array(ratings);
        b.ratings_count = per_record;
        dvt::add_basic(b);
        dvt::add_detail(dvt::blank_detail());
    }
    void check_reals(const std::vector<double> &values) {
        // Points into the record in the list, the one the export reads, and not at the local
        // record of SetUp.
        dv_rating *ratings = g_dv.basics[0].ratings;
        for (size_t from = 0; from < values.size(); from += per_record) {
            // The record has a fixed 64 ratings, so a short last chunk is filled up with zeros,
            // which are compared like the rest.
            std::vector<double> chunk(per_record, 0.0);
            for (size_t k = 0; k < per_record && from + k < values.size(); ++k)
                chunk[k] = values[from + k];
            std::string want = "\"ratings\":{";
            for (size_t k = 0; k < per_record; ++k) {
                ratings[k].value = chunk[k];
                // The reference is made at the moment of comparison, under the same rounding mode
                // as the export.
                want += (k ? ",\"r\":" : "\"r\":") + printf_text("%g", chunk[k]);
            }
            want += "}}";
            std::string got = take_text(dvmovie_basic_to_json(0));
            size_t at = got.find("\"ratings\":{");
            // Ratings are the last member, so comparing to the end of the text covers the closing
            // braces too.
            if (at != std::string::npos && got.compare(at, std::string::npos, want) == 0) continue;
            // Only after a mismatch are both texts cut at the commas. The first piece carries the
            // object's opening and the first value, so piece k belongs to chunk[k].
            std::vector<std::string> g = split(at == std::string::npos ? got : got.substr(at), ','),
                                     w = split(want, ',');
            size_t k = 0;
            while (k < g.size() && k < w.size() && g[k] == w[k]) ++k;
            // The hexadecimal form names the double exactly. If the texts differ past the last
            // value, k is beyond the chunk, and 0 is printed instead of reading outside it.
            ADD_FAILURE() << printf_text("%a", k < per_record ? chunk[k] : 0.0) << " ("
                          << printf_text("%.17g", k < per_record ? chunk[k] : 0.0)
                          << "): wrote " << (k < g.size() ? g[k] : "<end>") << ", printf "
                          << (k < w.size() ? w[k] : "<end>");
            // One mismatch ends the check; a systematic error would otherwise report thousands.
            return;
        }
    }
};

TEST_F(JsonNumbers, RealsAsPrintfWritesThem) {
    check_reals(hard_reals());
    check_reals(random_reals(20000));
    // The detail export's rating takes the same path.
    for (double v : hard_reals()) {
        g_dv.details[0].imdb_rating = v;
        // The comma before the key and the next key after the value pin the whole number. NaN
        // stands for an absent rating in this member and is expected as null.
        std::string want = std::string(",\"imDbRating\":") +
                           (std::isnan(v) ? "null" : printf_text("%g", v)) + ",\"nCasts\":";
        EXPECT_NE(take_text(dvmovie_detail_to_json(0)).find(want), std::string::npos) << want;
    }
}

TEST_F(JsonNumbers, RealsFollowTheRoundingMode) {
    // Under another rounding mode printf rounds differently (1.00001 upward
    // here), and so does the export, in every mode.
    const std::vector<double> values = {1.0000001, -1.0000001, 9.3, 123456.5, 7.123456789, 0.5};
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // 1.0000001 needs more than six digits; upward it becomes 1.00001, to nearest plain 1.
    std::string upward = printf_text("%g", 1.0000001);
    check_reals(values);
    // The usual mode comes back before the result is judged, so a failure here doesn't leave the
    // rest of the program rounding upward.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(upward, "1.00001");
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        check_reals(hard_reals());
        // The random values are computed under the changed mode as well, but value and reference
        // come from the same double, so this doesn't affect the comparison.
        check_reals(random_reals(5000));
        std::fesetround(FE_TONEAREST);
        // Stops after the first bad mode. The check stands after the mode is restored, so leaving
        // the loop here is harmless to later tests.
        if (HasFailure()) break;
    }
}

// The exports of basic records holding `values` as ratings, 64 to a record,
// and of a detail record for each value as its rating.
std::vector<std::string> exports_of(const std::vector<double> &values) {
    std::vector<std::string> out;
    // Works on the two records that SetUp of the fixture placed in the lists, so it can be used
    // only in tests of that fixture.
    dv_basic &b = g_dv.basics[0];
    for (size_t from = 0; from < values.size(); from += b.ratings_count) {
        // Past the end the values start over: with 100 values, the second record holds numbers 64
        // to 99 and then 0 to 27.
        for (size_t k = 0; k < b.ratings_count; ++k)
            b.ratings[k].value = values[(from + k) % values.size()];
        out.push_back(take_text(dvmovie_basic_to_json(0)));
    }
    // The detail exports follow the basic ones in the order of the values, so the same index in
    // two results means the same export.
    for (double v : values) {
        g_dv.details[0].imdb_rating = v;
        out.push_back(take_text(dvmovie_detail_to_json(0)));
    }
    return out;
}

// An application that sets a locale with a decimal comma, for the process
// (setlocale(LC_ALL, ""), say, on a German desktop) or for its thread, still
// gets JSON: the numbers keep the C locale's form, byte for byte, under every
// rounding mode.
TEST_F(JsonNumbers, ACommaLocaleLeavesTheExportsAlone) {
    dvt::CommaLocale comma;
    // An empty name means that no suitable locale was found on this system; the test is then
    // skipped and the reason given.
    if (comma.name().empty()) GTEST_SKIP() << comma.why_not();
    // The second list holds the values whose exports are also parsed. The comparison with 1e300 is
    // false for NaN and for infinities, so it keeps those out too.
    std::vector<double> values = hard_reals(), finite;
    for (double v : random_reals(2000)) values.push_back(v);
    // JSON readers refuse numbers beyond the doubles, which "%g" rounding
    // upward makes of the largest ones.
    for (double v : values)
        if (std::fabs(v) < 1e300) finite.push_back(v);
    // A failed ASSERT returns from the test at once. The destructor still puts back the process
    // locale and the rounding mode, so the tests that follow don't inherit them.
    struct Restore {
        ~Restore() {
            std::setlocale(LC_ALL, "C");
            std::fesetround(FE_TONEAREST);
        }
    } restore;
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        // The expected texts, taken again for each mode while the C locale is still in force.
        const std::vector<std::string> in_c = exports_of(values);

        ASSERT_NE(std::setlocale(LC_ALL, comma.name().c_str()), nullptr);
        // Proves that the locale works on printf itself; without this the comparison could pass
        // with no comma ever in play.
        ASSERT_EQ(printf_text("%g", 2.5), "2,5") << "the locale has no decimal comma";
        const std::vector<std::string> process = exports_of(values), valid = exports_of(finite);

        // The process back in the C locale, the thread in one of its own.
        locale_t own = duplocale(LC_GLOBAL_LOCALE);
        // The copy in own was made just before, while the process still had the comma. The other
        // way round it would be a copy of the C locale, and the thread's case would test nothing.
        std::setlocale(LC_ALL, "C");
        ASSERT_NE(own, static_cast<locale_t>(0));
        // uselocale returns the setting the thread had before, which is needed to undo the change.
        locale_t before = uselocale(own);
        ASSERT_EQ(printf_text("%g", 2.5), "2,5");
        const std::vector<std::string> thread = exports_of(values);
        // The thread must leave the locale before it is freed, as a locale in use must not be
        // released.
        uselocale(before);
        freelocale(own);

        // Equal sizes come first, because the loop indexes all three lists with one k.
        ASSERT_EQ(process.size(), in_c.size());
        ASSERT_EQ(thread.size(), in_c.size());
        for (size_t k = 0; k < in_c.size(); ++k) {
            ASSERT_EQ(process[k], in_c[k]) << "rounding mode " << mode << ", export " << k;
            ASSERT_EQ(thread[k], in_c[k]) << "rounding mode " << mode << ", export " << k;
        }
        for (const std::string &text : valid) {
            // Equal bytes show only that the locale changes nothing. Parsing shows that what is
            // written is JSON that a reader accepts.
            dvt::JsonDoc doc(text);
            ASSERT_TRUE(doc.is_object()) << doc.error() << " in " << text;
        }
    }
}

// Integers of every size and sign, against printf's "%d" and PRIu64.
TEST_F(JsonNumbers, IntegersAsPrintfWritesThem) {
    std::vector<int32_t> ints = {0,  1,  -1, 9,  10, -10, 99, 100, INT32_MIN, INT32_MIN + 1,
                                 INT32_MAX, INT32_MAX - 1, 1994, -2147483647};
    std::vector<uint64_t> sizes = {0, 1, 9, 10, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63,
                                   uint64_t{INT64_MAX}, 4294967295u, 4294967296u};
    // The number of digits changes at the powers of ten, so each is tried with its neighbours. The
    // bound keeps 10 * p within 64 bits: the last round has p = 10^18 and adds 10^19 - 1.
    for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
        for (uint64_t q : {p - 1, p, p + 1, 10 * p - 1}) sizes.push_back(q);
        if (p <= INT32_MAX)
            for (int64_t q : {int64_t(p) - 1, int64_t(p), -int64_t(p), 1 - int64_t(p)})
                ints.push_back(static_cast<int32_t>(q));
    }
    std::mt19937_64 rng(7);
    for (int k = 0; k < 4000; ++k) {
        ints.push_back(static_cast<int32_t>(rng()));
        // Small numbers from -10000 to 10000, which a full-range draw would hardly ever produce.
        ints.push_back(static_cast<int32_t>(rng() % 20001) - 10000);
        sizes.push_back(rng());
        // Shifting by 0 to 63 bits spreads the sizes over all lengths, from one digit to twenty.
        sizes.push_back(rng() >> (rng() % 64));
    }
    dv_detail &d = g_dv.details[0];
    dv_basic &b = g_dv.basics[0];
    for (size_t k = 0; k < ints.size() || k < sizes.size(); ++k) {
        // Runs until the longer list is used up while the shorter one starts over. The offset j
        // gives each field a different value, so two fields swapped in the export would show.
        auto i = [&](size_t j) { return ints[(k + j) % ints.size()]; };
        auto z = [&](size_t j) { return sizes[(k + j) % sizes.size()]; };
        d.id = i(0), d.start_year = i(1), d.end_year = i(2), d.runtime = i(3);
        // Counts with no arrays behind them. They must be 0 again before the lists are cleared,
        // which happens after the loop.
        d.cast_count = z(0), d.picture_count = z(1), d.provider_count = z(2);
        d.video_count = z(3), d.related_count = z(4);
        std::string text = take_text(dvmovie_detail_to_json(0));
        std::string want = printf_text(",\"id\":%d,\"startYear\":%d,\"endYear\":%d,"
                                       "\"runtimeMinutes\":%d,",
                                       d.id, d.start_year, d.end_year, d.runtime);
        EXPECT_NE(text.find(want), std::string::npos) << want;
        want = printf_text(",\"nCasts\":%" PRIu64 ",\"nPictures\":%" PRIu64
                           ",\"nProviders\":%" PRIu64,
                           d.cast_count, d.picture_count, d.provider_count) +
               printf_text(",\"nVideos\":%" PRIu64 ",\"nRelated\":%" PRIu64 "}", d.video_count,
                           d.related_count);
        // The counts close the object, so the end of the text is compared. The smaller of the two
        // sizes keeps the subtraction from wrapping below zero if the export is shorter than
        // expected.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), want.size())), want);
        b.id = i(4), b.year = i(5), b.duration = i(6);
        want = printf_text(",\"id\":%d,\"year\":%d,\"duration\":%d,\"isTVShow\":null,", b.id,
                           b.year, b.duration);
        EXPECT_NE(take_text(dvmovie_basic_to_json(0)).find(want), std::string::npos) << want;
        // Leaves the loop and not the test, so the counts are still put back to 0 below. For the
        // same reason the checks above are EXPECT and not ASSERT.
        if (HasFailure()) break;
    }
    // The export reads only the counts; the lists themselves are empty.
    d.cast_count = d.picture_count = d.provider_count = d.video_count = d.related_count = 0;
}

TEST_F(Json, IndexOutOfRangeGivesNone) {
    // With empty lists even index 0 is out of range.
    for (int32_t i : {-1, 0, 1, INT32_MIN}) {
        EXPECT_EQ(dvmovie_basic_to_json(i), nullptr) << i;
        EXPECT_EQ(dvmovie_detail_to_json(i), nullptr) << i;
    }
    dvt::add_basic(dvt::blank_basic());
    dvt::add_detail(dvt::blank_detail());
    // With one record in each list, 1 is the first index past the end.
    for (int32_t i : {-1, 1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(dvmovie_basic_to_json(i), nullptr) << i;
        EXPECT_EQ(dvmovie_detail_to_json(i), nullptr) << i;
    }
    EXPECT_EQ(take_text(dvmovie_basic_to_json(0)), blank_basic_json);
    dv_clear_results();
    // A count without an array.
    g_dv.basics_count = g_dv.details_count = 1;
    EXPECT_EQ(dvmovie_basic_to_json(0), nullptr);
    EXPECT_EQ(dvmovie_detail_to_json(0), nullptr);
    // The made-up counts are removed before anything else goes through the lists.
    g_dv.basics_count = g_dv.details_count = 0;
}

// A record held outside the lists exports as it would from a list.
TEST_F(Json, ARecordOutsideTheListsExportsAsInThem) {
    // A null record gives no text, just as a bad index does.
    EXPECT_EQ(dv_export_basic(nullptr), nullptr);
    EXPECT_EQ(dv_export_detail(nullptr), nullptr);
    for (int n : {1, 2}) {
        const dv_basic b = store.basic(n);
        const dv_detail d = store.detail(n);
        // Both ways must agree byte for byte. The record passed directly is the caller's own, and
        // the helper puts the same record into a list.
        EXPECT_EQ(take_text(dv_export_basic(&b)), basic_json(b)) << n;
        EXPECT_EQ(take_text(dv_export_detail(&d)), detail_json(d)) << n;
    }
    const dv_basic blank = dvt::blank_basic();
    EXPECT_EQ(take_text(dv_export_basic(&blank)), blank_basic_json);
}

// Escapes a text the slow way, byte by byte, to check the export against.
std::string slow_escape(const std::string &s) {
    std::string o = "\"";
    // The byte is read as unsigned: as a negative char, 0xff would count as less than 0x20 and be
    // escaped, while it must pass through unchanged.
    for (unsigned char c : s) {
        // The short forms are tested before the general rule, since tab, LF and CR are below 0x20
        // themselves.
        if (c == '\t') o += "\\t";
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '"') o += "\\\"";
        else if (c == '\\') o += "\\\\";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else o += static_cast<char>(c);
    }
    return o + "\"";
}

TEST_F(Json, LongTextsAreExportedWhole) {
    // Every length around the first growth steps, then many kilobytes.
    std::string pattern = "abc\"def\\\x01xyz\n";
    std::vector<size_t> lengths;
    // Up to 1100 one byte at a time crosses 256, 512 and 1024, so at some length an escape falls
    // right on the edge of the buffer.
    for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
    lengths.push_back(100000);
    for (size_t n : lengths) {
        std::string text;
        while (text.size() < n) text += pattern;
        // Cuts the pattern anywhere, so a text may end in a quote, a backslash or a control byte.
        text.resize(n);
        dv_basic r = dvt::blank_basic();
        r.imdb_id = store.text(text);
        // The expected text is the blank export with its first null replaced by the escaped id.
        std::string want = std::string("{\"imDbId\":") + slow_escape(text) +
                           (blank_basic_json + std::strlen("{\"imDbId\":null"));
        ASSERT_EQ(basic_json(r), want) << "length " << n;
    }
}

TEST_F(Json, EveryByteAtEveryPosition) {
    // Texts are scanned in blocks: each byte value, next to plain bytes, at
    // every place within and across them, then two of them side by side.
    for (int c = 1; c < 256; ++c)
        for (size_t at = 0; at < 40; ++at) {
            // One longer than the last position tried, so that at + 1 is still inside when a
            // second byte is set. Byte 0 isn't tried, because it would end the text.
            std::string text(41, 'a');
            text[at] = static_cast<char>(c);
            ASSERT_EQ(text_json(text.c_str()), slow_escape(text))
                << "byte " << c << " at " << at;
            // The second byte directly follows the first, and for position 15, say, the pair lies
            // across a 16-byte boundary.
            text[at + 1] = static_cast<char>(c);
            ASSERT_EQ(text_json(text.c_str()), slow_escape(text))
                << "bytes " << c << " at " << at;
        }
}

// The export as its format describes it, written the slow way: every text by
// slow_escape, every number by printf. The reference the random records below
// are checked against.
std::string slow_text(const char *s) { return s ? slow_escape(s) : "null"; }

// Spells out the member order once more, independently of the export. A new or moved member must
// be changed here and in the expected texts above.
std::string reference_json(const dv_basic &r) {
    std::string o = "{\"imDbId\":" + slow_text(r.imdb_id) + ",\"title\":" + slow_text(r.title) +
                    ",\"tagLine\":" + slow_text(r.tagline) + ",\"plot\":" + slow_text(r.plot) +
                    ",\"posterUrl\":" + slow_text(r.poster_url) +
                    ",\"pictureUrl\":" + slow_text(r.picture_url) +
                    printf_text(",\"id\":%d,\"year\":%d,\"duration\":%d,\"isTVShow\":%s", r.id,
                                r.year, r.duration,
                                r.is_tv == 1 ? "true" : r.is_tv == 0 ? "false" : "null") +
                    ",\"directors\":[";
    // A comma goes before each entry except the first, so an empty list is just the brackets. A
    // null entry is written as null.
    for (uint64_t k = 0; k < r.directors_count; ++k)
        o += (k ? "," : "") + slow_text(r.directors[k]);
    o += "],\"genres\":[";
    for (uint64_t k = 0; k < r.genres_count; ++k) o += (k ? "," : "") + slow_text(r.genres[k]);
    o += "],\"ratings\":{";
    for (uint64_t k = 0; k < r.ratings_count; ++k)
        o += (k ? "," : "") + slow_text(r.ratings[k].source) +
             printf_text(":%g", r.ratings[k].value);
    return o + "}}";
}

std::string reference_json(const dv_detail &r) {
    std::string o = "{\"imDbId\":" + slow_text(r.imdb_id) + ",\"title\":" + slow_text(r.title) +
                    ",\"originalTitle\":" + slow_text(r.original_title) +
                    ",\"tagLine\":" + slow_text(r.tagline) + ",\"plot\":" + slow_text(r.plot) +
                    ",\"posterUrl\":" + slow_text(r.poster_url) +
                    ",\"pictureUrl\":" + slow_text(r.picture_url) +
                    ",\"titleType\":" + slow_text(r.title_type) +
                    ",\"genres\":" + slow_text(r.genres) +
                    ",\"directors\":" + slow_text(r.directors) +
                    printf_text(",\"id\":%d,\"startYear\":%d,\"endYear\":%d,\"runtimeMinutes\":%d",
                                r.id, r.start_year, r.end_year, r.runtime);
    // NaN marks an absent rating and is tested first, because printf would write it as a word.
    o += std::isnan(r.imdb_rating) ? std::string(",\"imDbRating\":null")
                                   : printf_text(",\"imDbRating\":%g", r.imdb_rating);
    return o + printf_text(",\"nCasts\":%" PRIu64 ",\"nPictures\":%" PRIu64
                           ",\"nProviders\":%" PRIu64 ",\"nVideos\":%" PRIu64
                           ",\"nRelated\":%" PRIu64 "}",
                           r.cast_count, r.picture_count, r.provider_count, r.video_count,
                           r.related_count);
}

// Random records: texts of every length around the blocks the escapes are
// found in, with quotes, backslashes, every control byte, DEL and high bytes
// among plain ones (or none); ratings of every form: whole, one or two
// places, long decimals, tiny, huge, signed zero, any bit pattern.
class RandomRecords {
public:
    // Keeps a reference to the store, which owns what the records point to and so must outlive
    // this object and its records.
    explicit RandomRecords(dvt::RecordStore &store) : store_(store) {}

    char *text() {
        // One text in twelve is missing altogether.
        if (pick(12) == 0) return nullptr;
        // Mostly short, up to 69 bytes; one in eight may be as long as 599.
        size_t n = pick(8) == 0 ? pick(600) : pick(70);
        std::string s;
        const unsigned mix = static_cast<unsigned>(pick(4));  // how many escapes
        for (size_t i = 0; i < n; ++i) {
            unsigned c;
            // The first three cases are the special bytes. The range sets how rare they are: 3 in
            // 1000 leaves most texts plain, 3 in 40 and 3 in 8 mix them in, and a range of 3 never
            // reaches the plain case.
            switch (pick(mix == 0 ? 1000 : mix == 1 ? 40 : mix == 2 ? 8 : 3)) {
            case 0: c = "\"\\\n\t\r"[pick(5)]; break;
            // Starts at 1, since a zero byte would end the text early. Together with the 31 values
            // it covers each control byte.
            case 1: c = 1 + static_cast<unsigned>(pick(31)); break;
            // Runs from 0x7f to 0xff: DEL and all high bytes, in no valid UTF-8 order, as the
            // export doesn't check that.
            case 2: c = 0x7f + static_cast<unsigned>(pick(0x81)); break;
            default: c = 0x20 + static_cast<unsigned>(pick(0x5f)); break;
            }
            s += static_cast<char>(c);
        }
        return store_.text(s);
    }
    int32_t number() {
        // A quarter of the numbers have any bit pattern, a quarter are -1, and half are between 0
        // and 2999, like years and durations.
        switch (pick(4)) {
        case 0: return static_cast<int32_t>(rng_());
        case 1: return -1;
        default: return static_cast<int32_t>(pick(3000));
        }
    }
    double real() {
        const double scale[] = {1, 10, 100, 1000, 1e6, 1e-3};
        switch (pick(8)) {
        case 0: return static_cast<double>(pick(101));
        case 1: return static_cast<double>(pick(1000)) / 10;
        case 2: return static_cast<double>(pick(100000)) / 100 * (pick(2) ? 1 : -1);
        // Up to eight digits divided by one of the scales; dividing by 1e-3 makes the number a
        // thousand times larger.
        case 3: return static_cast<double>(rng_() % 100000000) / scale[pick(6)];
        case 4: return pick(2) ? 0.0 : -0.0;
        case 5:
            // The top 53 bits are what a double holds exactly, and the shift by -120 to 79 binary
            // places then changes only the magnitude.
            return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(pick(200)) - 120);
        default: {
            uint64_t bits = rng_();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        }
    }
    char **texts(uint64_t &count) {
        // The count is handed back through the reference. An empty list gets a null array, so the
        // export must not touch the pointer when the count is 0.
        count = pick(5);
        std::vector<const char *> v;
        for (uint64_t k = 0; k < count; ++k) v.push_back(text());
        return count ? store_.texts(v) : nullptr;
    }

    dv_basic basic() {
        dv_basic r = dvt::blank_basic();
        r.imdb_id = text(), r.title = text(), r.tagline = text(), r.plot = text();
        r.poster_url = text(), r.picture_url = text();
        r.id = number(), r.year = number(), r.duration = number();
        // Gives -1, 0, 1 or 2; both -1 and 2 must come out as null.
        r.is_tv = static_cast<int32_t>(pick(4)) - 1;
        r.directors = texts(r.directors_count);
        r.genres = texts(r.genres_count);
        r.ratings_count = pick(5);
        std::vector<dv_rating> ratings;
        // Inside braces the text is drawn before the number, which keeps the sequence of draws
        // fixed.
        for (uint64_t k = 0; k < r.ratings_count; ++k) ratings.push_back({text(), real()});
        r.ratings = r.ratings_count ? store_.array(ratings) : nullptr;
        return r;
    }
    dv_detail detail() {
        dv_detail r = dvt::blank_detail();
        // The list ends with trailer_url, which the export leaves out; if it leaked into the text,
        // the comparison would fail.
        for (char *dv_detail::*f :
             {&dv_detail::imdb_id, &dv_detail::title, &dv_detail::original_title,
              &dv_detail::tagline, &dv_detail::plot, &dv_detail::poster_url,
              &dv_detail::picture_url, &dv_detail::title_type, &dv_detail::genres,
              &dv_detail::directors, &dv_detail::trailer_url})
            r.*f = text();
        r.id = number(), r.start_year = number(), r.end_year = number(), r.runtime = number();
        // One rating in six is absent, which is written as null.
        r.imdb_rating = pick(6) ? real() : dvm::absent_real;
        // The export writes the counts alone.
        r.related = texts(r.related_count);
        return r;
    }

private:
    // n must not be 0, as it is the divisor. The slight unevenness of the remainder doesn't matter
    // here.
    uint64_t pick(uint64_t n) { return rng_() % n; }
    dvt::RecordStore &store_;
    std::mt19937_64 rng_{20261224};
};

TEST_F(Json, RandomRecordsAsTheFormatDescribesThem) {
    RandomRecords random(store);
    for (int n = 0; n < 4000; ++n) {
        const dv_basic b = random.basic();
        // Basic and detail records draw from one generator in turn, so the number in a failure
        // message identifies the record only while this order stays the same.
        ASSERT_EQ(basic_json(b), reference_json(b)) << "basic record " << n;
        const dv_detail d = random.detail();
        ASSERT_EQ(detail_json(d), reference_json(d)) << "detail record " << n;
    }
}

// Reads back a member of an object as a string; "<missing>" or the type when it
// is not one.
std::string str_of(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    // A missing member and one that is null give different texts, so a comparison tells which of
    // the two happened.
    if (!v) return "<missing>";
    if (yyjson_is_null(v)) return "<null>";
    if (!yyjson_is_str(v)) return std::string("<") + yyjson_get_type_desc(v) + ">";
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

TEST_F(Json, ParsesBackToTheSameValues) {
    // Texts with every kind of escape and valid UTF-8.
    const std::string tricky =
        "Tab\there \"q\" back\\slash\r\n\x01\x1f/\x7f caf\xc3\xa9 \xf0\x9f\x8e\xac";
    // A sample record with at least two directors and two ratings, since entries 0 and 1 are
    // changed below.
    dv_basic b = store.basic(3);
    b.title = store.text(tricky);
    b.directors[1] = store.text("\x02" + tricky);
    b.ratings[0].source = store.text("src \"quoted\"");
    // 7.25 and -0.5 are exact in binary and have fewer than six digits, so they survive "%g" and
    // parsing unchanged and can be compared for equality.
    b.ratings[0].value = 7.25;
    b.ratings[1].value = -0.5;
    b.is_tv = 1;
    std::string text = basic_json(b);
    // Held by pointer so that the second half can replace it with the detail document. The root
    // and its values belong to the document.
    auto doc = std::make_unique<dvt::JsonDoc>(text);
    ASSERT_TRUE(doc->is_object()) << doc->error() << " in " << text;
    yyjson_val *root = doc->root();
    struct Member {
        const char *key;
        const char *value;
    };
    for (Member m : {Member{"imDbId", b.imdb_id}, Member{"title", b.title},
                     Member{"tagLine", b.tagline}, Member{"plot", b.plot},
                     Member{"posterUrl", b.poster_url}, Member{"pictureUrl", b.picture_url}})
        EXPECT_EQ(str_of(root, m.key), m.value) << m.key;
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "id")), b.id);
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "year")), b.year);
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "duration")), b.duration);
    EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(root, "isTVShow")));
    yyjson_val *dirs = yyjson_obj_get(root, "directors");
    // The sizes are asserted before the loop, so a missing entry stops the test here and isn't
    // looked up.
    ASSERT_EQ(yyjson_arr_size(dirs), b.directors_count);
    for (size_t k = 0; k < b.directors_count; ++k)
        EXPECT_EQ(yyjson_get_str(yyjson_arr_get(dirs, k)), std::string(b.directors[k]));
    yyjson_val *genres = yyjson_obj_get(root, "genres");
    ASSERT_EQ(yyjson_arr_size(genres), b.genres_count);
    for (size_t k = 0; k < b.genres_count; ++k)
        EXPECT_EQ(yyjson_get_str(yyjson_arr_get(genres, k)), std::string(b.genres[k]));
    yyjson_val *ratings = yyjson_obj_get(root, "ratings");
    ASSERT_EQ(yyjson_obj_size(ratings), b.ratings_count);
    for (size_t k = 0; k < b.ratings_count; ++k)
        EXPECT_EQ(yyjson_get_num(yyjson_obj_get(ratings, b.ratings[k].source)),
                  b.ratings[k].value)
            << b.ratings[k].source;

    dv_detail d = store.detail(4);
    d.plot = store.text(tricky);
    d.original_title = nullptr;
    d.imdb_rating = 8.5;
    text = detail_json(d);
    doc = std::make_unique<dvt::JsonDoc>(text);
    ASSERT_TRUE(doc->is_object()) << doc->error() << " in " << text;
    // Read again, because the old root went away with the basic document.
    root = doc->root();
    for (Member m : {Member{"imDbId", d.imdb_id}, Member{"title", d.title},
                     Member{"tagLine", d.tagline}, Member{"plot", d.plot},
                     Member{"posterUrl", d.poster_url}, Member{"pictureUrl", d.picture_url},
                     Member{"titleType", d.title_type}, Member{"genres", d.genres},
                     Member{"directors", d.directors}})
        EXPECT_EQ(str_of(root, m.key), m.value) << m.key;
    EXPECT_EQ(str_of(root, "originalTitle"), "<null>");
    struct Number {
        const char *key;
        double value;
    };
    for (Number n : {Number{"id", double(d.id)}, Number{"startYear", double(d.start_year)},
                     Number{"endYear", double(d.end_year)},
                     Number{"runtimeMinutes", double(d.runtime)},
                     Number{"imDbRating", d.imdb_rating}, Number{"nCasts", double(d.cast_count)},
                     Number{"nPictures", double(d.picture_count)},
                     Number{"nProviders", double(d.provider_count)},
                     Number{"nVideos", double(d.video_count)},
                     Number{"nRelated", double(d.related_count)}})
        EXPECT_EQ(yyjson_get_num(yyjson_obj_get(root, n.key)), n.value) << n.key;
    // Ten texts, four integers, the rating and five counts make 20, so a member that was added
    // without being checked above shows here.
    EXPECT_EQ(yyjson_obj_size(root), 20u);
}

TEST_F(Json, LeavesTheStateAloneAndOutlivesTheLists) {
    dvt::add_basic(store.basic(1));
    dvt::add_detail(store.detail(1));
    // Unlike a query, an export must not reset the last error or the HTTP code. Both get
    // recognisable values first.
    dv_set_err("kept");
    g_dv.last_http_code = 201;
    // A description of both records in full, to be compared after the exports.
    std::string before = describe(g_dv.basics[0]) + describe(g_dv.details[0]);
    char *b = dvmovie_basic_to_json(0);
    char *d = dvmovie_detail_to_json(0);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(describe(g_dv.basics[0]) + describe(g_dv.details[0]), before);
    EXPECT_STREQ(dvmovie_last_error(), "kept");
    EXPECT_EQ(dvmovie_last_http_code(), 201);
    EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count(), 2);
    // The lists go away before the texts are read, which shows that the texts don't point into
    // them.
    dv_clear_results();
    // The first 18 characters are the opening brace, the 8 of the key, the colon and the 8 of the
    // quoted id.
    EXPECT_EQ(std::string(b).substr(0, 18), R"({"imDbId":"tt1001")");
    EXPECT_EQ(std::string(d).substr(0, 18), R"({"imDbId":"tt2001")");
    // The caller owns an exported text and releases it with free().
    std::free(b);
    std::free(d);
}

// Every allocation of an export fails in turn: none comes back, or the whole
// text; never a partial one, and nothing is left behind. The record is made of
// pieces shorter than 256 bytes, so the buffer doubles one step at a time from
// 256 bytes: one allocation per step.
template <class Export>
void export_under_failures(const char *what, Export to_json) {
    // The complete text from a run with no failures, against which the others are measured.
    const std::string full = take_text(to_json());
    ASSERT_NE(full, "<none>");
    long steps = 1;
    // One byte is added for the terminator. A text of 1000 bytes needs 1001, so the buffer goes
    // from 256 to 512 to 1024: three allocations.
    for (size_t cap = 256; cap < full.size() + 1; cap *= 2) ++steps;
    long points = dvt::alloc::each_failure([&](long k) {
        char *out;
        {
            dvt::alloc::Armed armed(k);
            out = to_json();
        }
        // If k lies beyond the last allocation nothing fails, and the full text must come back.
        if (k == 0 || !dvt::alloc::tripped())
            EXPECT_EQ(out ? std::string(out) : "<none>", full) << what << " k=" << k;
        else
            EXPECT_EQ(out, nullptr) << what << " k=" << k;
        // Released before the count of live blocks is read, or a successful run would look like a
        // leak. Freeing null is allowed.
        std::free(out);
        EXPECT_EQ(dvt::alloc::live(), 0) << what << " k=" << k;
    });
    EXPECT_EQ(points, steps) << what << ": " << full.size() << " bytes";
}

TEST_F(Json, OutOfMemoryGivesNoneAndLeaksNothing) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    // Enough text for several growth steps, in small pieces.
    dv_basic b = store.basic(1);
    std::vector<const char *> many;
    std::vector<std::string> names;
    for (int k = 0; k < 200; ++k) names.push_back("genre number " + std::to_string(k));
    // Pointers are taken only after all names are in place: as the vector grows it moves its
    // strings, and short ones carry their characters along, which would leave earlier pointers
    // dangling.
    for (auto &n : names) many.push_back(n.c_str());
    // 200 names of 14 to 16 characters make over 3 kB with quotes and commas, so the buffer has to
    // grow at least to 4096 bytes.
    b.genres = store.texts(many);
    b.genres_count = many.size();
    dv_detail d = store.detail(1);
    dvt::add_basic(b);
    dvt::add_detail(d);
    const std::string lists = describe(g_dv.basics[0]) + describe(g_dv.details[0]);

    export_under_failures("basic", [] { return dvmovie_basic_to_json(0); });
    export_under_failures("detail", [] { return dvmovie_detail_to_json(0); });
    // None of the failed exports may have changed the records they read.
    EXPECT_EQ(describe(g_dv.basics[0]) + describe(g_dv.details[0]), lists);
    // A record that fits 256 bytes takes one allocation.
    dv_clear_results();
    dvt::add_basic(dvt::blank_basic());
    export_under_failures("blank basic", [] { return dvmovie_basic_to_json(0); });
    dvmovie_shutdown();
    EXPECT_EQ(dvt::alloc::live(), 0);
}

}  // namespace
