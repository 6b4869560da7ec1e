// The store's file: processes killed while they write it, several processes
// writing it at once, files that are not a store, are damaged, truncated or
// read-only, a file that goes bad under an open store, and an answer whose
// bytes changed in the file.
#include "run_process.h"
#include "store_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace dvst {

std::string writer_url(uint64_t i, bool big) {
    return (big ? "http://svc/big/" : "http://svc/w/") + std::to_string(i);
}

std::string body_for(uint64_t i) {
    // The alphabet over and over, from the i-th letter on.
    static const std::string letters = [] {
        std::string s(4200, 'a');
        for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>('a' + j % 26);
        return s;
    }();
    return letters.substr(i % 26, 100 + (i * 7919) % 4000);
}

std::string big_body_for(uint64_t i) {
    const std::string one = body_for(i);
    std::string b;
    b.reserve(one.size() * 64);
    for (int k = 0; k < 64; ++k) b += one;
    return b;
}

std::string writer_body(const std::string &url) {
    const uint64_t i = std::strtoull(url.c_str() + url.rfind('/') + 1, nullptr, 10);
    return url.find("/big/") != std::string::npos ? big_body_for(i) : body_for(i);
}

uint64_t file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

namespace {

int32_t writer_send(void *, const dv_request *r, dv_answer *a, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        const char *slash = std::strrchr(r[k].url, '/');
        const uint64_t i = std::strtoull(slash ? slash + 1 : "0", nullptr, 10);
        const std::string body = writer_body(r[k].url);
        a[k].rc = 0;
        a[k].status = 200;
        a[k].body = dvt::heap_copy(body);
        a[k].body_len = body.size();
        std::snprintf(a[k].headers[0].name, sizeof a[k].headers[0].name, "ETag");
        std::snprintf(a[k].headers[0].value, sizeof a[k].headers[0].value, "\"%llu\"",
                      static_cast<unsigned long long>(i));
        a[k].header_count = 1;
    }
    return 0;
}

}  // namespace

dravik_io_many writer_backend() {
    dravik_io_many io{};
    io.struct_size = sizeof io;
    io.send = writer_send;
    return io;
}

int write_answers(const std::string &db, uint64_t max_bytes, uint64_t first, uint64_t count,
                  int ready, bool big) {
    dravik_io_many inner = writer_backend();
    dvmovie_store_options o = options(db, nullptr);
    o.max_bytes = max_bytes;
    // Every answer goes down and is stored again.
    o.is_movie_ttl_s = o.basic_ttl_s = o.detail_ttl_s = o.translations_ttl_s = 0;
    char *why = nullptr;
    dravik_io_many io = dvmovie_store_many(&inner, &o, &why);
    if (!io.send) {
        std::fprintf(stderr, "%s\n", why ? why : "out of memory");
        return 1;
    }
    if (ready >= 0 && ::write(ready, "r", 1) != 1) return 1;
    int status = 0;
    for (uint64_t i = first; count == 0 || i < first + count; i += 4) {
        std::string urls[4];
        dv_request r[4] = {};
        dv_answer a[4];
        for (int k = 0; k < 4; ++k) {
            urls[k] = writer_url(i + static_cast<uint64_t>(k), big);
            r[k].method = "GET";
            r[k].url = urls[k].c_str();
        }
        io.send(io.ctx, r, a, 4);
        for (dv_answer &x : a) {
            if (x.rc != 0 || x.status != 200) status = 1;
            io.free(io.ctx, x.body);
            io.free(io.ctx, x.error);
        }
    }
    dvmovie_store_many_free(&io);
    return status;
}

int write_main(int argc, char **argv) {
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "big") == 0)) return 2;
    return write_answers(argv[2], 0, std::strtoull(argv[3], nullptr, 10),
                         std::strtoull(argv[4], nullptr, 10), -1, argc == 6);
}

