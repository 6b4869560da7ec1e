// The dvmovie command-line client, run as a process on the bundled sample data
// and on small directories of its own.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

TEST(Cli, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include <yyjson.h>

#include "cli.h"
#include "dvmovie.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Result = dvt::ProcessResult;

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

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
    });
    // Unknown words get the usage text along.
    EXPECT_NE(run({"frobnicate", "tt1"}).err.find("Usage: dvmovie"), std::string::npos);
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
// next to the executable.
TEST_F(Cli, DetailOfTheBundledData) {
    Result r = run({"detail", "tt0111161"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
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
    Result named = run({"--canned", DVMOVIE_CANNED_DIR, "detail", "tt0111161"});
    EXPECT_EQ(named.out, r.out);
    r = run({"detail", "tt0111161", "--sections", "pictures,videos"});
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parse(r.out);
    EXPECT_EQ(int_of(member(doc, "nCasts")), 0);
    EXPECT_EQ(int_of(member(doc, "nRelated")), 0);
    EXPECT_EQ(int_of(member(doc, "nProviders")), 0);
    EXPECT_EQ(int_of(member(doc, "nPictures")), 2);
    EXPECT_EQ(int_of(member(doc, "nVideos")), 2);
}

TEST_F(Cli, BasicRecords) {
    Result r = run({"basic", "tt0068646", "--lang", "de-DE"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    Doc doc = parse(out[0]);
    EXPECT_EQ(text_of(member(doc, "title")), "The Godfather");
    EXPECT_EQ(int_of(member(doc, "year")), 1972);
    EXPECT_EQ(text_of(member(doc, "pictureUrl")), "") << "N/A reads as an empty text";
    yyjson_val *genres = member(doc, "genres");
    ASSERT_TRUE(yyjson_is_arr(genres));
    EXPECT_EQ(yyjson_arr_size(genres), 2u);

    // --pretty: the same record, indented.
    Result pretty = run({"--pretty", "basic", "tt0068646"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_GT(lines(pretty.out).size(), 5u);
    Doc again = parse(pretty.out);
    ASSERT_TRUE(again);
    EXPECT_TRUE(yyjson_equals(yyjson_doc_get_root(again.get()), yyjson_doc_get_root(doc.get())));

    // The canned batch file answers any id list with all of its titles.
    r = run({"basics", "tt0111161", "tt0068646"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(text_of(member(parse(out[0]), "imDbId")), "tt0111161");
    EXPECT_EQ(text_of(member(parse(out[6]), "imDbId")), "tt0903747");
    for (const auto &line : out) EXPECT_TRUE(parse(line)) << line;
}

TEST_F(Cli, DetailsAndTranslations) {
    Result r = run({"details", "tt0903747", "tt0000404", "tt0111161", "--sections", "cast"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << "a title without a file is left out";
    Doc first = parse(out[0]);
    EXPECT_EQ(text_of(member(first, "imDbId")), "tt0903747");
    EXPECT_EQ(int_of(member(first, "endYear")), 2013);
    EXPECT_EQ(int_of(member(first, "nCasts")), 2);
    EXPECT_EQ(int_of(member(parse(out[1]), "nPictures")), 0);

    r = run({"translations", "tt0111161", "tt0068646", "--part1", "de", "--part2", "DE"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = lines(r.out);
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

}  // namespace

#endif
