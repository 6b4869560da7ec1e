// The store's behaviour as an application meets it: a table of scenarios,
// each a series of whole fetches through the library with the store over the
// scripted backend and a fake clock, run through the many-request layer and
// the plain one. Each step checks the fetch's code, message and record, the
// requests that reached the backend (and the conditions they carried), and
// the Age and stale headers of the answer.
#include "run_process.h"
#include "store_test.h"

#include <optional>
#include <sstream>

namespace {

using dvt::Answer;
using dvst::basic_body;
using dvst::http_date;
using dvst::with_headers;

constexpr int64_t day = 86400;
// Step times are added to this: a step at one day sets the fake clock to 1700086400.
constexpr int64_t start = 1700000000;
const char *const shawshank = "tt0111161";
const char *const godfather = "tt0068646";
const char *const knight = "tt0468569";

// Which side makes the fetch: the online layer of this process, its offline twin on the same file,
// or a child process that opens the file itself.
enum class where { here, offline, other_process };

// One fetch of dvmovie_get_basic() and what it must give.
struct Step {
    int64_t at = 0;  // seconds after the scenario's start
    where from = where::here;
    const char *id = shawshank;
    // Without a value nothing is queued for the step.
    std::optional<Answer> answer;  // the backend's answer, should the request reach it
    int32_t code = DVMOVIE_OK;
    std::string message;
    std::string title;      // the record's title; "" for no record
    size_t reached = 0;     // requests that reached the backend
    std::string condition;  // the header line the request went down with ("" none)
    // Left empty, the Age header goes unchecked, unlike the stale mark below, whose absence is
    // then required.
    std::optional<std::string> age;    // the Age header, when checked
    std::optional<std::string> stale;  // X-Dvmovie-Stale; nullopt: not there

