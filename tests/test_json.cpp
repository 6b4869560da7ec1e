// The JSON export of basic and detail results.
#include "alloc_inject.h"
#include "fill_results.h"
#include "test_backend.h"

#include <yyjson.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using dvt::describe;

// The export as a string; "<none>" for a null result. The text is released.
std::string take(char *p) {
    std::string s = p ? p : "<none>";
    std::free(p);
    return s;
}

class Json : public dvt::LibraryTest {
protected:
    // The only record of the basic list, replacing what was there.
    std::string basic_json(const dv_basic &r) {
        dv_clear_results();
        dvt::add_basic(r);
        return take(dvmovie_basic_to_json(0));
    }
    std::string detail_json(const dv_detail &r) {
        dv_clear_results();
        dvt::add_detail(r);
        return take(dvmovie_detail_to_json(0));
    }
    // How a text comes out, quotes included.
    std::string text_json(const char *s) {
        dv_basic r = dvt::blank_basic();
        r.title = const_cast<char *>(s);
        std::string all = basic_json(r);
        size_t from = all.find("\"title\":") + 8, to = all.find(",\"tagLine\":");
        return all.substr(from, to - from);
    }
    dvt::RecordStore store;
};

const char blank_basic_json[] =
    R"({"imDbId":null,"title":null,"tagLine":null,"plot":null,"posterUrl":null,)"
    R"("pictureUrl":null,"id":0,"year":-1,"duration":-1,"isTVShow":null,"directors":[],)"
    R"("genres":[],"ratings":{}})";

TEST_F(Json, WorkedExamples) {
    dv_basic b = dvt::blank_basic();
    b.imdb_id = store.text("tt0111161");
    b.title = store.text("She said \"hi\"");
    b.plot = store.text("Line one\nline two");
    b.poster_url = store.text("");
    b.id = 42;
    b.year = 1994;
    b.duration = 142;
    b.is_tv = 0;
    b.directors = store.texts({"A. Director"});
    b.directors_count = 1;
    b.genres = store.texts({"Drama", "Crime"});
    b.genres_count = 2;
    b.ratings =
        store.array<dv_rating>({{store.text("imDb"), 9.3}, {store.text("metacritic"), 80.0}});
    b.ratings_count = 2;
    EXPECT_EQ(basic_json(b),
              R"({"imDbId":"tt0111161","title":"She said \"hi\"","tagLine":null,)"
              R"("plot":"Line one\nline two","posterUrl":"","pictureUrl":null,"id":42,)"
              R"("year":1994,"duration":142,"isTVShow":false,"directors":["A. Director"],)"
              R"("genres":["Drama","Crime"],"ratings":{"imDb":9.3,"metacritic":80}})");

    dv_detail d = dvt::blank_detail();
    d.imdb_id = store.text("tt0111161");
    d.title = store.text("T");
    d.title_type = store.text("movie");
    d.genres = store.text("Crime, Drama");
    d.directors = store.text("A. Director");
    d.id = 42;
    d.start_year = 1994;
    d.end_year = -1;
    d.runtime = 142;
    d.imdb_rating = 9.3;
    d.cast = store.array<dv_cast>({{store.text("A"), nullptr, nullptr, nullptr, nullptr},
                                   {store.text("B"), nullptr, nullptr, nullptr, nullptr}});
    d.cast_count = 2;
    d.videos = store.array<dv_video>({{store.text("v"), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0}});
    d.video_count = 1;
    d.related = store.texts({"tt1", "tt2", "tt3"});
    d.related_count = 3;
    // Fields the export leaves out do not show.
    d.trailer_url = store.text("trailer");
    d.extension1 = store.text("ext");
    d.logo_base64 = store.text("logo");
    d.is_tv = 1;
    EXPECT_EQ(detail_json(d),
              R"({"imDbId":"tt0111161","title":"T","originalTitle":null,"tagLine":null,)"
              R"("plot":null,"posterUrl":null,"pictureUrl":null,"titleType":"movie",)"
              R"("genres":"Crime, Drama","directors":"A. Director","id":42,"startYear":1994,)"
              R"("endYear":-1,"runtimeMinutes":142,"imDbRating":9.3,"nCasts":2,"nPictures":0,)"
              R"("nProviders":0,"nVideos":1,"nRelated":3})");
}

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
    EXPECT_EQ(text_json(nullptr), "null");
}