size_t check_writer_file(const std::string &db) {
    sqlite3 *raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    std::vector<std::string> urls;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT url, body, status FROM answer", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string url(static_cast<const char *>(sqlite3_column_blob(st, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        const std::string body(static_cast<const char *>(sqlite3_column_blob(st, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(st, 1)));
        EXPECT_TRUE(body == writer_body(url)) << url;
        EXPECT_EQ(sqlite3_column_int64(st, 2), 200);
        urls.push_back(std::move(url));
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);

    dravik_io_many none{};
    none.struct_size = sizeof none;
    // At the epoch, before every answer was used: reading marks none used,
    // so that checking writes nothing.
    dvst::FakeClock epoch;
    epoch.now = 0;
    dvmovie_store_options o = dvst::options(db, &epoch);
    o.offline = 1;
    char *why = nullptr;
    dravik_io_many io = dvmovie_store_many(&none, &o, &why);
    EXPECT_TRUE(io.send) << why;
    if (!io.send) return 0;
    for (const std::string &url : urls) {
        dv_request r{};
        r.method = "GET";
        r.url = url.c_str();
        dv_answer a;
        io.send(io.ctx, &r, &a, 1);
        const uint64_t i = std::strtoull(url.c_str() + url.rfind('/') + 1, nullptr, 10);
        EXPECT_EQ(a.rc, 0) << url;
        EXPECT_TRUE((a.body ? std::string(a.body, a.body_len) : std::string()) == writer_body(url)) << url;
        const dv_header *etag = nullptr;
        for (uint64_t k = 0; k < a.header_count; ++k)
            if (std::strcmp(a.headers[k].name, "ETag") == 0) etag = &a.headers[k];
        EXPECT_TRUE(etag && std::string(etag->value) == "\"" + std::to_string(i) + "\"") << url;
        io.free(io.ctx, a.body);
        io.free(io.ctx, a.error);
    }
    dvmovie_store_many_free(&io);
    return urls.size();
}

}  // namespace dvst

namespace {

using dvst::check_writer_file;
using dvt::Answer;

// Waits for a byte on fd for up to the time given.
bool wait_byte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

// Writers killed at random moments: small answers a few milliseconds into
// their writing, and large ones once their log has passed the length that
// starts a checkpoint, so that the store's thread is copying it (or about to)
// when the process dies.
TEST(StoreFile, KilledWhileWriting) {
    struct Case {
        const char *name;
        bool big;
        int rounds;
        uint64_t max_bytes;
        uint64_t log_before_kill;  // bytes of log the writer has made when the delay starts
        int most_delay_us;
        size_t least_held;         // the most answers any round left, at least
    };
    const Case cases[] = {
        {"small answers", false, 200, 256 * 1024, 0, 3000, 20},
        {"large answers, the log being checkpointed", true, 30, 8 * 1024 * 1024, 1000 * 4120, 30000, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dvt::TempDir dir("dvstore");
        const std::string db = dir.file("answers.db");
        std::mt19937_64 rng(20261226);
        std::uniform_int_distribution<int> delay_us(0, c.most_delay_us);
        size_t most = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            // No database is open in this process while it forks: a child
            // must not inherit SQLite's connections.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(fds[0]);
                _exit(dvst::write_answers(db, c.max_bytes, static_cast<uint64_t>(round) * 100000, 0, fds[1],
                                          c.big));
            }
            ::close(fds[1]);
            bool ready = wait_byte(fds[0], 10000);
            ::close(fds[0]);
            for (int waited = 0; ready && dvst::file_size(db + "-wal") < c.log_before_kill; ++waited) {
                ready = waited < 10000;
                ::usleep(1000);
            }
            if (ready) ::usleep(static_cast<useconds_t>(delay_us(rng)));
            ::kill(pid, SIGKILL);
            int ws = 0;
            ASSERT_EQ(waitpid(pid, &ws, 0), pid);
            ASSERT_TRUE(ready) << "the writer did not start, or did not make its log";
            ASSERT_TRUE(WIFSIGNALED(ws)) << "the writer ended on its own: " << ws;
            const size_t held = check_writer_file(db);
            most = std::max(most, held);
            if (::testing::Test::HasFailure()) return;
        }
        // The writers got far enough to fill the store and evict.
        EXPECT_GT(most, c.least_held);
        std::printf("%s: %d writers killed, checked in %lld ms; at most %zu answers held\n", c.name, c.rounds,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - begin)
                                               .count()),
                    most);
    }
}

// Several processes write one file at once: small answers, and large ones
// whose log each process's thread checkpoints while the others write.
TEST(StoreFile, SeveralProcessesWriteAtOnce) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "large answers" : "small answers");
        dvt::TempDir dir("dvstore");
        const std::string db = dir.file("answers.db");
        constexpr int writers = 4;
        constexpr uint64_t each = 60;
        std::vector<pid_t> pids;
        for (int w = 0; w < writers; ++w) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Each a program of its own, so that no SQLite state is shared.
                const std::string self = dvst::self_path(), first = std::to_string(w * 1000),
                                  count = std::to_string(each);
                execl(self.c_str(), self.c_str(), "--write", db.c_str(), first.c_str(), count.c_str(),
                      big ? "big" : static_cast<char *>(nullptr), static_cast<char *>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int ws = 0;
            ASSERT_EQ(waitpid(pid, &ws, 0), pid);
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
        }
        // Every answer of every writer is there (32 MB of large ones, within
        // the 64 MiB), none lost to another's lock.
        EXPECT_EQ(check_writer_file(db), writers * each);
    }
}