    // Queuing an answer also sets the expected count to one, so a step that is served from the
    // store must not call this. Steps without it require that no request reaches the backend.
    Step &answers(Answer a) {
        answer = std::move(a);
        reached = 1;
        return *this;
    }
    Step &gives(std::string t) {
        title = std::move(t);
        return *this;
    }
    // Clears the title, so the step then expects no record at all.
    Step &fails(int32_t c, std::string m) {
        code = c;
        message = std::move(m);
        title.clear();
        return *this;
    }
    Step &of(const char *i) {
        id = i;
        return *this;
    }
    Step &offline() {
        from = where::offline;
        return *this;
    }
    Step &in_other_process() {
        from = where::other_process;
        return *this;
    }
    Step &with_condition(std::string c) {
        condition = std::move(c);
        return *this;
    }
    Step &aged(std::string a) {
        age = std::move(a);
        return *this;
    }
    Step &stale_by(std::string s) {
        stale = std::move(s);
        return *this;
    }
};

// Starts a chain of calls. Each returns a reference to this temporary step, which the scenario's
// list copies before the temporary ends.
Step at(int64_t t) {
    Step s;
    s.at = t;
    return s;
}

struct Scenario {
    const char *name;
    std::vector<Step> steps;
    bool many_only = false;  // revalidation: a plain table sends no request headers
    // Zero keeps the limit that dvst::options() sets.
    uint64_t max_bytes = 0;
};

const std::string one = basic_body(shawshank, "Version One");
const std::string two = basic_body(shawshank, "Version Two");

std::string padded(const char *id, const char *title, size_t pad) { return basic_body(id, title, pad); }

// Times sit on both sides of a limit. With max-age=60 and an Age of 50, ten seconds are left: the
// answer is served at 9 and fetched again at 10. The default lifetime here is a day, so an answer
// stored at 1 turns stale at day + 1 and is 4 seconds stale at day + 5. Seven days of staleness
// are allowed, so 8 * day still gets the old answer and one second later gets the failure.
std::vector<Scenario> scenarios() {
    // The two bodies differ in title, so the title a step gets tells which answer it came from.
    const Answer ok1 = Answer::ok(one), ok2 = Answer::ok(two);
    // Three of these fit in 2,500 bytes, with the URL and the row's share.
    const std::string a = padded(shawshank, "A", 900), b = padded(godfather, "B", 900),
                      c = padded(knight, "C", 900), big = padded(godfather, "Big", 3000);
    // In the eviction scenario A is read at 2, which leaves B the least recently used when C
    // arrives at 3. A and C are then served without a request, and B has to be fetched again.
    return {
        {"a fresh answer comes from the store",
         {at(0).answers(ok1).gives("Version One"), at(100).gives("Version One").aged("100")}},
        {"an answer as old as its lifetime is fetched again",
         {at(0).answers(ok1).gives("Version One"), at(day).answers(ok2).gives("Version Two"),
          at(day + 1).gives("Version Two").aged("1")}},
        {"a stale answer with an ETag is revalidated, and a 304 renews it",
         {at(0).answers(with_headers(ok1, {{"ETag", "\"v1\""}})).gives("Version One"),
          at(day)
              .answers(with_headers(Answer::ok("", 304), {{"Cache-Control", "max-age=60"}}))
              .with_condition("If-None-Match: \"v1\"")
              .gives("Version One")
              .aged("0"),
          at(day + 59).gives("Version One").aged("59"),
          at(day + 60).answers(ok2).with_condition("If-None-Match: \"v1\"").gives("Version Two")},
         true},
        {"a stale answer with Last-Modified is revalidated",
         {at(0).answers(with_headers(ok1, {{"Last-Modified", http_date(start - 500)}})).gives("Version One"),
          at(day)
              .answers(Answer::ok("", 304))
              .with_condition("If-Modified-Since: " + http_date(start - 500))
              .gives("Version One")
              .aged("0"),
          at(day + 1).gives("Version One").aged("1")},
         true},
        {"no-store is never stored, and removes what was",
         {at(0).answers(ok1).gives("Version One"),
          at(day).answers(with_headers(ok2, {{"Cache-Control", "no-store"}})).gives("Version Two"),
          at(day + 1).answers(ok1).gives("Version One")}},
        {"no-cache is stored stale: fetched again each time, handed back on failure",
         {at(0).answers(with_headers(ok1, {{"Cache-Control", "no-cache"}})).gives("Version One"),
          at(1).answers(with_headers(ok2, {{"Cache-Control", "no-cache"}})).gives("Version Two"),
          at(2).answers(Answer::transport("down")).gives("Version Two").stale_by("1")}},
        {"no-cache with an ETag is revalidated at once",
         {at(0).answers(with_headers(ok1, {{"Cache-Control", "no-cache"}, {"ETag", "W/\"x\""}})).gives("Version One"),
          at(1).answers(Answer::ok("", 304)).with_condition("If-None-Match: W/\"x\"").gives("Version One")},
         true},
        {"max-age decides over the kind's lifetime",
         {at(0).answers(with_headers(ok1, {{"Cache-Control", "public, max-age=60"}})).gives("Version One"),
          at(59).gives("Version One").aged("59"), at(60).answers(ok2).gives("Version Two")}},
        {"max-age less the Age the answer came with",
         {at(0).answers(with_headers(ok1, {{"Cache-Control", "max-age=60"}, {"Age", "50"}})).gives("Version One"),
          at(9).gives("Version One").aged("9"), at(10).answers(ok2).gives("Version Two")}},
        {"Expires against the answer's Date",
         {at(0).answers(with_headers(ok1, {{"Date", http_date(start - 1000)},
                                           {"Expires", http_date(start - 1000 + 120)}}))
              .gives("Version One"),
          at(119).gives("Version One").aged("119"), at(120).answers(ok2).gives("Version Two")}},
        {"an Expires that cannot be read is in the past",
         {at(0).answers(with_headers(ok1, {{"Expires", "0"}})).gives("Version One"), at(1).answers(ok2).gives("Version Two")}},
        {"a transport failure hands back the stale answer, marked",
         {at(0).answers(ok1).gives("Version One"), at(day + 10).answers(Answer::transport("down")).gives("Version One").aged(
                                  std::to_string(day + 10)).stale_by("10")}},
        {"a failure without a stored answer is the failure",
         {at(0).answers(Answer::transport("down")).fails(DVMOVIE_ETRANSPORT, "transport: down"),
          at(1).answers(ok1).gives("Version One")}},
        {"a stale answer is handed back up to the most staleness and no further",
         {at(0).answers(ok1).gives("Version One"), at(8 * day).answers(Answer::transport("down")).gives("Version One")
                                  .stale_by(std::to_string(7 * day)),
          at(8 * day + 1).answers(Answer::transport("down")).fails(DVMOVIE_ETRANSPORT, "transport: down")}},
        {"429 is never stored, and a stale answer stands in for it",
         {at(0).answers(Answer::ok("slow down", 429)).fails(DVMOVIE_EHTTP, "HTTP 429"),
          at(1).answers(ok1).gives("Version One"),
          at(day + 5).answers(Answer::ok("slow down", 429)).gives("Version One").stale_by("4")}},
        {"5xx is never stored, and a stale answer stands in for it",
         {at(0).answers(Answer::ok("oops", 503)).fails(DVMOVIE_EHTTP, "HTTP 503"),
          at(1).answers(ok1).gives("Version One"),
          at(day + 1).answers(Answer::ok("oops", 500)).gives("Version One").stale_by("0")}},
        {"a 404 is the server's answer, not a failure",
         {at(0).answers(ok1).gives("Version One"), at(day + 1).answers(Answer::ok("", 404)).fails(DVMOVIE_EHTTP, "HTTP 404")}},
        {"offline: stored answers fresh or stale, whatever their age, and a miss",
         {at(0).answers(ok1).gives("Version One"),
          at(10).offline().gives("Version One").aged("10"),
          at(day + 100).offline().gives("Version One").stale_by("100"),
          at(30 * day).offline().gives("Version One").stale_by(std::to_string(29 * day)),
          at(30 * day).offline().of(godfather).fails(DVMOVIE_ETRANSPORT,
                                                     "transport: store: offline, the answer is not stored")}},
        {"eviction at the limit takes the least recently used",
         {at(0).of(shawshank).answers(Answer::ok(a)).gives("A"),
          at(1).of(godfather).answers(Answer::ok(b)).gives("B"),
          at(2).of(shawshank).gives("A"),
          at(3).of(knight).answers(Answer::ok(c)).gives("C"),
          at(4).of(shawshank).gives("A"),
          at(5).of(knight).gives("C"),
          at(6).of(godfather).answers(Answer::ok(b)).gives("B")},
         false, 2500},
        {"an answer over the limit is not stored, and evicts nothing",
         {at(0).of(shawshank).answers(Answer::ok(a)).gives("A"),
          at(1).of(godfather).answers(Answer::ok(big)).gives("Big"),
          at(2).of(godfather).answers(Answer::ok(big)).gives("Big"),
          at(3).of(shawshank).gives("A").aged("3")},
         false, 2500},
        {"two processes on one file",
         {at(0).in_other_process().answers(Answer::ok(one)).gives("Version One"),
          at(1).gives("Version One").aged("1"),
          at(2).of(godfather).answers(Answer::ok(basic_body(godfather, "Two"))).gives("Two"),
          at(3).of(godfather).in_other_process().gives("Two")}},
    };
}

enum class layer_kind { many, plain };
// Found by GoogleTest through the enum's namespace, so a failure names the layer and not raw
// bytes.
void PrintTo(layer_kind k, std::ostream *os) { *os << (k == layer_kind::many ? "many" : "plain"); }

class StoreScenarios : public dvt::LibraryTest, public ::testing::WithParamInterface<layer_kind> {};

// The title the other process's backend answers with, taken from the step's
// answer (a basic body made by basic_body()).
std::string title_in(const std::string &body) {
    // Takes the text from after this key to the next quote: "title":"Version One" gives Version
    // One. A title with an escaped quote would be cut there, so step titles must not hold one.
    const std::string key = "\"title\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return body.substr(from, body.find('"', from) - from);
}

// Runs this test program again with --fetch. The child cannot see the fake clock or the scripted
// backend, so the time and the title to answer with go on its command line. It must print the
// code, the number of requests and the title. A failed ASSERT leaves only this function, and the
// caller goes on with the next step.
void run_in_other_process(const dvt::TempDir &dir, const std::string &db, const Step &s, int64_t now) {
    // A step without an answer should be served from the file. This title is one no step expects,
    // so it would show up if it came back.
    const std::string title = s.answer && s.answer->body ? title_in(*s.answer->body) : "unused";
    const dvt::ProcessResult r = dvt::run_process(
        dvst::self_path(), {"--fetch", db, s.id, title, std::to_string(now)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(r.out);
    // If the child prints nothing, these values stay as they are and match no step.
    int code = -1;
    size_t requests = 99;
    std::string got;
    in >> code >> requests;
    // Skips the line end after the count, then takes the whole line, since a title such as Version
    // One has a space in it.
    std::getline(in >> std::ws, got);
    EXPECT_EQ(code, s.code);
    EXPECT_EQ(requests, s.reached);
    // The child prints a dash where there is no record.
    EXPECT_EQ(got, s.title.empty() ? "-" : s.title);
}

// Each scenario gets its own file, clock and backend, so nothing stored by one can serve another.
// Within a scenario the steps share them and must run in order.
TEST_P(StoreScenarios, Table) {
    const bool many = GetParam() == layer_kind::many;
    for (const Scenario &sc : scenarios()) {
        if (sc.many_only && !many) continue;
        SCOPED_TRACE(sc.name);
        dvt::reset_library();
        dvt::TempDir dir("dvstore");
        const std::string db = dir.file("answers.db");
        dvst::FakeClock clock;
        dvt::ScriptedBackend be;
        // The recorder wraps only the many-request table. The plain layer talks to the backend
        // directly, which is why request headers are checked for the many-request layer alone.
        dvst::LineRecorder rec(be);
        dravik_io_many inner_many = rec.table();
        dravik_io inner_plain = be.table();
        dvmovie_store_options online = dvst::options(db, &clock);
        if (sc.max_bytes) online.max_bytes = sc.max_bytes;
        // Copied after the limit is set, so both layers agree on file, clock and size limit.
        dvmovie_store_options offline = online;
        offline.offline = 1;

        char *why = nullptr;
        // All four start zeroed, because the clean-up below frees both pairs whichever one was
        // made.
        dravik_io_many many_on = {}, many_off = {};
        dravik_io plain_on = {}, plain_off = {};
        if (many) {
            many_on = dvmovie_store_many(&inner_many, &online, &why);
            many_off = dvmovie_store_many(&inner_many, &offline, &why);
            ASSERT_TRUE(many_on.send && many_off.send) << why;
        } else {
            plain_on = dvmovie_store_plain(&inner_plain, &online, &why);
            plain_off = dvmovie_store_plain(&inner_plain, &offline, &why);
            ASSERT_TRUE(plain_on.get && plain_off.get) << why;
        }

        for (size_t k = 0; k < sc.steps.size(); ++k) {
            const Step &s = sc.steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            // The layers were given this clock's address, so setting it moves the time for both.
            // It must happen before the fetch.
            clock.now = start + s.at;
            // An answer that an earlier step queued but never used would otherwise be handed to
            // this one.
            be.drop_queued();
            if (s.answer) be.then(*s.answer);
            // The child's output is checked in the helper, so the checks below, which read this
            // process's library and backend, are skipped.
            if (s.from == where::other_process) {
                run_in_other_process(dir, db, s, clock.now);
                continue;
            }
            if (many)
                dvmovie_set_io_many(s.from == where::offline ? &many_off : &many_on);
            else
                dvmovie_set_io(s.from == where::offline ? &plain_off : &plain_on);
            dvmovie_set_host("http://svc");
            // Empties the library's own cache, so that a repeated id goes down to the store and is
            // not answered above it.
            dvmovie_cache_clear();
            // Both counts run on through the whole scenario, so each step compares against where
            // they stood before its fetch.
            const size_t before = be.answered, lines_before = rec.lines.size();

            EXPECT_EQ(dvmovie_get_basic(s.id, nullptr), s.code);
            EXPECT_EQ(std::string(dvmovie_last_error()), s.message);
            if (s.title.empty()) {
                EXPECT_EQ(dvmovie_basic_count(), 0);
            } else {
                ASSERT_EQ(dvmovie_basic_count(), 1);
                EXPECT_EQ(std::string(dvmovie_basic_title(0)), s.title);
            }
            EXPECT_EQ(be.answered - before, s.reached);
            // The recorder adds one entry for each request, so the last entry is this step's. With
            // no condition expected, the request must have gone down with no header lines at all.
            if (many && s.reached) {
                ASSERT_EQ(rec.lines.size(), lines_before + 1);
                const std::vector<std::string> &lines = rec.lines.back();
                if (s.condition.empty())
                    EXPECT_TRUE(lines.empty()) << lines.front();
                else
                    EXPECT_EQ(lines, std::vector<std::string>{s.condition});
            }
            const char *stale = dvmovie_last_response_header("X-Dvmovie-Stale");
            const char *warning = dvmovie_last_response_header("Warning");
            // The stale mark and the warning come together or not at all. The mark counts seconds
            // past the lifetime, not the age: an answer read at day + 10 has an age of 86410 and
            // is stale by 10.
            if (s.stale) {
                ASSERT_TRUE(stale);
                EXPECT_EQ(std::string(stale), *s.stale);
                ASSERT_TRUE(warning);
                EXPECT_EQ(std::string(warning), "110 - \"Response is Stale\"");
            } else {
                // The streamed pointer is only evaluated when the check fails, and then it is not
                // null.
                EXPECT_FALSE(stale) << stale;
                EXPECT_FALSE(warning) << warning;
            }
            if (s.age) {
                const char *age = dvmovie_last_response_header("Age");
                ASSERT_TRUE(age);
                EXPECT_EQ(std::string(age), *s.age);
            }
        }
        // The library still has one of these tables installed, so it is reset before they are
        // freed.
        dvt::reset_library();
        dvmovie_store_many_free(&many_on);
        dvmovie_store_many_free(&many_off);
        dvmovie_store_plain_free(&plain_on);
        dvmovie_store_plain_free(&plain_off);
    }
}

// Runs the whole table once for each layer.
INSTANTIATE_TEST_SUITE_P(Layers, StoreScenarios, ::testing::Values(layer_kind::many, layer_kind::plain),
                         [](const ::testing::TestParamInfo<layer_kind> &i) {
                             // Gives readable test names, ending in Many or Plain in place of an
                             // index. GoogleTest needs them unique and free of spaces.
                             return i.param == layer_kind::many ? std::string("Many") : std::string("Plain");
                         });

}  // namespace
