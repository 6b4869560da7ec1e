// The request path: the many-request table beside the plain one, batches sent
// together and read in order, and what a fetch leaves whichever way it went.
#include "alloc_inject.h"
#include "test_backend.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dvt::Answer;
using dvt::TestBackend;
using dvt::make_ids;
using dvt::pointers;

// A record per id of a batch's body, titled by the batch's first id.
std::string records_for(const std::string &body, bool detail) {
    std::string out = "[";
    size_t start = 0;
    while (start < body.size()) {
        size_t comma = body.find(',', start);
        std::string id = body.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        if (out.size() > 1) out += ",";
        out += R"({"imDbId":")" + id + R"(","title":"T )" + id + R"(")";
        out += detail ? R"(,"casts":[{"name":"A"}]})" : "}";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out + "]";
}

// What the application can see after a fetch.
struct Seen {
    int32_t code;
    std::string error;
    int64_t status;
    std::vector<std::string> headers;
    std::vector<std::string> records;  // the exports, in list order
    std::vector<int> cached;           // 1 + 2 fresh basic + 4 fresh detail, per id

    bool operator==(const Seen &o) const {
        return code == o.code && error == o.error && status == o.status &&
               headers == o.headers && records == o.records && cached == o.cached;
    }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    os << "code " << s.code << " \"" << s.error << "\" status " << s.status << ", "
       << s.records.size() << " records, headers";
    for (auto &h : s.headers) os << " " << h;
    return os;
}

Seen seen(int32_t code, const std::vector<std::string> &ids) {
    Seen s{code, dvmovie_last_error(), dvmovie_last_http_code(), {}, {}, {}};
    for (int32_t i = 0; i < g_dv.header_count; ++i)
        s.headers.push_back(std::string(g_dv.headers[i].name) + "=" + g_dv.headers[i].value);
    for (int32_t i = 0; i < dvmovie_basic_count(); ++i) {
        char *j = dvmovie_basic_to_json(i);
        s.records.push_back(j ? j : "<none>");
        std::free(j);
    }
    for (int32_t i = 0; i < dvmovie_detail_count(); ++i) {
        char *j = dvmovie_detail_to_json(i);
        s.records.push_back(j ? j : "<none>");
        std::free(j);
    }
    for (auto &id : ids) {
        int32_t b = 0, d = 0;
        const int32_t present = dvmovie_cache_has(id.c_str(), &b, &d);
        s.cached.push_back((present ? 1 : 0) | (b ? 2 : 0) | (d ? 4 : 0));
    }
    return s;
}

// How a fetch goes out: through the plain table, or through the many table
// with this many in flight (filled in reverse order when `reverse`).
struct Way {
    const char *name;
    bool many;
    uint64_t parallel;
    bool reverse;
};
const Way ways[] = {
    {"plain", false, 0, false},     {"many, 16", true, 16, false}, {"many, 1", true, 1, false},
    {"many, 3", true, 3, false},    {"many, 2, reversed", true, 2, true},
};

class RequestPath : public dvt::LibraryTest {
protected:
    void use(const Way &w) {
        dvt::reset_library();
        be = TestBackend{};
        be.reverse = w.reverse;
        dvmovie_set_host("http://svc");
        dvmovie_set_batch_ceiling(5);
        if (w.many) {
            be.install_many();
            dvmovie_set_parallel(w.parallel);
        } else {
            be.install();
        }
    }
    TestBackend be;
};

// Every scenario gives the same to the application whichever way its
// batches went: lists, cache, code, message, status and headers.
TEST_F(RequestPath, EveryWayGivesWhatOneBatchAfterAnotherGives) {
    const auto ids = make_ids(21);  // four batches of 5 and the last of 1
    const auto p = pointers(ids);
    // Batches by their first id: tt1, tt6, tt11, tt16, tt21.
    const struct {
        const char *name;
        const char *batch;  // the batch that answers otherwise, by its first id
        Answer answer;
        int failing;        // the batch that ends the fetch; -1: none
    } scenarios[] = {
        {"all answered", "", {}, -1},
        {"the first fails with 500", "tt1,", Answer::ok("{}", 500), 0},
        {"a middle one is a transport failure", "tt11,", Answer::transport("refused"), 2},
        {"the last is unreadable", "tt21,", Answer::ok("{not json"), 4},
        {"a middle one holds no record", "tt6,", Answer::ok("[]"), -1},
        {"a middle one has no body", "tt16,", Answer{}, 3},
        {"a middle one is 503 with headers", "tt6,",
         [] {
             Answer a = Answer::ok("busy", 503);
             a.headers = {{"Retry-After", "7"}, {"X-Batch", "2"}};
             return a;
         }(),
         1},
    };
    for (const bool detail : {false, true}) {
        for (const auto &sc : scenarios) {
            SCOPED_TRACE(std::string(detail ? "details: " : "basics: ") + sc.name);
            std::vector<Seen> got;
            for (const Way &w : ways) {
                SCOPED_TRACE(w.name);
                use(w);
                const std::string batch = sc.batch;
                const Answer special = sc.answer;
                be.script = [&](const std::string &, const std::string &body) {
                    if (!batch.empty() && (body + ",").rfind(batch, 0) == 0) return special;
                    Answer a = Answer::ok(records_for(body, detail));
                    a.headers = {{"X-Batch-Of", body.substr(0, body.find(','))}};
                    return a;
                };
                const int32_t rc = detail ? dvmovie_get_details(p.data(), p.size(), nullptr, 0)
                                          : dvmovie_get_basics(p.data(), p.size());
                got.push_back(seen(rc, ids));
                EXPECT_EQ(rc == DVMOVIE_OK, sc.failing < 0);
                if (!w.many || w.parallel == 1) {
                    // One at a time: no request after a failing batch goes out.
                    EXPECT_EQ(be.requests.size(), sc.failing < 0 ? 5u : sc.failing + 1u);
                }
            }
            for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[0], got[k]) << ways[k].name;
        }
    }
}

