// What the store's units share: the HTTP rules it keeps (freshness, header
// names, dates, the request's kind), the hash behind its keys and checksums,
// and the database of answers on SQLite.
#pragma once

#include "dvmovie.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace dvstore {

// ---- rules (dvmovie_store_rules.cpp) ----------------------------------------

// Headers kept with a stored answer: the 32 slots of an answer less the three
// a stale answer is handed back with (Age, Warning, X-Dvmovie-Stale).
constexpr uint64_t kept_headers = 29;
constexpr size_t header_slots = 32;
// The most bytes the kept headers take in the file: each name and value with
// its NUL.
constexpr size_t headers_blob_max = kept_headers * (sizeof(dv_header::name) + sizeof(dv_header::value));

// 64-bit hash of n bytes, the same on every machine (bytes read little-endian).
uint64_t hash_bytes(const void *p, size_t n, uint64_t seed) noexcept;
// Folds v into h.
uint64_t hash_mix(uint64_t h, uint64_t v) noexcept;

// A header slot's name and value lengths, within their slots whatever the
// backend left there.
size_t name_len(const dv_header &h) noexcept;
size_t value_len(const dv_header &h) noexcept;
// The slot's name is `name`, ignoring ASCII case.
bool name_is(const dv_header &h, const char *name) noexcept;
// The first of the n headers named `name`, or null.
const dv_header *find_header(const dv_header *h, uint64_t n, const char *name) noexcept;
// Sets a header of the answer, in a free slot or, when all 32 are taken, in
// the last one.
void add_header(dv_answer &a, const char *name, const char *value) noexcept;
void add_header(dv_answer &a, const char *name, int64_t value) noexcept;

// Whether a header of an answer is kept when it is stored: not Age or
// Warning (the store gives its own), not the store's X-Dvmovie-* marks, not
// the hop-by-hop headers.
bool kept_when_stored(const dv_header &h) noexcept;
// Whether a header of a 304 replaces the stored one of its name: those kept
// when stored, but not the ones that describe a body the 304 does not carry.
bool taken_from_304(const dv_header &h) noexcept;

struct freshness {
    bool no_store = false;
    int64_t lifetime = 0;  // seconds from the time stored; 0 and more
};
// What an answer's headers say of its freshness at `now`, or `fallback` when
// they say nothing.
freshness freshness_of(const dv_header *h, uint64_t n, int64_t now, int64_t fallback) noexcept;

// The kinds of request, by the last segment of the URL's path.
enum class kind { is_movie, basic, detail, translations, other };
kind kind_of(const char *url) noexcept;

// ---- the database (dvmovie_store_db.cpp, dvmovie_store_checkpoint.cpp) -------

// What a database call came to. `transient`: this call failed but the file
// is fine (a lock held past the time-out, a full disk, memory); `bad`: the
// file failed, and the database is closed for good.
enum class outcome { ok, absent, transient, bad };

// A request's key: its method, URL and body, with their hash.
struct key {
    const char *method = nullptr;
    size_t method_len = 0;
    const char *url = nullptr;
    size_t url_len = 0;
    const char *body = nullptr;
    size_t body_len = 0;
    uint64_t hash = 0;
};
key key_of(const dv_request &r) noexcept;

// A stored answer's place and times, as read.
struct row {
    int64_t id = 0;
    int64_t stored_at = 0;
    int64_t lifetime = 0;
    int64_t sum = 0;
};

// Runs the checkpoints of a database, which copy its write-ahead log into
// the file, on a thread of its own with a connection of its own, so that a
// commit that lets the log grow long does not wait for the copy and its
// syncs. The thread starts the first time it is woken; when it cannot (or a
// checkpoint of its failed for any reason but another's lock), wake() says
// so and the caller checkpoints itself.
class checkpointer {
public:
    checkpointer() = default;
    checkpointer(const checkpointer &) = delete;
    checkpointer &operator=(const checkpointer &) = delete;
    ~checkpointer();

    // Asks for a checkpoint of writer's file; false when the thread does not
    // take it.
    bool wake(sqlite3 *writer) noexcept;
    // Waits until the thread has run the checkpoints asked of it.
    void wait() noexcept;
    // Stops the thread once the checkpoint it runs, if any, is done, and
    // closes its connection. The next wake() starts it again.
    void stop() noexcept;

private:
    bool start(sqlite3 *writer) noexcept;
    static void *run(void *self) noexcept;

    // The request side's alone.
    bool started_ = false;
    bool unable_ = false;  // the thread cannot start: not tried again
    // Owned by the thread while it runs, by stop() after.
    sqlite3 *db_ = nullptr;
    pthread_t thread_{};
    pid_t owner_ = 0;  // the process the thread last ran in; 0: none ever
    // Under mutex_.
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;  // to the thread
    pthread_cond_t idle_ = PTHREAD_COND_INITIALIZER;  // from it, after each checkpoint
    bool wanted_ = false;
    bool running_ = false;
    bool stopping_ = false;
    bool given_up_ = false;
};

class database {
public:
    database() = default;
    database(const database &) = delete;
    database &operator=(const database &) = delete;
    ~database() { close(); }

    // Opens or makes the store in `path`; false with a heap text in *why
    // (null when memory ran out for it).
    bool open(const char *path, int32_t busy_ms, uint64_t max_bytes, char **why) noexcept;
    void close() noexcept;
    bool usable() const noexcept { return db_ != nullptr; }
    // Why the file failed, once it did; "" before.
    const char *fault() const noexcept { return fault_; }

    // The stored answer of k into `into` (status, headers, a malloc'd body
    // with its NUL) and `at`; absent when there is none, or the one there is
    // damaged (it is removed) or larger than the limit.
    outcome find(const key &k, dv_answer &into, row &at) noexcept;
    // Stores the answer under k in place of any before it, evicting the least
    // recently used to stay within the limit; an answer over the limit only
    // removes the one before it.
    outcome put(const key &k, const dv_answer &a, int64_t now, int64_t lifetime) noexcept;
    // Removes the answer stored under k.
    outcome remove(const key &k) noexcept;
    // Marks a stored answer used at `now`.
    outcome touch(int64_t id, int64_t now) noexcept;
    // Renews the answer read as `at` with a's headers, stored at `now`; when
    // it changed meanwhile (another process stored or renewed it), nothing.
    outcome renew(const key &k, const row &at, const dv_answer &a, int64_t now,
                  int64_t lifetime) noexcept;

private:
    enum statement { s_find, s_delete_key, s_delete_id, s_total, s_oldest, s_insert, s_touch,
                     s_renew, s_begin, s_commit, s_rollback, statement_count };

    static int committed(void *self, sqlite3 *db, const char *name, int pages) noexcept;
    outcome failed(int rc) noexcept;
    outcome finish_write(int rc) noexcept;
    outcome evict_for(int64_t size) noexcept;
    outcome delete_key(const key &k) noexcept;

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *st_[statement_count] = {};
    checkpointer checkpoints_;
    int64_t max_bytes_ = 0;
    char fault_[256] = "";
};

}  // namespace dvstore
