// The dvmovie command-line client, run as a process on the bundled sample data
// and on small directories of its own.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

TEST(Cli, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include <yyjson.h>

#include "bundled_titles.h"
#include "cli.h"
#include "dvmovie.h"
#include "json_doc.h"
#include "records.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Result = dvt::ProcessResult;

using Doc = std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)>;
Doc parse(const std::string &json) {
    return Doc(yyjson_read(json.data(), json.size(), 0), &yyjson_doc_free);
}
yyjson_val *member(const Doc &doc, const char *name) {
    return doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), name) : nullptr;
}
std::string text_of(yyjson_val *v) { return yyjson_is_str(v) ? yyjson_get_str(v) : "(not a text)"; }
int64_t int_of(yyjson_val *v) { return yyjson_is_int(v) ? yyjson_get_sint(v) : -12345; }

class Cli : public dvt::CliTest {
protected:
    Cli() : CliTest("dvmovie-cli") {}
};

TEST_F(Cli, HelpAndVersion) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: dvmovie", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // --help wins over whatever else the line holds.
    EXPECT_EQ(run({"basic", "--help"}).status, 0);

    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dvmovie 0.1.0\n");
}

TEST_F(Cli, BadCommandLinesExit2) {
    expect_usage_errors({
        {},
        {"frobnicate", "tt0111161"},
        {"basic"},
        {"basic", "tt1", "tt2"},
        {"is-movie", "tt1", "tt2"},
        {"basics"},
        {"basic", "tt1", "--sections", "cast"},
        {"basics", "tt1", "--lang", "de-DE"},
        {"detail", "tt1", "--part1", "de"},
        {"is-movie", "tt1", "--lang", "de"},
        {"detail", "tt1", "--sections", "cast,bogus"},
        {"detail", "tt1", "--sections", ""},
        {"detail", "tt1", "--sections", "cast,"},
        {"basic", "tt1", "--lang"},
        {"--frobnicate", "basic", "tt1"},
        {"-x", "basic", "tt1"},
        {"--pretty=yes", "basic", "tt1"},
        {"--stub", "--canned", DVMOVIE_CANNED_DIR, "basic", "tt1"},
        {"--canned", "/nonexistent/dvmovie", "basic", "tt1"},
        {"--canned", "/" + std::string(600, 'd'), "basic", "tt1"},
        {"is-movie", "tt1", "--export"},
        {"translations", "tt1", "--export"},
        {"basic", "tt1", "--listen", "127.0.0.1:0"},
        {"detail", "tt1", "--cert", "c.pem", "--key", "k.pem"},
        {"serve", "tt1"},
        {"serve", "--stub"},
        {"serve", "--host", "http://127.0.0.1:1"},
        {"serve", "--pretty"},
        {"serve", "--export"},
        {"serve", "--lang", "de"},
        {"serve", "--listen", "8080"},
        {"serve", "--listen", "127.0.0.1:"},
        {"serve", "--listen", ":8080"},
        {"serve", "--listen", "::1:8080"},
        {"serve", "--listen", "[::1:8080"},
        {"serve", "--listen", "127.0.0.1:65536"},
        {"serve", "--listen", "127.0.0.1:80x"},
        {"serve", "--max-body", ""},
        {"serve", "--max-body", "1X"},
        {"serve", "--max-body", "1KB"},
        {"serve", "--max-body", "-1"},
        {"serve", "--max-body", "2000G"},
        {"serve", "--cert", "c.pem"},
        {"serve", "--key", "k.pem"},
        {"serve", "--cert", "", "--key", "k.pem"},
        {"serve", "--canned", "/nonexistent/dvmovie"},
    });
    // One line says what is wrong, the next where to look: not the help text.
    Result r = run({"frobnicate", "tt1"});
    EXPECT_EQ(r.err, "dvmovie: unknown command frobnicate\n" + std::string(try_help));
    r = run({"basic", "tt1", "--part1", "de"});
    EXPECT_EQ(r.err, "dvmovie: option --part1 does not apply to basic\n" + std::string(try_help));
}

