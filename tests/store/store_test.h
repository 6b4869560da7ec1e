// What the store's tests share: a fake clock, the options of a store in a
// temporary directory, a many-request table between the store and the
// scripted backend that keeps each request's header lines, answer bodies,
// HTTP dates, and the helper modes of the test program, which the tests run
// as processes of their own.
#pragma once

#include "alloc_inject.h"
#include "dvmovie_store.h"
#include "temp_dir.h"
#include "test_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace dvst {

// Seconds since the epoch, as the store's clock callback gives them.
struct FakeClock {
    int64_t now = 1700000000;
    static int64_t read(void *ctx) { return static_cast<FakeClock *>(ctx)->now; }
};

inline dvmovie_store_options options(const std::string &path, FakeClock *clock) {
    dvmovie_store_options o;
    dvmovie_store_options_init(&o);
    o.path = path.c_str();
    if (clock) {
        o.clock = &FakeClock::read;
        o.clock_ctx = clock;
    }
    return o;
}

// Between the store and the scripted backend: keeps the header lines of every
// request that went down, which the scripted backend does not record.
class LineRecorder {
public:
    explicit LineRecorder(dvt::ScriptedBackend &be) : inner_(be.many_table()) {}
    dravik_io_many table() {
        dravik_io_many io = inner_;
        io.ctx = this;
        io.send = &LineRecorder::send_cb;
        io.free = &LineRecorder::free_cb;
        return io;
    }
    std::vector<std::vector<std::string>> lines;  // one entry per request

private:
    static int32_t send_cb(void *ctx, const dv_request *r, dv_answer *a, uint64_t n) {
        auto *self = static_cast<LineRecorder *>(ctx);
        {
            dvt::alloc::Pause pause;
            for (uint64_t i = 0; i < n; ++i) {
                std::vector<std::string> l;
                for (uint64_t j = 0; j < r[i].header_line_count; ++j) l.emplace_back(r[i].header_lines[j]);
                self->lines.push_back(std::move(l));
            }
        }
        return self->inner_.send(self->inner_.ctx, r, a, n);
    }
    static void free_cb(void *ctx, void *p) {
        auto *self = static_cast<LineRecorder *>(ctx);
        if (self->inner_.free)
            self->inner_.free(self->inner_.ctx, p);
        else
            std::free(p);
    }
    dravik_io_many inner_;
};

// A basic record's answer, padded with a plot of `pad` bytes.
inline std::string basic_body(const std::string &id, const std::string &title, size_t pad = 0) {
    return "{\"imDbId\":\"" + id + "\",\"title\":\"" + title + "\",\"plot\":\"" +
           std::string(pad, 'p') + "\",\"year\":1994}";
}

inline dvt::Answer with_headers(dvt::Answer a, std::vector<std::pair<std::string, std::string>> h) {
    a.headers = std::move(h);
    return a;
}

// An IMF-fixdate, as a server writes Date, Expires and Last-Modified.
inline std::string http_date(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The test program itself, for the tests that run it as another process.
std::string self_path();

// The answers of the writer backend: "http://svc/w/<i>" is answered with
// body_for(i), "http://svc/big/<i>" with big_body_for(i), both with status
// 200 and the header ETag: "<i>".
std::string writer_url(uint64_t i, bool big = false);
std::string body_for(uint64_t i);
// body_for(i) 64 times over: 6 KB to 256 KB, so that a few dozen answers
// take SQLite's log past the length that starts a checkpoint.
std::string big_body_for(uint64_t i);
// The body the writer backend answers url with.
std::string writer_body(const std::string &url);
// A many-request table that answers so.
dravik_io_many writer_backend();
// Stores answers [first, first + count) through a store on db, four to a
// send call; count 0: for ever. `ready` (when >= 0) gets a byte once the
// store is open. The exit status: 0 when every call went through.
int write_answers(const std::string &db, uint64_t max_bytes, uint64_t first, uint64_t count,
                  int ready, bool big = false);
// Helper mode "--write DB FIRST COUNT [big]".
int write_main(int argc, char **argv);
// Checks a file as SQLite and as the store: SQLite's integrity check passes,
// every answer in it is the one the writer backend sent for its URL, whole,
// and an offline store hands each back. Returns how many it holds.
size_t check_writer_file(const std::string &db);
// The size of a file, 0 when there is none.
uint64_t file_size(const std::string &path);

// Helper mode "--fetch DB ID TITLE NOW": one dvmovie_get_basic(ID) through a
// store on DB over a backend that answers every request with a basic record
// titled TITLE, the clock at NOW. Prints "code requests title".
int fetch_main(int argc, char **argv);

}  // namespace dvst
