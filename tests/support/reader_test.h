// What the tests of the three readers share: a fixture that reads into output
// of its own, tables of fields and of document shapes checked in one loop,
// the identifier spellings every reader takes, and the rerun of a read that
// fails each of its allocations in turn.
#pragma once

#include "alloc_inject.h"
#include "parse_util.h"
#include "test_backend.h"
#include "title_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace dvt {

// One field of a record or of a list entry and the value it must hold.
template <class T>
class Field {
public:
    Field(char *T::*field, const char *want)
        : check_([field, want](const T &r) { EXPECT_STREQ(r.*field, want); }) {}
    Field(int32_t T::*field, int32_t want)
        : check_([field, want](const T &r) { EXPECT_EQ(r.*field, want); }) {}
    Field(double T::*field, double want)
        : check_([field, want](const T &r) { EXPECT_EQ(r.*field, want); }) {}

    void check(const T &r) const { check_(r); }

private:
    std::function<void(const T &)> check_;
};

// Checks every row against r; a failure names its row, from 0.
template <class T>
void expect_fields(const T &r, std::initializer_list<Field<T>> rows) {
    int row = 0;
    for (const Field<T> &f : rows) {
        SCOPED_TRACE("row " + std::to_string(row++));
        f.check(r);
    }
}

// A text given to a reader and the text it must make of it (none: null).
struct TextCase {
    const char *in;
    const char *want;
};

// The members of one title object, naming its identifier in every way the
// service writes it: "imDbId" first, then "IMDbId", then "imdbId"; the first
// member of a name is the one read, and a member that is no string lets the
// next spelling stand in. A text ends at an escaped NUL.
inline const std::vector<TextCase> &identifier_spellings() {
    static const std::vector<TextCase> cases = {
        {R"("imDbId":"tt1","IMDbId":"tt2","imdbId":"tt3")", "tt1"},
        {R"("imDbId":5,"IMDbId":"tt2")", "tt2"},
        {R"("imDbId":null,"IMDbId":[],"imdbId":"tt3")", "tt3"},
        {R"("imDbId":null,"imdbId":"tt3")", "tt3"},
        {R"("imDbId":9,"IMDbId":false,"imdbId":"tt3")", "tt3"},
        {R"("imDbId":"","IMDbId":"tt2")", ""},
        {R"("imdbid":"tt4","IMDBID":"tt5")", nullptr},
        {R"("ImDbId":"tt4")", nullptr},
        {R"("imDbId":true)", nullptr},
        {R"("imDbId":"a\u0000b")", "a"},
        // Later spellings written first, and a name given twice.
        {R"("imdbId":"tt3","IMDbId":"tt2","imDbId":"tt1")", "tt1"},
        {R"("imdbId":"tt3","imDbId":5,"imDbId":"tt1","IMDbId":"tt2")", "tt2"},
        {R"("imDbId":5,"imDbId":"tt1","IMDbId":"tt2")", "tt2"},
        {R"("imdbId":"c","imDbId":null,"imDbId":"a","IMDbId":"b")", "b"},
    };
    return cases;
}

// One answer body and what a reader makes of it.
struct DocCase {
    const char *body;
    int32_t rc;
    uint64_t count;
    bool block;  // whether a block of records is handed out
    const char *error;
    int32_t array_expected = 0;
};

template <class R>
class ReaderTest : public LibraryTest {
protected:
    // Reads a body that must give exactly one record, and hands it out.
    template <class... Options>
    const R &only(const std::string &body, Options... options) {
        EXPECT_EQ(parse(out, body, options...), DVMOVIE_OK) << body;
        EXPECT_EQ(out.count, 1u) << body;
        static const R none{};
        return out.count ? out[0] : none;
    }

    // Reads a fixture of one title object and checks the texts it opens with.
    template <class... Options>
    const R &full(const char *fixture_name, const TitleTexts &texts, Options... options) {
        const R &r = only(fixture(fixture_name), options...);
        expect_title_texts(r, texts);
        return r;
    }