TEST_F(Cli, IsMovie) {
    const struct {
        const char *id, *out;
    } cases[] = {{"tt0111161", "true\n"}, {"tt9999999", "false\n"}};
    for (const auto &c : cases) {
        Result r = run({"is-movie", c.id});
        EXPECT_EQ(r.status, 0) << c.id << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.id;
    }
}

// The main command of the README, on the bundled data that the build puts
// next to the executable, as the library's export.
TEST_F(Cli, DetailOfTheBundledData) {
    Result r = run({"detail", "tt0111161", "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = dvt::lines_of(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    Doc doc = parse(out[0]);
    ASSERT_TRUE(doc) << out[0];
    EXPECT_EQ(text_of(member(doc, "imDbId")), "tt0111161");
    EXPECT_EQ(text_of(member(doc, "title")), "The Shawshank Redemption");
    EXPECT_EQ(text_of(member(doc, "directors")), "Frank Darabont");
    EXPECT_EQ(int_of(member(doc, "startYear")), 1994);
    EXPECT_EQ(int_of(member(doc, "runtimeMinutes")), 142);
    EXPECT_DOUBLE_EQ(yyjson_get_num(member(doc, "imDbRating")), 9.3);
    EXPECT_EQ(int_of(member(doc, "nCasts")), 3);
    EXPECT_EQ(int_of(member(doc, "nPictures")), 2);
    EXPECT_EQ(int_of(member(doc, "nProviders")), 2);
    EXPECT_EQ(int_of(member(doc, "nVideos")), 2);
    EXPECT_EQ(int_of(member(doc, "nRelated")), 3);

    // The same with the directory named, and with only some sections read.
    Result named = run({"--canned", DVMOVIE_CANNED_DIR, "detail", "tt0111161", "--export"});
    EXPECT_EQ(named.out, r.out);
    r = run({"detail", "tt0111161", "--sections", "pictures,videos", "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parse(r.out);
    EXPECT_EQ(int_of(member(doc, "nCasts")), 0);
    EXPECT_EQ(int_of(member(doc, "nRelated")), 0);
    EXPECT_EQ(int_of(member(doc, "nProviders")), 0);
    EXPECT_EQ(int_of(member(doc, "nPictures")), 2);
    EXPECT_EQ(int_of(member(doc, "nVideos")), 2);
}

TEST_F(Cli, BasicRecords) {
    Result r = run({"basic", "tt0068646", "--lang", "de-DE", "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = dvt::lines_of(r.out);
    ASSERT_EQ(out.size(), 1u);
    Doc doc = parse(out[0]);
    EXPECT_EQ(text_of(member(doc, "title")), "The Godfather");
    EXPECT_EQ(int_of(member(doc, "year")), 1972);
    EXPECT_EQ(text_of(member(doc, "pictureUrl")), "") << "N/A reads as an empty text";
    yyjson_val *genres = member(doc, "genres");
    ASSERT_TRUE(yyjson_is_arr(genres));
    EXPECT_EQ(yyjson_arr_size(genres), 2u);

    // --pretty: the same record, indented.
    Result pretty = run({"--pretty", "basic", "tt0068646", "--export"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_GT(dvt::lines_of(pretty.out).size(), 5u);
    Doc again = parse(pretty.out);
    ASSERT_TRUE(again);
    EXPECT_TRUE(yyjson_equals(yyjson_doc_get_root(again.get()), yyjson_doc_get_root(doc.get())));

    // The canned batch file answers any id list with all of its titles.
    r = run({"basics", "tt0111161", "tt0068646", "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = dvt::lines_of(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(text_of(member(parse(out[0]), "imDbId")), "tt0111161");
    EXPECT_EQ(text_of(member(parse(out[6]), "imDbId")), "tt0903747");
    for (const auto &line : out) EXPECT_TRUE(parse(line)) << line;
}

TEST_F(Cli, DetailsAndTranslations) {
    Result r = run({"details", "tt0903747", "tt0000404", "tt0111161", "--sections", "cast",
                    "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = dvt::lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << "a title without a file is left out";
    Doc first = parse(out[0]);
    EXPECT_EQ(text_of(member(first, "imDbId")), "tt0903747");
    EXPECT_EQ(int_of(member(first, "endYear")), 2013);
    EXPECT_EQ(int_of(member(first, "nCasts")), 2);
    EXPECT_EQ(int_of(member(parse(out[1]), "nPictures")), 0);

    r = run({"translations", "tt0111161", "tt0068646", "--part1", "de", "--part2", "DE"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = dvt::lines_of(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    Doc set = parse(out[0]);
    ASSERT_TRUE(set) << out[0];
    EXPECT_EQ(text_of(member(set, "imDbId")), "tt0111161");
    yyjson_val *items = member(set, "items");
    ASSERT_EQ(yyjson_arr_size(items), 3u);
    yyjson_val *item = yyjson_arr_get(items, 1);
    EXPECT_EQ(text_of(yyjson_obj_get(item, "title")), "Die Verurteilten");
    EXPECT_EQ(text_of(yyjson_obj_get(item, "iso_639_1")), "de");
    EXPECT_EQ(text_of(yyjson_obj_get(item, "iso_3166_1")), "DE");
    EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(yyjson_arr_get(items, 2), "tagLine")));
    // The third set uses the capitalised member names.
    Doc third = parse(out[2]);
    EXPECT_EQ(text_of(member(third, "imDbId")), "tt0468569");
    EXPECT_EQ(text_of(yyjson_obj_get(yyjson_arr_get(member(third, "items"), 0), "title")),
              "蝙蝠侠：黑暗骑士");
    EXPECT_EQ(yyjson_arr_size(member(parse(out[3]), "items")), 0u);
}

// Failures: the library's message on standard error, 10 + the result code.
TEST_F(Cli, FailuresAndExitStatuses) {
    ASSERT_TRUE(tmp_dir.write("answers/basic-tt1.json", "{not json"));
    ASSERT_TRUE(tmp_dir.write("answers/basic-tt2.json", "null"));
    ASSERT_TRUE(tmp_dir.write("answers/detail-tt3.json", "\"a text\""));
    std::string d = tmp_dir.file("answers");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"basic", "tt0000404"}, 10 + DVMOVIE_ETRANSPORT,
         "dvmovie: transport: fake: basic not found (status 404)\n"},
        {{"detail", "tt0000404"}, 10 + DVMOVIE_ETRANSPORT,
         "dvmovie: transport: fake: detail not found (status 404)\n"},
        {{"--canned", d, "basics", "tt1"}, 10 + DVMOVIE_ETRANSPORT,
         "dvmovie: transport: fake: basics batch not found (status 404)\n"},
        {{"--canned", d, "basic", "tt1"}, 10 + DVMOVIE_EBADANSWER,
         "dvmovie: yyjson parse failed\n"},
        {{"--canned", d, "detail", "tt3"}, 10 + DVMOVIE_EBADANSWER,
         "dvmovie: unexpected JSON root type\n"},
        {{"--canned", d, "basic", "tt2"}, 10 + DVMOVIE_EEMPTY,
         "dvmovie: the answer holds no record\n"},
        {{"basic", ""}, 10 + DVMOVIE_EARG, "dvmovie: imdb_id required\n"},
        {{"--stub", "basic", "tt0111161"}, 10 + DVMOVIE_ETRANSPORT,
         "dvmovie: transport: stub IO: not implemented (plug in platform backend)\n"},
        {{"--stub", "is-movie", "tt0111161"}, 10 + DVMOVIE_ETRANSPORT,
         "dvmovie: transport: stub IO: not implemented (plug in platform backend)\n"},
    };
    for (const auto &c : cases) {
        std::string line = dvt::command_line(c.args);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.out, "") << line;
    }

    // Answers without records are no failure: nothing to print.
    for (const char *command : {"translations", "details"}) {
        Result r = run({"--canned", d, command, "tt1"});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_EQ(r.out, "") << command;
    }
}

TEST_F(Cli, OutputThatCannotBeWrittenExits1) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    Result r = run({"detail", "tt0111161"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dvmovie: cannot write the output\n");
}


// --- whole records --------------------------------------------------------------

// Fields an application cannot read, having no accessor: never printed.
const std::set<std::string> without_accessor = {
    "logo_base64",  "providers.provider_id", "providers.display_priority",
    "videos.id",    "videos.lang",           "videos.region",
    "videos.size",
};

std::string shown_text(yyjson_val *v) {
    return yyjson_is_null(v) ? "none" : yyjson_is_str(v) ? dvt::show(yyjson_get_str(v)) : "?";
}
std::string shown_int(yyjson_val *v) {
    return yyjson_is_int(v) ? dvt::show(yyjson_get_sint(v)) : "?";
}
std::string shown_tri(yyjson_val *v) {
    return yyjson_is_null(v) ? "-1" : yyjson_is_true(v) ? "1" : yyjson_is_false(v) ? "0" : "?";
}
std::string shown_real(yyjson_val *v) {
    return yyjson_is_null(v) ? "NaN" : yyjson_is_num(v) ? dvt::show(yyjson_get_num(v)) : "?";
}

// Walks a record's fields (the schema's order) beside the JSON object the
// client printed for it, and writes both as tokens ("path=value", records.h's
// notation), so that one comparison shows where they part. A list gives its
// size and then its entries; an object holding a member that was not walked,
// or a field without an accessor that was printed, shows up as a difference.
struct Printed {
    dvt::Tokens want, got;
};

template <class T>
void beside(const T &record, yyjson_val *object, const std::string &path, Printed &p);

template <class T>
struct Beside {
    const T &r;
    yyjson_val *obj;
    std::string path;
    Printed &p;
    size_t walked = 0;

    void put(const char *f, const std::string &want, std::string (*shown)(yyjson_val *)) {
        std::string at = path + f;
        yyjson_val *v = yyjson_obj_get(obj, f);
        p.want.push_back(at + "=" + want);
        if (without_accessor.count(at)) {
            p.got.push_back(at + "=" + (v ? "printed" : want));
            return;
        }
        walked += v != nullptr;
        p.got.push_back(at + "=" + (v ? shown(v) : "missing"));
    }
    // A list's array, and both sizes as tokens.
    yyjson_val *array(const char *f, uint64_t n) {
        yyjson_val *a = yyjson_obj_get(obj, f);
        walked += a != nullptr;
        p.want.push_back(path + f + ":" + dvt::show(static_cast<int64_t>(n)));
        p.got.push_back(path + f + ":" +
                        (yyjson_is_arr(a) ? dvt::show(static_cast<int64_t>(yyjson_arr_size(a)))
                                          : "missing"));
        return yyjson_arr_size(a) == n ? a : nullptr;
    }

    void text(const char *f, char *T::*m) { put(f, dvt::show(r.*m), shown_text); }
    void i32(const char *f, int32_t T::*m, int32_t) {
        put(f, dvt::show(int64_t{r.*m}), shown_int);
    }
    void tri(const char *f, int32_t T::*m, int32_t) {
        put(f, dvt::show(int64_t{r.*m}), shown_tri);
    }
    void real(const char *f, double T::*m, double) { put(f, dvt::show(r.*m), shown_real); }
    void texts(const char *f, char **T::*m, uint64_t T::*n, uint32_t) {
        yyjson_val *a = array(f, r.*n);
        for (uint64_t k = 0; a && k < r.*n; ++k) {
            p.want.push_back(dvt::show((r.*m)[k]));
            p.got.push_back(shown_text(yyjson_arr_get(a, k)));
        }
    }
    template <class E>
    void list(const char *f, E *T::*m, uint64_t T::*n, uint32_t) {
        yyjson_val *a = array(f, r.*n);
        for (uint64_t k = 0; a && k < r.*n; ++k)
            beside((r.*m)[k], yyjson_arr_get(a, k), path + f + ".", p);
    }
};

template <class T>
void beside(const T &record, yyjson_val *object, const std::string &path, Printed &p) {
    Beside<T> b{record, object, path, p};
    dvm::each_field(b, dvm::type_tag<T>{});
    p.want.push_back(path + "members:" + std::to_string(b.walked));
    p.got.push_back(path + "members:" + std::to_string(yyjson_obj_size(object)));
}

// Each line of output beside the record the library holds at its index.
template <class T>
void expect_whole(const std::string &output, const T *records, uint64_t count,
                  const std::string &what) {
    auto out = dvt::lines_of(output);
    ASSERT_EQ(out.size(), count) << what;
    for (uint64_t i = 0; i < count; ++i) {
        Doc doc = parse(out[i]);
        ASSERT_TRUE(doc && yyjson_is_obj(yyjson_doc_get_root(doc.get()))) << what << ": " << out[i];
        Printed p;
        beside(records[i], yyjson_doc_get_root(doc.get()), "", p);
        EXPECT_EQ(p.got, p.want) << what << ", record " << i;
    }
}

// What the library holds after a fetch on the bundled data in this process.
class InProcess {
public:
    InProcess() {
        dvmovie_shutdown();
        dravik_io io = dravik_io_fake(DVMOVIE_CANNED_DIR);
        dvmovie_set_io(&io);
    }
    ~InProcess() { dvmovie_shutdown(); }
    InProcess(const InProcess &) = delete;
    InProcess &operator=(const InProcess &) = delete;
};

// Every field of every record, lists entry by entry, for every bundled title,
// one at a time and in batches, with all sections and with some.
TEST_F(Cli, WholeRecordsOfEveryBundledTitle) {
    const auto ids = dvt::bundled_titles(DVMOVIE_CANNED_DIR);
    ASSERT_GE(ids.size(), 7u);
    std::vector<const char *> all;
    for (const auto &id : ids) all.push_back(id.c_str());
    InProcess library;
    // Every kind of list has entries somewhere in the data.
    uint64_t entries[8] = {};
    for (const auto &id : ids) {
        Result r = run({"basic", id});
        ASSERT_EQ(r.status, 0) << id << ": " << r.err;
        ASSERT_EQ(dvmovie_get_basic(id.c_str(), nullptr), DVMOVIE_OK) << id;
        expect_whole(r.out, g_dv.basics, g_dv.basics_count, "basic " + id);
        const dv_basic &b = g_dv.basics[0];
        entries[0] += b.directors_count, entries[1] += b.genres_count, entries[2] += b.ratings_count;

        r = run({"detail", id});
        ASSERT_EQ(r.status, 0) << id << ": " << r.err;
        ASSERT_EQ(dvmovie_get_detail(id.c_str(), nullptr, 0), DVMOVIE_OK) << id;
        expect_whole(r.out, g_dv.details, g_dv.details_count, "detail " + id);
        const dv_detail &d = g_dv.details[0];
        entries[3] += d.cast_count, entries[4] += d.picture_count, entries[5] += d.provider_count;
        entries[6] += d.video_count, entries[7] += d.related_count;
    }
    for (uint64_t n : entries) EXPECT_GT(n, 0u);

    std::vector<std::string> batch = {"basics"};
    batch.insert(batch.end(), ids.begin(), ids.end());
    Result r = run(batch);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(dvmovie_get_basics(all.data(), all.size()), DVMOVIE_OK);
    expect_whole(r.out, g_dv.basics, g_dv.basics_count, "basics");

    batch[0] = "details";
    batch.insert(batch.end(), {"--sections", "pictures,videos"});
    r = run(batch);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(dvmovie_get_details(all.data(), all.size(), nullptr,
                                  DV_DETAIL_PICTURES | DV_DETAIL_VIDEOS),
              DVMOVIE_OK);
    expect_whole(r.out, g_dv.details, g_dv.details_count, "details --sections pictures,videos");

    // --pretty indents the same record.
    Result compact = run({"detail", ids[0]}), pretty = run({"detail", ids[0], "--pretty"});
    Doc a = parse(compact.out), b = parse(pretty.out);
    ASSERT_TRUE(a && b) << pretty.out;
    EXPECT_GT(dvt::lines_of(pretty.out).size(), 20u);
    EXPECT_TRUE(yyjson_equals(yyjson_doc_get_root(a.get()), yyjson_doc_get_root(b.get())));

    // Absent values: texts and the rating null, is_tv null, the numbers as
    // their accessors give them.
    ASSERT_TRUE(tmp_dir.write("sparse/detail-tt1.json", "{\"imDbId\":\"tt1\"}"));
    r = run({"--canned", tmp_dir.file("sparse"), "detail", "tt1"});
    ASSERT_EQ(r.status, 0) << r.err;
    Doc doc = parse(r.out);
    EXPECT_TRUE(yyjson_is_null(member(doc, "title")));
    EXPECT_TRUE(yyjson_is_null(member(doc, "imdb_rating")));
    EXPECT_TRUE(yyjson_is_null(member(doc, "is_tv")));
    EXPECT_EQ(int_of(member(doc, "start_year")), -1);
    EXPECT_EQ(int_of(member(doc, "id")), 0);
    EXPECT_EQ(yyjson_arr_size(member(doc, "cast")), 0u);
}

// --export prints the library's own export, byte for byte; --pretty indents
// the same values.
TEST_F(Cli, ExportIsTheLibrarysExport) {
    const auto ids = dvt::bundled_titles(DVMOVIE_CANNED_DIR);
    InProcess library;
    for (const auto &id : ids) {
        const struct {
            const char *command;
            int32_t (*fetch)(const char *);
            char *(*to_json)(int32_t);
        } kinds[] = {
            {"basic", [](const char *i) { return dvmovie_get_basic(i, nullptr); },
             dvmovie_basic_to_json},
            {"detail", [](const char *i) { return dvmovie_get_detail(i, nullptr, 0); },
             dvmovie_detail_to_json},
        };
        for (const auto &k : kinds) {
            Result r = run({k.command, id, "--export"});
            ASSERT_EQ(r.status, 0) << k.command << " " << id << ": " << r.err;
            ASSERT_EQ(k.fetch(id.c_str()), DVMOVIE_OK) << id;
            std::string exported = dvt::take_text(k.to_json(0));
            EXPECT_EQ(r.out, exported + "\n") << k.command << " " << id;

            Result pretty = run({k.command, id, "--export", "--pretty"});
            Doc a = parse(pretty.out), b = parse(exported);
            ASSERT_TRUE(a && b) << pretty.out;
            EXPECT_GT(dvt::lines_of(pretty.out).size(), 5u);
            EXPECT_TRUE(yyjson_equals(yyjson_doc_get_root(a.get()), yyjson_doc_get_root(b.get())))
                << k.command << " " << id;
        }
    }
}

// The man page the build makes from --help names every command and option.
TEST_F(Cli, ManPageNamesEveryOption) {
    fs::path page = fs::path(DVMOVIE_CLI).parent_path() / "dvmovie.1";
    if (!fs::exists(page)) GTEST_SKIP() << "built without help2man: no " << page;
    std::string man = dvt::slurp(page.string());
    std::string help = run({"--help"}).out;
    std::set<std::string> names;
    std::istringstream words(help);
    for (std::string w; words >> w;) {
        size_t end = w.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789", 2);
        if (w.rfind("--", 0) == 0 && w.size() > 2) names.insert(w.substr(0, end));
    }
    for (const char *command :
         {"is-movie", "basic", "detail", "basics", "details", "translations", "serve"})
        names.insert(command);
    ASSERT_GT(names.size(), 20u);
    for (std::string name : names) {
        // roff writes each '-' as "\-".
        std::string escaped;
        for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find(escaped), std::string::npos) << name;
    }
}

}  // namespace

#endif