// Fills a store with a few answers and closes it, so that the file holds
// them without its log.
void make_store(const std::string &db, uint64_t answers) {
    ASSERT_EQ(dvst::write_answers(db, 0, 0, answers, -1), 0);
}

std::string read_file(const std::string &path) { return dvt::slurp(path); }

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The error text of making a store on path; "" when it was made.
std::string open_error(const std::string &path) {
    dravik_io_many inner = dvst::writer_backend();
    dvmovie_store_options o = dvst::options(path, nullptr);
    char *why = nullptr;
    dravik_io_many io = dvmovie_store_many(&inner, &o, &why);
    if (io.send) {
        dvmovie_store_many_free(&io);
        return "";
    }
    EXPECT_EQ(io.ctx, nullptr);
    EXPECT_EQ(io.free, nullptr);
    std::string text = why ? why : "(no text)";
    std::free(why);
    return text;
}

// The same as a user who may not write the file, when the test runs as root
// (whom permissions do not stop).
std::string open_error_as_other_user(const std::string &dir, const std::string &path) {
    if (geteuid() != 0) return open_error(path);
    chmod(dir.c_str(), 0755);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const std::string text = open_error(path);
        const ssize_t n = ::write(fds[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    return text;
}

void run_sql(const std::string &db, const char *sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
}

TEST(StoreFile, FilesThatAreNoStore) {
    struct Case {
        const char *name;
        std::function<void(const std::string &dir, const std::string &db)> make;
        const char *error;  // after "store: '<path>' ", or the whole text when it starts "store:"
        bool unchanged;     // the file is left as it was
    };
    const Case cases[] = {
        {"a text file",
         [](const std::string &, const std::string &db) {
             write_file(db, std::string(8192, 'x') + "not a database\n");
         },
         "is not a dvmovie store: file is not a database", true},
        {"another program's database",
         [](const std::string &, const std::string &db) {
             run_sql(db, "CREATE TABLE mine(a, b); INSERT INTO mine VALUES(1, 2);");
         },
         "is not a dvmovie store", true},
        {"a store of a newer schema",
         [](const std::string &, const std::string &db) {
             make_store(db, 4);
             run_sql(db, "PRAGMA user_version = 2;");
         },
         "holds schema version 2, newer than this library's 1", true},
        {"a truncated store",
         [](const std::string &, const std::string &db) {
             make_store(db, 40);
             std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2 + 100);
         },
         "is damaged", false},
        {"a store damaged in its middle",
         [](const std::string &, const std::string &db) {
             make_store(db, 40);
             std::string bytes = read_file(db);
             for (size_t i = bytes.size() * 3 / 10; i < bytes.size() * 7 / 10; ++i)
                 bytes[i] = static_cast<char>(0xA5 ^ i);
             write_file(db, bytes);
         },
         "is damaged", false},
        {"a read-only store",
         [](const std::string &, const std::string &db) {
             make_store(db, 4);
             chmod(db.c_str(), 0444);
         },
         "is read-only", true},
        {"a directory",
         [](const std::string &, const std::string &db) { std::filesystem::create_directory(db); },
         "store: cannot open", false},
        {"a file in a missing directory", [](const std::string &, const std::string &) {},
         "store: cannot open", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dvt::TempDir dir("dvstore");
        std::string db = dir.file("answers.db");
        if (std::string(c.name) == "a file in a missing directory") db = dir.file("missing/answers.db");
        c.make(dir.path(), db);
        const std::string before = std::filesystem::is_regular_file(db) ? read_file(db) : "";
        const std::string got = std::string(c.name) == "a read-only store"
                                    ? open_error_as_other_user(dir.path(), db)
                                    : open_error(db);
        const std::string want = std::strncmp(c.error, "store:", 6) == 0
                                     ? c.error
                                     : "store: '" + db + "' " + c.error;
        EXPECT_EQ(got.compare(0, want.size(), want), 0) << got;
        if (c.unchanged) {
            EXPECT_TRUE(read_file(db) == before);
        }
    }
}

// A store in a file of its own over a scripted backend that answers every
// request with tt0111161's basic record, titled "One", installed in the
// library; taken out and released when it goes.
struct InstalledStore {
    dvt::TempDir dir{"dvstore"};
    const std::string db = dir.file("answers.db");
    dvst::FakeClock clock;
    dvt::ScriptedBackend be;
    dravik_io_many io{};

    // Call through ASSERT_NO_FATAL_FAILURE.
    void install(int32_t busy_timeout_ms = -1) {
        dvt::reset_library();
        be.fallback = Answer::ok(dvst::basic_body("tt0111161", "One"));
        dravik_io_many inner = be.many_table();
        dvmovie_store_options o = dvst::options(db, &clock);
        if (busy_timeout_ms >= 0) o.busy_timeout_ms = busy_timeout_ms;
        char *why = nullptr;
        io = dvmovie_store_many(&inner, &o, &why);
        ASSERT_TRUE(io.send) << why;
        dvmovie_set_io_many(&io);
        dvmovie_set_host("http://svc");
    }
    ~InstalledStore() {
        dvt::reset_library();
        dvmovie_store_many_free(&io);
    }
};

// A store whose file fails while it is open passes requests through from
// then on: the first answer that meets the fault says so in its error text,
// every answer after it in a header.
TEST(StoreFile, GoesBadWhileOpen) {
    for (const bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails ? "the first answer a failure" : "the first answer a success");
        InstalledStore store;
        ASSERT_NO_FATAL_FAILURE(store.install());
        const std::string &db = store.db;
        dvt::ScriptedBackend &be = store.be;
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
        EXPECT_EQ(dvmovie_last_response_header("X-Dvmovie-Store-Error"), nullptr);

        run_sql(db, "DROP TABLE answer;");
        const char *fault = "no such table: answer";
        dvmovie_cache_clear();
        if (first_fails) {
            be.then(Answer::transport("down"));
            EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ETRANSPORT);
            EXPECT_EQ(std::string(dvmovie_last_error()),
                      std::string("transport: store: ") + fault + ", requests now pass through; down");
        } else {
            EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
            EXPECT_EQ(std::string(dvmovie_last_error()), "");
        }
        const char *header = dvmovie_last_response_header("X-Dvmovie-Store-Error");
        ASSERT_TRUE(header);
        EXPECT_EQ(std::string(header), fault);
        EXPECT_EQ(be.answered, 2u);

        // From then on every request goes down, and says why.
        for (int k = 0; k < 2; ++k) {
            dvmovie_cache_clear();
            be.then(Answer::transport("down"));
            EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_ETRANSPORT);
            EXPECT_EQ(std::string(dvmovie_last_error()), "transport: down");
            header = dvmovie_last_response_header("X-Dvmovie-Store-Error");
            EXPECT_TRUE(header && std::string(header) == fault);
            dvmovie_cache_clear();
            EXPECT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
            EXPECT_EQ(std::string(dvmovie_basic_title(0)), "One");
        }
        EXPECT_EQ(be.answered, 6u);
    }
}

