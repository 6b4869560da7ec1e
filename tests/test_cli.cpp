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

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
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

// --- lists of ids, layers, progress ---------------------------------------------

// The imdb id of each record line, whole records and exports alike.
std::vector<std::string> ids_printed(const std::string &out) {
    std::vector<std::string> ids;
    for (const auto &line : dvt::lines_of(out)) {
        Doc doc = parse(line);
        yyjson_val *id = member(doc, "imdb_id");
        if (!id) id = member(doc, "imDbId");
        ids.push_back(text_of(id));
    }
    return ids;
}

std::string lines_joined(const std::vector<std::string> &ids) {
    std::string text;
    for (const auto &id : ids) text += id + "\n";
    return text;
}

class CliLists : public Cli {
protected:
    // The client with standard input read from the file at `input`.
    Result run_fed(const std::string &input, const std::vector<std::string> &args) {
        std::vector<std::string> words = {"-c", "in=$1; shift; exec \"$@\" < \"$in\"", "sh",
                                          input, DVMOVIE_CLI};
        words.insert(words.end(), args.begin(), args.end());
        return dvt::run_process("/bin/sh", words, tmp);
    }

    // n ids cycling through the bundled titles.
    std::vector<std::string> cycled(size_t n) const {
        const auto titles = dvt::bundled_titles(DVMOVIE_CANNED_DIR);
        std::vector<std::string> ids;
        for (size_t i = 0; i < n; ++i) ids.push_back(titles[i % titles.size()]);
        return ids;
    }
};

