// The dvmovie client run as a process, for the test files of the client: a
// fixture with a temporary directory for what the client writes, and the
// checks those files share. Included where DVMOVIE_CLI names the client.
#pragma once

#ifndef DVMOVIE_CLI
#error "cli.h runs the client that DVMOVIE_CLI names"
#endif

#include <gtest/gtest.h>

#include "run_process.h"
#include "temp_dir.h"

#include <sstream>
#include <string>
#include <vector>

namespace dvt {

// The lines of a program's output, without their line breaks.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

// The words as they would be typed, to say which command line a failure is of.
inline std::string command_line(const std::vector<std::string> &args) {
    std::string line;
    for (const auto &w : args) line += " " + w;
    return line;
}

class CliTest : public ::testing::Test {
protected:
    explicit CliTest(const char *prefix) : tmp_dir(prefix) {}

    void SetUp() override { ASSERT_FALSE(tmp.empty()); }

    // Runs dvmovie with args; stdout goes to out_path when one is given.
    ProcessResult run(const std::vector<std::string> &args, const std::string &out_path = "") {
        ProcessResult r = run_process(DVMOVIE_CLI, args, tmp, out_path);
        if (r.status == -1 && r.err.rfind("cannot start", 0) == 0) ADD_FAILURE() << r.err;
        return r;
    }

    // Every one is a bad command line: exit status 2, nothing on standard
    // output, and on standard error a message of the client and at most the
    // line that points to --help, never the help text itself.
    void expect_usage_errors(const std::vector<std::vector<std::string>> &cases) {
        for (const auto &c : cases) {
            std::string line = command_line(c);
            ProcessResult r = run(c);
            EXPECT_EQ(r.status, 2) << line;
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(r.err.rfind("dvmovie: ", 0), 0u) << line << ": " << r.err;
            size_t first = r.err.find('\n');
            std::string rest = first == std::string::npos ? "" : r.err.substr(first + 1);
            EXPECT_TRUE(rest.empty() || rest == try_help) << line << ": " << r.err;
        }
    }

    static constexpr const char *try_help = "Try 'dvmovie --help' for more information.\n";

    TempDir tmp_dir;
    const std::string &tmp = tmp_dir.path();
};

}  // namespace dvt
