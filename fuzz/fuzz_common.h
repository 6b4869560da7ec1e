// Shared by the fuzz targets: the body as a NUL-terminated copy, the checks
// every reader result must pass, and deep comparison of a record with its
// copy (through the tests' record walk). A failed check traps, which
// libFuzzer reports as a crash.
#pragma once

#include "dvmovie.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define FUZZ_CHECK(cond)                   \
    do {                                   \
        if (!(cond)) __builtin_trap();     \
    } while (0)

namespace fuzz {

// The readers take NUL-terminated bodies; the length is passed as well, so
// bytes after an embedded NUL still reach the JSON reader.
struct Body {
    char *text;
    uint64_t length;
    Body(const uint8_t *data, size_t size)
        : text(static_cast<char *>(std::malloc(size + 1))), length(size) {
        FUZZ_CHECK(text);
        if (size) std::memcpy(text, data, size);
        text[size] = '\0';
    }
    ~Body() { std::free(text); }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
};

// What every reader result must look like, whatever the input.
inline void check_result(int32_t rc, const void *records, uint64_t count) {
    FUZZ_CHECK(rc == DVMOVIE_OK || rc == DVMOVIE_EBADANSWER || rc == DVMOVIE_EEMPTY ||
               rc == DVMOVIE_ENOMEM);
    FUZZ_CHECK(rc != DVMOVIE_OK || count >= 1);
    FUZZ_CHECK(count == 0 || records);
    FUZZ_CHECK(rc == DVMOVIE_OK || count == 0);
    // Unreadable answers always say why.
    FUZZ_CHECK(rc != DVMOVIE_EBADANSWER || dvmovie_last_error()[0] != '\0');
}

// A deep copy compared with its original: equal texts and numbers (doubles
// to the bit), and nothing shared. A list with no live entry is none in a
// copy; the lists of the sections outside `mask` are none, and their count 0.
struct SameAsCopy {
    uint32_t mask = DV_DETAIL_ALL;

    void text(const dvt::Where &, const char *copy, const char *orig) {
        FUZZ_CHECK(!copy == !orig);
        if (!orig) return;
        FUZZ_CHECK(copy != orig);
        FUZZ_CHECK(std::string_view(copy) == std::string_view(orig));
    }
    void number(const dvt::Where &, int32_t copy, int32_t orig) { FUZZ_CHECK(copy == orig); }
    void number(const dvt::Where &, double copy, double orig) {
        FUZZ_CHECK(std::memcmp(&copy, &orig, sizeof copy) == 0);
    }
    bool list(const dvt::Where &, const void *copy, uint64_t copy_count, const void *orig,
              uint64_t orig_count, uint32_t section) {
        if (section && !(mask & section)) {
            FUZZ_CHECK(!copy && !copy_count);
            return false;
        }
        FUZZ_CHECK(copy_count == orig_count);
        FUZZ_CHECK((copy != nullptr) == (orig_count != 0));
        FUZZ_CHECK(!copy || copy != orig);
        return true;
    }
};

inline void same_record(const dv_basic &c, const dv_basic &o) {
    SameAsCopy cmp;
    dvt::compare(c, o, cmp);
    FUZZ_CHECK(o.is_tv >= -1 && o.is_tv <= 1);
}

// Compares the lists that `mask` selects; the others must be none in the copy.
inline void same_record(const dv_detail &c, const dv_detail &o, uint32_t mask) {
    SameAsCopy cmp{mask};
    dvt::compare(c, o, cmp);
}

// A read with `mask` (0: every section) leaves the lists of the other
// sections none.
struct OnlySections {
    uint32_t mask;
    void text(const dvt::Where &, const char *, const char *) {}
    template <class N>
    void number(const dvt::Where &, N, N) {}
    bool list(const dvt::Where &, const void *block, uint64_t, const void *, uint64_t,
              uint32_t section) {
        if (mask && section && !(mask & section)) FUZZ_CHECK(!block);
        return false;
    }
};

inline void only_sections(const dv_detail &r, uint32_t mask) {
    OnlySections cmp{mask};
    dvt::compare(r, r, cmp);
}

}  // namespace fuzz
