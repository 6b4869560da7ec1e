// What a test expects the accessors to give for one record, as a table:
// each row an accessor (of the record, or of entry j of one of its lists) and
// the value it must return. One loop checks them all, as an application
// would read them.
#pragma once

#include "dvmovie.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace dvt {

class Read {
public:
    Read(const char *(*get)(int32_t), const char *want)
        : check_([get, want](int32_t i) { EXPECT_STREQ(get(i), want); }) {}
    Read(int32_t (*get)(int32_t), int32_t want)
        : check_([get, want](int32_t i) { EXPECT_EQ(get(i), want); }) {}
    Read(double (*get)(int32_t), double want)
        : check_([get, want](int32_t i) { EXPECT_DOUBLE_EQ(get(i), want); }) {}
    Read(const char *(*get)(int32_t, int32_t), int32_t j, const char *want)
        : check_([get, j, want](int32_t i) { EXPECT_STREQ(get(i, j), want); }) {}
    Read(int32_t (*get)(int32_t, int32_t), int32_t j, int32_t want)
        : check_([get, j, want](int32_t i) { EXPECT_EQ(get(i, j), want); }) {}
    Read(double (*get)(int32_t, int32_t), int32_t j, double want)
        : check_([get, j, want](int32_t i) { EXPECT_DOUBLE_EQ(get(i, j), want); }) {}

    void check(int32_t i) const { check_(i); }

private:
    std::function<void(int32_t)> check_;
};

// Checks every row against record i; a failure names its row, from 0.
inline void expect_reads(int32_t i, std::initializer_list<Read> rows) {
    int row = 0;
    for (const Read &r : rows) {
        SCOPED_TRACE("record " + std::to_string(i) + ", row " + std::to_string(row++));
        r.check(i);
    }
}

}  // namespace dvt