// A long list goes to the library a slice at a time (384 ids, 24 x 16 in
// flight): every record comes out once and in the list's order across the
// slices, whichever way the list is given, and nothing is said on standard
// error when it is no terminal.
TEST_F(CliLists, IdsFromFilesAndStandardInputInOrder) {
    std::vector<std::string> ids = cycled(1000);
    ids[500] = "tt0000404";  // no file: left out of its batch
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    std::vector<std::string> want = ids;
    want.erase(want.begin() + 500);

    Result r = run({"details", "@" + tmp_dir.file("ids.txt"), "--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ids_printed(r.out), want);

    Result fed = run_fed(tmp_dir.file("ids.txt"), {"details", "-", "--export"});
    ASSERT_EQ(fed.status, 0) << fed.err;
    EXPECT_EQ(fed.out, r.out);

    // Words and lists mixed, each list in its place; blank lines, comments
    // (from '#' to the end of the line, held however long), the white space
    // around ids and CRLF line ends are skipped, a last line needs no line
    // break; the same records as the ids given as words.
    ASSERT_TRUE(tmp_dir.write("few.txt", "# titles\n\n  tt0068646\t# the first\r\n#tt0000404\r\n"
                                         "\r\n  # " + std::string(1000, 'x') + "\n"
                                         "\ttt0903747 \ntt0111161#last"));
    Result mixed = run({"details", "tt0468569", "@" + tmp_dir.file("few.txt"), "tt0110912",
                        "--sections", "cast"});
    Result words = run({"details", "tt0468569", "tt0068646", "tt0903747", "tt0111161",
                        "tt0110912", "--sections", "cast"});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_EQ(mixed.out, words.out);
    EXPECT_EQ(ids_printed(mixed.out).size(), 5u);

    // Translations and basics take lists too.
    Result sets = run_fed(tmp_dir.file("few.txt"), {"translations", "-"});
    ASSERT_EQ(sets.status, 0) << sets.err;
    EXPECT_EQ(sets.out, run({"translations", "tt0068646", "tt0903747", "tt0111161"}).out);
}

// A call that fails ends the command as a failed batch does: what the calls
// and batches before it gave stays printed, with the failing batch's status.
TEST_F(CliLists, AFailingSliceKeepsWhatCameBefore) {
    ASSERT_TRUE(tmp_dir.write("data/detail-tt0111161.json",
                              dvt::slurp(std::string(DVMOVIE_CANNED_DIR) + "/detail-tt0111161.json")));
    ASSERT_TRUE(tmp_dir.write("data/detail-tt2.json", "{not json"));
    // The second slice's first batch is good, its second holds the bad answer.
    std::vector<std::string> ids(384 + 24, "tt0111161");
    ids.push_back("tt2");
    ids.insert(ids.end(), 100, "tt0111161");
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    Result r = run({"--canned", tmp_dir.file("data"), "details", "@" + tmp_dir.file("ids.txt"),
                    "--export"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_EBADANSWER);
    EXPECT_EQ(r.err, "dvmovie: yyjson parse failed\n");
    EXPECT_EQ(dvt::lines_of(r.out).size(), 384u + 24u);
}

TEST_F(CliLists, BadListsAreUsageErrors) {
    const std::string longest(256, 'x');
    const struct {
        const char *name;
        std::string text;
        std::string message;  // after "dvmovie: <path>"
    } lists[] = {
        {"long.txt", "tt1\n" + longest + "y\ntt2\n", ", line 2: longer than 256 bytes"},
        {"padded.txt", "tt1\n" + std::string(250, ' ') + "tt2      \n", ", line 2: longer than 256 bytes"},
        {"comma.txt", "tt1\ntt2,tt3\n", ", line 2: an id holds a comma, white space or a control character"},
        {"space.txt", "tt1 tt2\n", ", line 1: an id holds a comma, white space or a control character"},
        {"control.txt", "tt1\n\ntt\x01" "2\n", ", line 3: an id holds a comma, white space or a control character"},
        {"nul.txt", std::string("tt1\0tt2\n", 8), ", line 1: an id holds a comma, white space or a control character"},
        {"before.txt", "tt1\n" + longest + "y # a comment\n", ", line 2: longer than 256 bytes"},
        {"words.txt", "# ids\ntt1 # one\ntt2 tt3 # two\n", ", line 3: an id holds a comma, white space or a control character"},
    };
    for (const auto &l : lists) {
        ASSERT_TRUE(tmp_dir.write(l.name, l.text));
        const std::string path = tmp_dir.file(l.name);
        Result r = run({"basics", "@" + path});
        EXPECT_EQ(r.status, 2) << l.name;
        EXPECT_EQ(r.out, "") << l.name;
        EXPECT_EQ(r.err, "dvmovie: " + path + l.message + "\n" + try_help) << l.name;
        Result fed = run_fed(path, {"basics", "-"});
        EXPECT_EQ(fed.err, "dvmovie: standard input" + l.message + "\n" + try_help) << l.name;
    }
    // A line of exactly 256 bytes before its comment is an id.
    ASSERT_TRUE(tmp_dir.write("full.txt", "tt0000404" + std::string(256 - 9, '9') + "# no file\n"));
    Result full = run({"details", "@" + tmp_dir.file("full.txt")});
    EXPECT_EQ(full.status, 0) << full.err;

    // Found before anything is fetched: a list with no id, a file that does
    // not open wherever it comes, a list bad within the first call's ids.
    ASSERT_TRUE(tmp_dir.write("empty.txt", "\n \n# nothing\n"));
    ASSERT_TRUE(fs::create_directory(tmp_dir.file("dir")));
    expect_usage_errors({
        {"basics", "@" + tmp_dir.file("empty.txt")},
        {"basics", "@" + tmp_dir.file("missing.txt")},
        {"details", "tt0111161", "@" + tmp_dir.file("empty.txt"), "@" + tmp_dir.file("missing.txt")},
        {"details", "@" + tmp_dir.file("dir")},
        {"details", "tt0111161", "@" + tmp_dir.file("comma.txt")},
        {"basic", "@" + tmp_dir.file("empty.txt")},
        {"detail", "-"},
        {"is-movie", "-"},
    });
    EXPECT_EQ(run({"basics", "@" + tmp_dir.file("missing.txt")}).err,
              "dvmovie: " + tmp_dir.file("missing.txt") + ": No such file or directory\n" +
                  try_help);


    // Found later, a bad line ends the command as a usage error all the
    // same, naming its place; the calls before it are printed.
    std::vector<std::string> ids = cycled(384 + 10);
    ids[384 + 5] = "tt1,tt2";
    ASSERT_TRUE(tmp_dir.write("late.txt", lines_joined(ids)));
    Result late = run({"details", "@" + tmp_dir.file("late.txt"), "--export"});
    EXPECT_EQ(late.status, 2);
    EXPECT_EQ(late.err, "dvmovie: " + tmp_dir.file("late.txt") + ", line 390: an id holds a comma, "
                        "white space or a control character\n" + try_help);
    ids.resize(384);
    EXPECT_EQ(ids_printed(late.out), ids);
}

// The client with standard error on a terminal (a pseudo-terminal whose other
// side the test reads); standard output goes to a file.
struct TerminalRun {
    int status = -1;
    std::string out, terminal;
};

TerminalRun run_on_terminal(const std::string &dir, const std::vector<std::string> &args) {
    TerminalRun t;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        return t;
    }
    const std::string slave = ptsname(master);
    const std::string out = dir + "/terminal-stdout";
    dvt::Argv argv(DVMOVIE_CLI, args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv.program(), &fa, nullptr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        // Read until the client is gone and its side of the terminal with it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char buf[4096];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) {
                    t.terminal.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
            }
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                t.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                pid = 0;
            }
            if (pid == 0 || std::chrono::steady_clock::now() > until) break;
        }
        if (pid > 0) {
            int ws = 0;
            waitpid(pid, &ws, 0);
            t.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        }
        // What was still on its way.
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            t.terminal.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    t.out = dvt::slurp(out);
    return t;
}

