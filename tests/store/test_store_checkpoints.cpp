// The checkpoints that copy SQLite's log into the file: the log stays
// bounded while answers are written back to back, a store freed while its
// thread copies is freed whole, a child forked meanwhile neither waits for
// the thread it has not got nor loses an answer, and a store whose thread
// cannot start checkpoints inside its commits instead.
#include "store_test.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The log's length at which a commit asks for a checkpoint: 1000 frames of a
// 4 KB page and its 24-byte header.
constexpr uint64_t checkpoint_log = 1000 * (4096 + 24);
// What the store lets its log grow to: the bound at which the writer
// checkpoints itself (4000 frames), and a commit past it (an answer of at
// most 256 KB and the pages its eviction changes).
constexpr uint64_t most_log = 4 * checkpoint_log + (uint64_t{1} << 20);

// A store on db over the writer backend; every answer goes down and is
// stored again.
struct Writer {
    dravik_io_many inner = dvst::writer_backend();
    dravik_io_many io{};
    std::string why;

    Writer(const std::string &db, uint64_t max_bytes) {
        dvmovie_store_options o = dvst::options(db, nullptr);
        o.max_bytes = max_bytes;
        o.is_movie_ttl_s = o.basic_ttl_s = o.detail_ttl_s = o.translations_ttl_s = 0;
        char *text = nullptr;
        io = dvmovie_store_many(&inner, &o, &text);
        why = text ? text : "";
        std::free(text);
    }
    ~Writer() { dvmovie_store_many_free(&io); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Stores the large answer i; false when it did not come back whole.
    bool put(uint64_t i) {
        const std::string url = dvst::writer_url(i, true);
        dv_request r{};
        r.method = "GET";
        r.url = url.c_str();
        dv_answer a;
        io.send(io.ctx, &r, &a, 1);
        const bool fine = a.rc == 0 && a.status == 200 && a.body &&
                          std::string(a.body, a.body_len) == dvst::big_body_for(i);
        io.free(io.ctx, a.body);
        io.free(io.ctx, a.error);
        return fine;
    }
};

// 40 MB of answers one after the other, with no time between them for the
// thread's checkpoints: the log never passes its bound, and every answer the
// 16 MiB limit keeps is whole.
TEST(StoreCheckpoints, LogStaysBoundedUnderBackToBackWrites) {
    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    uint64_t longest = 0;
    {
        Writer w(db, 16 << 20);
        ASSERT_TRUE(w.io.send) << w.why;
        for (uint64_t i = 0; i < 300; ++i) {
            ASSERT_TRUE(w.put(i)) << i;
            longest = std::max(longest, dvst::file_size(db + "-wal"));
        }
    }
    EXPECT_GT(longest, checkpoint_log);
    EXPECT_LE(longest, most_log);
    const size_t held = dvst::check_writer_file(db);
    EXPECT_GT(held, 60u);
    EXPECT_LT(held, 300u);
}

// Freed right after its log passed the checkpoint's length, while the thread
// copies it: the free waits for the copy, and the file holds every answer.
TEST(StoreCheckpoints, FreedWhileACheckpointRuns) {
    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    uint64_t next = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Writer w(db, 0);
            ASSERT_TRUE(w.io.send) << w.why;
            const uint64_t start = dvst::file_size(db + "-wal");
            // Past the length from where this round's log starts (the last
            // round's, when another connection kept it, or nothing).
            while (dvst::file_size(db + "-wal") < start + checkpoint_log) ASSERT_TRUE(w.put(next++));
            ASSERT_TRUE(w.put(next++));
        }
        EXPECT_EQ(dvst::check_writer_file(db), next);
    }
}

// Forks while the thread copies the log or waits to be woken, after every
// few answers: each child, which has no such thread, frees the table it
// inherited without waiting for that thread or its locks, and stores an
// answer through a table of its own on the same file; the parent goes on
// storing through its table. The file ends with every answer of both.
TEST(StoreCheckpoints, ForkedWhileTheThreadRuns) {
    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    constexpr uint64_t answers = 100, every = 5;
    {
        Writer w(db, 0);
        ASSERT_TRUE(w.io.send) << w.why;
        for (uint64_t i = 0; i < answers; ++i) {
            SCOPED_TRACE("answer " + std::to_string(i));
            ASSERT_TRUE(w.put(i));
            if (i % every != every - 1) continue;
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                dvmovie_store_many_free(&w.io);
                Writer mine(db, 0);
                _exit(mine.io.send && mine.put(1000000 + i) ? 0 : 1);
            }
            // A child stuck on the parent's thread is ended, not waited for
            // for ever.
            int ws = 0;
            pid_t ended = 0;
            for (int ms = 0; ms < 60000 && ended == 0; ++ms) {
                ended = waitpid(pid, &ws, WNOHANG);
                if (ended == 0) ::usleep(1000);
            }
            if (ended == 0) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &ws, 0);
            }
            ASSERT_EQ(ended, pid) << "the child did not end";
            ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
        }
    }
    EXPECT_EQ(dvst::check_writer_file(db), answers + answers / every);
}

// A store whose thread cannot start (the process may open no more files, so
// the thread's connection cannot be made) checkpoints inside the commit that
// takes its log past the length, as SQLite does, and goes on storing.
TEST(StoreCheckpoints, WithoutTheThreadTheWriterCheckpoints) {
    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    // In a process of its own, whose limit on open files goes with it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int status = 0;
        {
            Writer w(db, 0);
            if (!w.io.send) _exit(10);
            if (!w.put(0)) _exit(11);
            // Every descriptor below the lowest free one is taken.
            const int lowest = ::dup(0);
            if (lowest < 0) _exit(12);
            ::close(lowest);
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = static_cast<rlim_t>(lowest);
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(13);
            bool copied = false;
            for (uint64_t i = 1; i < 120 && status == 0; ++i) {
                if (!w.put(i)) status = 14;
                // The commit that took the log past the length copied it into
                // the file before it returned.
                if (!copied && dvst::file_size(db + "-wal") > checkpoint_log) {
                    copied = true;
                    if (dvst::file_size(db) < checkpoint_log / 2) status = 15;
                }
            }
            if (status == 0 && !copied) status = 16;
            if (status == 0 && dvst::file_size(db + "-wal") > 2 * checkpoint_log) status = 17;
        }
        _exit(status);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    EXPECT_EQ(dvst::check_writer_file(db), 120u);
}

}  // namespace