TEST_F(RequestPath, BatchesGoOutParallelAtATime) {
    const auto ids = make_ids(23);
    const auto p = pointers(ids);
    const struct {
        uint64_t parallel;
        std::vector<uint64_t> calls;
    } cases[] = {{16, {5}}, {0, {5}}, {1, {1, 1, 1, 1, 1}}, {2, {2, 2, 1}}, {5, {5}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parallel);
        use(ways[1]);
        dvmovie_set_parallel(c.parallel);
        EXPECT_EQ(dvmovie_parallel(), c.parallel ? c.parallel : 16u);
        be.script = [](const std::string &, const std::string &body) {
            return Answer::ok(records_for(body, false));
        };
        ASSERT_EQ(dvmovie_get_basics(p.data(), p.size()), DVMOVIE_OK);
        EXPECT_EQ(be.calls, c.calls);
        EXPECT_EQ(dvmovie_basic_count(), 23);
        // In batch order, whatever order the backend answered in.
        for (int32_t i = 0; i < 23; ++i) EXPECT_EQ(ids[i], dvmovie_basic_imdb_id(i));
    }
    // A failing batch ends the reading; the later batches of its call went
    // out, and the calls after it do not.
    use(ways[3]);
    be.script = [](const std::string &, const std::string &body) {
        return body.rfind("tt6,", 0) == 0 ? Answer::ok("{}", 500)
                                          : Answer::ok(records_for(body, false));
    };
    EXPECT_EQ(dvmovie_get_basics(p.data(), p.size()), DVMOVIE_EHTTP);
    EXPECT_EQ(be.calls, std::vector<uint64_t>{3});
    EXPECT_EQ(dvmovie_basic_count(), 5);
    EXPECT_EQ(dvmovie_cache_has("tt11", nullptr, nullptr), 0) << "read nothing after it";
}

// Single-title fetches, the title-kind query and translations go the same
// way, one request in a call.
TEST_F(RequestPath, SingleRequestsGoThroughTheManyTable) {
    use(ways[1]);
    be.on("IsMovie", Answer::ok("true"));
    be.on("GetMovieBasic?", Answer::ok(R"({"imDbId":"tt1","title":"One"})"));
    be.on("GetMovieTranslations", Answer::ok(R"([{"imDbId":"tt1","items":[]}])"));
    int32_t movie = 0;
    ASSERT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 1);
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_title(0), "One");
    const char *one[] = {"tt1"};
    ASSERT_EQ(dvmovie_get_translations(one, 1, nullptr, nullptr), DVMOVIE_OK);
    EXPECT_EQ(dvmovie_trans_count(), 1);
    EXPECT_EQ(be.calls, (std::vector<uint64_t>{1, 1, 1}));
    ASSERT_EQ(be.requests.size(), 3u);
    EXPECT_EQ(be.requests[2].method, "POST");
    EXPECT_EQ(be.requests[2].content_type, "text/plain");
    EXPECT_EQ(be.requests[2].body, "tt1");
    // The request wrappers too: the body is handed out whatever the status.
    char *body = nullptr;
    int64_t status = 0;
    be.on("/x", Answer::ok("gone", 410));
    EXPECT_EQ(dv_http_get("http://svc/x", &body, &status), DVMOVIE_EHTTP);
    EXPECT_EQ(status, 410);
    EXPECT_STREQ(body, "gone");
    std::free(body);
}