// The texts a terminal was given between its carriage returns, the first
// (before any) left out.
std::vector<std::string> between_returns(const std::string &terminal) {
    std::vector<std::string> parts;
    size_t at = terminal.find('\r');
    while (at != std::string::npos) {
        const size_t next = terminal.find('\r', at + 1);
        parts.push_back(terminal.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    return parts;
}

// On a terminal a long list shows how far it is, in place: the titles done,
// of how many when that is known ahead (no list among the ids), and how many
// a second; the line is gone again at the end, blanked as wide as it grew.
// The records are what they are without a terminal.
TEST_F(CliLists, ProgressOnATerminal) {
    const std::vector<std::string> ids = cycled(1000);
    ASSERT_TRUE(tmp_dir.write("ids.txt", lines_joined(ids)));
    std::vector<std::string> words = {"details", "--export"};
    words.insert(words.end(), ids.begin(), ids.end());
    const struct {
        std::vector<std::string> args;
        const char *shown;  // each line shown, its blanks over a longer one before aside
    } cases[] = {
        {words, "(384|768)/1000 titles, [0-9]+/s"},
        {{"details", "@" + tmp_dir.file("ids.txt"), "--export"}, "(384|768) titles, [0-9]+/s"},
    };
    for (const auto &c : cases) {
        TerminalRun t = run_on_terminal(tmp, c.args);
        if (t.status == -1 && t.terminal.empty()) GTEST_SKIP() << "no pseudo-terminal here";
        ASSERT_EQ(t.status, 0) << t.terminal;
        EXPECT_EQ(t.out, run(c.args).out);
        const std::vector<std::string> parts = between_returns(t.terminal);
        // At least the first count, then the blanks, then nothing.
        ASSERT_GE(parts.size(), 3u) << t.terminal;
        EXPECT_EQ(t.terminal.find('\r'), 0u) << t.terminal;
        EXPECT_EQ(parts.back(), "") << t.terminal;
        EXPECT_EQ(parts[0].rfind("384", 0), 0u) << t.terminal;
        size_t widest = 0;
        for (size_t k = 0; k + 2 < parts.size(); ++k) {
            const std::string &line = parts[k];
            EXPECT_TRUE(std::regex_match(line.substr(0, line.find_last_not_of(' ') + 1),
                                         std::regex(c.shown)))
                << line;
            widest = std::max(widest, line.size());
        }
        EXPECT_EQ(parts[parts.size() - 2], std::string(widest, ' ')) << t.terminal;
    }

    // One call says nothing.
    TerminalRun t = run_on_terminal(tmp, {"details", "tt0111161", "tt0068646"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.terminal, "");

    // A failure's message comes on a line of its own, the count cleared first.
    ASSERT_TRUE(tmp_dir.write("data/detail-tt2.json", "{not json"));
    ASSERT_TRUE(tmp_dir.write("data/detail-tt0111161.json",
                              dvt::slurp(std::string(DVMOVIE_CANNED_DIR) + "/detail-tt0111161.json")));
    std::vector<std::string> bad(384, "tt0111161");
    bad.push_back("tt2");
    ASSERT_TRUE(tmp_dir.write("bad.txt", lines_joined(bad)));
    t = run_on_terminal(tmp, {"--canned", tmp_dir.file("data"), "details",
                              "@" + tmp_dir.file("bad.txt")});
    EXPECT_EQ(t.status, 10 + DVMOVIE_EBADANSWER);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.terminal, m,
                                 std::regex("\r(384 titles, [0-9]+/s)\r( +)\r"
                                            "dvmovie: yyjson parse failed\r\n")))
        << t.terminal;
    EXPECT_EQ(m[1].length(), m[2].length());
}

// The layers' options and their ranges, and serve's faults: usage errors
// before anything is read or fetched.
TEST_F(Cli, BadLayerOptionsExit2) {
    expect_usage_errors({
        {"--parallel", "4", "basics", "tt1"},
        {"--host", "http://127.0.0.1:1", "--parallel", "0", "basics", "tt1"},
        {"--host", "http://127.0.0.1:1", "--parallel", "65", "basics", "tt1"},
        {"--host", "http://127.0.0.1:1", "--parallel", "-1", "basics", "tt1"},
        {"--rate", "0", "basics", "tt1"},
        {"--rate", "-5", "basics", "tt1"},
        {"--rate", "fast", "basics", "tt1"},
        {"--rate", "inf", "basics", "tt1"},
        {"--rate", "10/0", "basics", "tt1"},
        {"--rate", "10/", "basics", "tt1"},
        {"--rate", "10/1.5", "basics", "tt1"},
        {"--rate", "/5", "basics", "tt1"},
        {"--retry", "11", "basics", "tt1"},
        {"--retry", "-1", "basics", "tt1"},
        {"--retry", "2x", "basics", "tt1"},
        {"--deadline", "0", "basics", "tt1"},
        {"--deadline", "86401", "basics", "tt1"},
        {"--breaker", "0", "basics", "tt1"},
        {"--breaker", "5/0", "basics", "tt1"},
        {"--breaker", "5/", "basics", "tt1"},
        {"--breaker", "1001", "basics", "tt1"},
        {"--offline", "basics", "tt1"},
        {"--max-stale", "60", "basics", "tt1"},
        {"--store-ttl", "60", "basics", "tt1"},
        {"--store", "", "basics", "tt1"},
        {"--store", "s.db", "--max-stale", "-1", "basics", "tt1"},
        {"--store", "s.db", "--max-stale", "1.5", "basics", "tt1"},
        {"--store", "s.db", "--store-ttl", "315360001", "basics", "tt1"},
        {"serve", "--store", "s.db"},
        {"serve", "--rate", "5"},
        {"serve", "--offline"},
        {"basics", "tt1", "--latency", "5"},
        {"basics", "tt1", "--down"},
        {"serve", "--latency", "60001"},
        {"serve", "--latency", "-1"},
        {"serve", "--latency", "soon"},
        {"serve", "--fail-rate", "1.5"},
        {"serve", "--fail-rate", "-0.1"},
        {"serve", "--fail-rate", "nan"},
        {"serve", "--fail-rate", ""},
        {"serve", "--down=yes"},
    });
    EXPECT_EQ(run({"--offline", "basic", "tt1"}).err,
              "dvmovie: option --offline needs --store\n" + std::string(try_help));
    EXPECT_EQ(run({"--retry", "11", "basic", "tt1"}).err,
              "dvmovie: --retry needs a whole number from 0 to 10: 11\n" + std::string(try_help));
    EXPECT_EQ(run({"--parallel", "4", "basic", "tt1"}).err,
              "dvmovie: option --parallel needs --host\n" + std::string(try_help));
}

// --rate spaces the requests: five batches at 10 a second, one at a time,
// take at least the four waits between them (a lower bound only).
TEST_F(Cli, RateSpacesRequests) {
    std::vector<std::string> args = {"--rate", "10/1", "basics"};
    for (int i = 0; i < 5 * 24; ++i) args.push_back("tt" + std::to_string(1000000 + i));
    const auto start = std::chrono::steady_clock::now();
    Result r = run(args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dvt::lines_of(r.out).size(), 5u * 7u) << "the canned batch answers all its titles";
    EXPECT_GE(took, std::chrono::milliseconds(350));

    // A request that could only start after its deadline fails at once: the
    // second batch would wait ten seconds for its token.
    args[1] = "0.1/1";
    args.insert(args.begin(), {"--deadline", "1"});
    r = run(args);
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err, "dvmovie: transport: the request would start after the call's deadline of "
                     "1000 ms\n");
    EXPECT_EQ(dvt::lines_of(r.out).size(), 7u) << "the first batch went out";
}