TEST_F(Json, AbsentValuesAndEmptyLists) {
    EXPECT_EQ(basic_json(dvt::blank_basic()), blank_basic_json);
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
    const Real reals[] = {{9.3, "9.3"},         {80.0, "80"},       {1234567.0, "1.23457e+06"},
                          {0.0, "0"},           {-2.5, "-2.5"},     {1e-7, "1e-07"},
                          {100000.0, "100000"}, {1e6, "1e+06"},     {7.123456789, "7.12346"}};
    for (const Real &c : reals) {
        dv_basic r = dvt::blank_basic();
        r.ratings = store.array<dv_rating>({{store.text("s"), c.v}});
        r.ratings_count = 1;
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
    g_dv.details[0].related_count = uint64_t{1} << 40;
    EXPECT_NE(take(dvmovie_detail_to_json(0)).find(R"("nRelated":1099511627776})"),
              std::string::npos);
    g_dv.details[0].related_count = 0;
}

TEST_F(Json, IndexOutOfRangeGivesNone) {
    for (int32_t i : {-1, 0, 1, INT32_MIN}) {
        EXPECT_EQ(dvmovie_basic_to_json(i), nullptr) << i;
        EXPECT_EQ(dvmovie_detail_to_json(i), nullptr) << i;
    }
    dvt::add_basic(dvt::blank_basic());
    dvt::add_detail(dvt::blank_detail());
    for (int32_t i : {-1, 1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(dvmovie_basic_to_json(i), nullptr) << i;
        EXPECT_EQ(dvmovie_detail_to_json(i), nullptr) << i;
    }
    EXPECT_EQ(take(dvmovie_basic_to_json(0)), blank_basic_json);
    dv_clear_results();
    // A count without an array.
    g_dv.basics_count = g_dv.details_count = 1;
    EXPECT_EQ(dvmovie_basic_to_json(0), nullptr);
    EXPECT_EQ(dvmovie_detail_to_json(0), nullptr);
    g_dv.basics_count = g_dv.details_count = 0;
}

// Escapes a text the slow way, byte by byte, to check the export against.
std::string slow_escape(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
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
    for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
    lengths.push_back(100000);
    for (size_t n : lengths) {
        std::string text;
        while (text.size() < n) text += pattern;
        text.resize(n);
        dv_basic r = dvt::blank_basic();
        r.imdb_id = store.text(text);
        std::string want = std::string("{\"imDbId\":") + slow_escape(text) +
                           (blank_basic_json + std::strlen("{\"imDbId\":null"));
        ASSERT_EQ(basic_json(r), want) << "length " << n;
    }
}

// Reads back a member of an object as a string; "<missing>" or the type when it
// is not one.
std::string str_of(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (!v) return "<missing>";
    if (yyjson_is_null(v)) return "<null>";
    if (!yyjson_is_str(v)) return std::string("<") + yyjson_get_type_desc(v) + ">";
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

using doc_ptr = std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)>;

doc_ptr parse(const std::string &text) {
    yyjson_read_err err{};
    doc_ptr doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err),
                &yyjson_doc_free);
    EXPECT_NE(doc, nullptr) << err.msg << " at " << err.pos << " in " << text;
    return doc;
}

TEST_F(Json, ParsesBackToTheSameValues) {
    // Texts with every kind of escape and valid UTF-8.
    const std::string tricky =
        "Tab\there \"q\" back\\slash\r\n\x01\x1f/\x7f caf\xc3\xa9 \xf0\x9f\x8e\xac";
    dv_basic b = store.basic(3);
    b.title = store.text(tricky);
    b.directors[1] = store.text("\x02" + tricky);
    b.ratings[0].source = store.text("src \"quoted\"");
    b.ratings[0].value = 7.25;
    b.ratings[1].value = -0.5;
    b.is_tv = 1;
    std::string text = basic_json(b);
    doc_ptr doc = parse(text);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    ASSERT_TRUE(yyjson_is_obj(root));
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
    doc = parse(text);
    ASSERT_NE(doc, nullptr);
    root = yyjson_doc_get_root(doc.get());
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
    EXPECT_EQ(yyjson_obj_size(root), 20u);
}

TEST_F(Json, LeavesTheStateAloneAndOutlivesTheLists) {
    dvt::add_basic(store.basic(1));
    dvt::add_detail(store.detail(1));
    dv_set_err("kept");
    g_dv.last_http_code = 201;
    std::string before = describe(g_dv.basics[0]) + describe(g_dv.details[0]);
    char *b = dvmovie_basic_to_json(0);
    char *d = dvmovie_detail_to_json(0);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(describe(g_dv.basics[0]) + describe(g_dv.details[0]), before);
    EXPECT_STREQ(dvmovie_last_error(), "kept");
    EXPECT_EQ(dvmovie_last_http_code(), 201);
    EXPECT_EQ(dvmovie_basic_count() + dvmovie_detail_count(), 2);
    dv_clear_results();
    EXPECT_EQ(std::string(b).substr(0, 18), R"({"imDbId":"tt1001")");
    EXPECT_EQ(std::string(d).substr(0, 18), R"({"imDbId":"tt2001")");
    std::free(b);
    std::free(d);
}

// Every allocation of an export fails in turn: none comes back, or the whole
// text; never a partial one, and nothing is left behind. The record is made of
// pieces shorter than 256 bytes, so the buffer doubles one step at a time from
// 256 bytes: one allocation per step.
template <class Export>
void export_under_failures(const char *what, Export to_json) {
    const std::string full = take(to_json());
    ASSERT_NE(full, "<none>");
    long steps = 1;
    for (size_t cap = 256; cap < full.size() + 1; cap *= 2) ++steps;
    long points = dvt::alloc::each_failure([&](long k) {
        char *out;
        {
            dvt::alloc::Armed armed(k);
            out = to_json();
        }
        if (k == 0 || !dvt::alloc::tripped())
            EXPECT_EQ(out ? std::string(out) : "<none>", full) << what << " k=" << k;
        else
            EXPECT_EQ(out, nullptr) << what << " k=" << k;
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
    for (auto &n : names) many.push_back(n.c_str());
    b.genres = store.texts(many);
    b.genres_count = many.size();
    dv_detail d = store.detail(1);
    dvt::add_basic(b);
    dvt::add_detail(d);
    const std::string lists = describe(g_dv.basics[0]) + describe(g_dv.details[0]);

    export_under_failures("basic", [] { return dvmovie_basic_to_json(0); });
    export_under_failures("detail", [] { return dvmovie_detail_to_json(0); });
    EXPECT_EQ(describe(g_dv.basics[0]) + describe(g_dv.details[0]), lists);
    // A record that fits 256 bytes takes one allocation.
    dv_clear_results();
    dvt::add_basic(dvt::blank_basic());
    export_under_failures("blank basic", [] { return dvmovie_basic_to_json(0); });
    dvmovie_shutdown();
    EXPECT_EQ(dvt::alloc::live(), 0);
}

}  // namespace
