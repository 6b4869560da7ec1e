// What every test program shares: the scripted backend under its tests' name,
// and a fixture that starts and ends each test with the library as loaded.
#pragma once

#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dvt {

// The ids tt1 to ttN.
inline std::vector<std::string> make_ids(int n) {
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) ids.push_back("tt" + std::to_string(i));
    return ids;
}

// The texts' C pointers, for the library's id lists; valid while `texts` is.
inline std::vector<const char *> pointers(const std::vector<std::string> &texts) {
    std::vector<const char *> p;
    for (const auto &s : texts) p.push_back(s.c_str());
    return p;
}

// Answers by URL from a table, records every request, counts free() calls.
using TestBackend = ScriptedBackend;

// A row of a table of answers: what a fetch answered with them gives.
struct AnswerCase {
    Answer answer;
    int32_t code;         // the fetch's result code
    const char *message;  // dvmovie_last_error() after it
};

// Puts g_dv back to its state at load (all zero), releasing what it holds.
void reset_library();

// Every test starts and ends with the library as loaded.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { reset_library(); }
    void TearDown() override { reset_library(); }
};

}  // namespace dvt