class CliStore : public Cli {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Cli::SetUp());
        const std::string probe = tmp_dir.file("probe.db");
        if (run({"--store", probe, "--offline", "basic", "tt1"}).err.find("built without") !=
            std::string::npos)
            GTEST_SKIP() << "this dvmovie was built without the answer store";
    }
    std::string store() const { return tmp_dir.file("answers.db"); }
};

// Answers stored once stand in when the backend fails and answer offline;
// the records are byte for byte those of the backend, and standard error says
// how stale they were.
TEST_F(CliStore, StaleAnswersStandInAndAreSaid) {
    const std::vector<std::string> titles = {"details", "tt0111161", "tt0068646"};
    auto with = [&](std::vector<std::string> options) {
        options.insert(options.end(), titles.begin(), titles.end());
        return options;
    };
    Result plain = run(titles);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Stored with a lifetime of 0: stale from the start.
    Result first = run(with({"--store", store(), "--store-ttl", "0"}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, plain.out);
    EXPECT_EQ(first.err, "");

    const std::regex stale_line("dvmovie: stale answer, stored [0-9]+ s ago, [0-9]+ s past its lifetime\n");
    for (const auto &options : {std::vector<std::string>{"--store", store(), "--stub"},
                                std::vector<std::string>{"--store", store(), "--offline"},
                                std::vector<std::string>{"--store", store(), "--offline", "--stub",
                                                         "--max-stale", "0"}}) {
        Result r = run(with(options));
        const std::string line = dvt::command_line(options);
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        EXPECT_EQ(r.out, plain.out) << line;
        EXPECT_TRUE(std::regex_match(r.err, stale_line)) << line << ": " << r.err;
    }
    // No stand-in past --max-stale (0: never), and none for what was never stored.
    Result r = run(with({"--store", store(), "--stub", "--max-stale", "0"}));
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err, "dvmovie: transport: stub IO: not implemented (plug in platform backend)\n");
    r = run({"--store", store(), "--offline", "detail", "tt0111161"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err, "dvmovie: transport: store: offline, the answer is not stored\n");
    EXPECT_EQ(r.out, "");

    // Several stale answers in one call are said once, with the stalest.
    std::vector<std::string> batch = {"details"};
    for (int i = 0; i < 30; ++i) batch.push_back(i % 2 ? "tt0111161" : "tt0068646");
    std::vector<std::string> store_it = {"--store", store(), "--store-ttl", "0"};
    store_it.insert(store_it.end(), batch.begin(), batch.end());
    ASSERT_EQ(run(store_it).status, 0);
    std::vector<std::string> offline = {"--store", store(), "--offline"};
    offline.insert(offline.end(), batch.begin(), batch.end());
    r = run(offline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dvt::lines_of(r.out).size(), 30u);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("dvmovie: 2 stale answers, the stalest stored [0-9]+ s ago, [0-9]+ s "
                          "past its lifetime\n")))
        << r.err;

    // A fresh answer is no news.
    ASSERT_EQ(run({"--store", store(), "basic", "tt0111161"}).status, 0);
    r = run({"--store", store(), "--offline", "basic", "tt0111161"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A file the store cannot use is the client's failure, said as the store
// says it, before anything is fetched.
TEST_F(CliStore, UnusableStoresFail) {
    ASSERT_TRUE(tmp_dir.write("text.db", std::string(8192, 'x')));
    ASSERT_TRUE(tmp_dir.write("readonly.db", ""));
    ASSERT_EQ(run({"--store", tmp_dir.file("readonly.db"), "basic", "tt0111161"}).status, 0);
    ASSERT_EQ(::chmod(tmp_dir.file("readonly.db").c_str(), 0400), 0);
    const bool root = ::geteuid() == 0;
    const struct {
        std::string path, says;
    } cases[] = {
        {tmp_dir.file("text.db"), "is not a dvmovie store"},
        {tmp_dir.file("no/such/dir/s.db"), "cannot"},
        {tmp_dir.file("readonly.db"), root ? "" : "is read-only"},
    };
    for (const auto &c : cases) {
        if (c.says.empty()) continue;  // root writes read-only files
        Result r = run({"--store", c.path, "basic", "tt0111161"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err.rfind("dvmovie: store: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace

#endif
