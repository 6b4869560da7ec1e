// What every test program shares: the scripted backend under its tests' name,
// and a fixture that starts and ends each test with the library as loaded.
#pragma once

#include "scripted_backend.h"

#include <gtest/gtest.h>

namespace dvt {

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