    // Each text given to both members (as JSON) must read as `want` in both.
    template <class... Options>
    void expect_both_read(const char *first, char *R::*first_field, const char *second,
                          char *R::*second_field, std::initializer_list<TextCase> cases,
                          Options... options) {
        for (const TextCase &c : cases) {
            const std::string v = c.in;
            const R &r = only("{\"imDbId\":\"tt1\",\"" + std::string(first) + "\":" + v + ",\"" +
                                  second + "\":" + v + "}",
                              options...);
            EXPECT_STREQ(r.*first_field, c.want) << v;
            EXPECT_STREQ(r.*second_field, c.want) << v;
        }
    }

    // Every row: the result code, the count, whether a block is handed out,
    // and the message.
    template <class... Options>
    void expect_documents(std::initializer_list<DocCase> cases, Options... options) {
        for (const DocCase &c : cases) {
            dv_set_err("%s", "");
            EXPECT_EQ(read(c, options...), c.rc) << c.body << " " << c.array_expected;
            EXPECT_EQ(out.count, c.count) << c.body;
            EXPECT_EQ(out.recs != nullptr, c.block) << c.body;
            EXPECT_STREQ(dvmovie_last_error(), c.error) << c.body;
        }
    }

    // Reads `body` failing each of its allocations in turn (k = 0 fails
    // none). check(k, rc) looks at the outcome in `out`, which is released
    // after it; nothing may be left behind. Returns the failure points.
    template <class Check, class... Options>
    long each_read_failure(const std::string &body, Check check, Options... options) {
        return alloc::each_failure([&](long k) {
            int32_t rc;
            dv_set_err("%s", "");
            {
                alloc::Armed armed(k);
                rc = parse(out, body, options...);
            }
            check(k, rc);
            out.clear();
            EXPECT_EQ(alloc::live(), 0) << k;
        });
    }

    // A member read under a second name when the first one's copy ran out
    // of memory: failing each allocation of the read in turn, the text that
    // pick() takes from a successful read is always the first value, the
    // second or none, and the second one stands in at least once.
    template <class Pick, class... Options>
    void expect_stand_in(const std::string &body, Pick pick, const std::string &first,
                         const std::string &second, Options... options) {
        bool stood_in = false;
        each_read_failure(
            body,
            [&](long k, int32_t rc) {
                if (rc != DVMOVIE_OK) return;
                const char *text = pick(out[0]);
                EXPECT_TRUE(!text || text == first || text == second) << k << ": " << text;
                stood_in |= text && text == second;
            },
            options...);
        EXPECT_TRUE(stood_in);
    }

    struct Outcomes {
        long points = 0;
        int seen[9] = {};  // how often each result code came
    };

    // Reads one title object failing each of its allocations in turn. It gives
    // 0 (a text may be lost: the record stays within the full read, and
    // also() looks at it), 3 with `message` when a list block is refused, or 8.
    template <class... Options>
    Outcomes object_under_failures(const std::string &body, const char *message,
                                   const std::function<void(const R &)> &also,
                                   Options... options) {
        Records<R> ref;
        EXPECT_EQ(parse(ref, body, options...), DVMOVIE_OK);
        Outcomes o;
        o.points = each_read_failure(
            body,
            [&](long k, int32_t rc) {
                ASSERT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_EBADANSWER || rc == DVMOVIE_ENOMEM)
                    << k << " gave " << rc;
                ++o.seen[rc];
                if (rc == DVMOVIE_OK) {
                    ASSERT_EQ(out.count, 1u) << k;
                    expect_record(out[0], ref[0], within);
                    also(out[0]);
                } else {
                    EXPECT_EQ(out.recs, nullptr) << k;
                    EXPECT_EQ(out.count, 0u) << k;
                    EXPECT_STREQ(dvmovie_last_error(), rc == DVMOVIE_EBADANSWER ? message : "")
                        << k;
                }
            },
            options...);
        return o;
    }

    Records<R> out;

private:
    template <class... Options>
    int32_t read(const DocCase &c, Options... options) {
        if constexpr (std::is_same<R, dv_trans>::value)
            return parse(out, c.body, options...);
        else
            return parse(out, c.body, c.array_expected, options...);
    }
};

}  // namespace dvt