// An answer whose bytes changed in the file (SQLite sees nothing wrong) is
// never handed back: its checksum fails, it is taken as not stored and
// removed.
TEST(StoreFile, AnswerChangedInTheFile) {
    InstalledStore store;
    ASSERT_NO_FATAL_FAILURE(store.install());
    const std::string &db = store.db;
    dvt::ScriptedBackend &be = store.be;
    ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);

    for (const char *change : {"UPDATE answer SET body = CAST(replace(CAST(body AS TEXT), 'One', 'Two') AS BLOB);",
                               "UPDATE answer SET stored_at = stored_at + 1;",
                               "UPDATE answer SET headers = X'41676500313000';"}) {
        SCOPED_TRACE(change);
        run_sql(db, change);
        dvmovie_cache_clear();
        const size_t before = be.answered;
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
        EXPECT_EQ(std::string(dvmovie_basic_title(0)), "One");
        EXPECT_EQ(be.answered, before + 1);
        EXPECT_EQ(dvmovie_last_response_header("X-Dvmovie-Store-Error"), nullptr);
        // Stored again, whole: the next fetch is answered from the file.
        dvmovie_cache_clear();
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
        EXPECT_EQ(be.answered, before + 1);
    }
}

}  // namespace

namespace {

// A write the file refuses for a while (another connection holds the write
// lock past the busy time-out) leaves that answer unstored, and the store
// goes on working once the lock is gone.
TEST(StoreFile, LockedFileLeavesTheAnswerUnstored) {
    InstalledStore store;
    ASSERT_NO_FATAL_FAILURE(store.install(0));
    const std::string &db = store.db;
    dvt::ScriptedBackend &be = store.be;

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int k = 0; k < 2; ++k) {
        dvmovie_cache_clear();
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
        EXPECT_EQ(std::string(dvmovie_basic_title(0)), "One");
        EXPECT_EQ(dvmovie_last_response_header("X-Dvmovie-Store-Error"), nullptr);
    }
    EXPECT_EQ(be.answered, 2u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (int k = 0; k < 2; ++k) {
        dvmovie_cache_clear();
        ASSERT_EQ(dvmovie_get_basic("tt0111161", nullptr), DVMOVIE_OK);
    }
    EXPECT_EQ(be.answered, 3u);
}

}  // namespace