// What a backend may do wrong: leave answers unfilled, fail the whole call.
TEST_F(RequestPath, AnswersTheBackendLeftOutAreTransportFailures) {
    const auto ids = make_ids(12);
    const auto p = pointers(ids);
    const struct {
        size_t unset_from;
        bool fail_call;
        int32_t basics;  // records listed
        const char *message;
    } cases[] = {
        {1, false, 5, "transport: the backend gave no answer"},
        {0, false, 0, "transport: the backend gave no answer"},
        {2, true, 10, "transport: the backend failed the call"},
        {SIZE_MAX, true, 12, ""},  // every answer filled: the call's failure changes nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        use(ways[1]);
        be.unset_from = c.unset_from;
        be.fail_call = c.fail_call;
        be.script = [](const std::string &, const std::string &body) {
            return Answer::ok(records_for(body, false));
        };
        const int32_t rc = dvmovie_get_basics(p.data(), p.size());
        EXPECT_EQ(rc, c.message[0] ? DVMOVIE_ETRANSPORT : DVMOVIE_OK);
        EXPECT_STREQ(dvmovie_last_error(), c.message);
        EXPECT_EQ(dvmovie_basic_count(), c.basics);
        if (rc != DVMOVIE_OK) {
            EXPECT_EQ(dvmovie_last_http_code(), 0);
        }
    }
}

// The two setters replace each other; shutdown disables either; a table is
// read only as far as its struct_size reaches.
TEST_F(RequestPath, TheLastSetterDecides) {
    TestBackend plain, many;
    plain.fallback = Answer::ok(R"({"imDbId":"tt1","title":"plain"})");
    many.fallback = Answer::ok(R"({"imDbId":"tt1","title":"many"})");
    plain.install();
    many.install_many();
    EXPECT_EQ(g_dv.io_installed, 0);
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_title(0), "many");
    dvmovie_cache_clear();
    plain.install();
    ASSERT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_OK);
    EXPECT_STREQ(dvmovie_basic_title(0), "plain");
    EXPECT_TRUE(many.calls.size() == 1);

    many.install_many();
    dvmovie_shutdown();
    EXPECT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_ENOBACKEND);
    dvmovie_set_io_many(nullptr);
    EXPECT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_ENOBACKEND);

    // A table from a header that had no send yet: installed, sends nothing.
    dravik_io_many old = many.many_table();
    old.struct_size = offsetof(dravik_io_many, send);
    dvmovie_set_io_many(&old);
    EXPECT_EQ(dvmovie_get_basic("tt1", nullptr), DVMOVIE_ENOBACKEND);
    EXPECT_STREQ(dvmovie_last_error(), "no IO backend set");
    EXPECT_EQ(many.calls.size(), 1u);
}

// Every allocation of the many-request path may fail: a clear code, nothing
// leaked, nothing half-listed.
TEST_F(RequestPath, OutOfMemoryOnTheManyPath) {
    if (!dvt::alloc::available()) GTEST_SKIP() << "no allocation injector in this build";
    const auto ids = make_ids(12);
    const auto p = pointers(ids);
    use(ways[3]);
    be.script = [](const std::string &, const std::string &body) {
        return Answer::ok(records_for(body, false));
    };
    const long points = dvt::alloc::each_failure([&](long k) {
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_get_basics(p.data(), p.size());
        }
        // A copy the cache could not take is left out silently; anything else
        // that fails is 8.
        if (k == 0 || !dvt::alloc::tripped()) {
            EXPECT_EQ(dvmovie_basic_count(), 12);
        }
        EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << k;
        EXPECT_EQ(rc == DVMOVIE_OK, dvmovie_basic_count() == 12) << k;
        dv_clear_results();
        dvmovie_cache_clear();
        EXPECT_EQ(dvt::alloc::live(), 0) << k;
    });
    EXPECT_GT(points, 10);
}

}  // namespace
