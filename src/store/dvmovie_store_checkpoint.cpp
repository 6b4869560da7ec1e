// The database's checkpoints on a thread of their own.
//
// A checkpoint copies the pages of the write-ahead log into the file, syncing
// the log before and the file after; SQLite runs it inside the commit that
// lets the log pass its length, on the request's own time. Here that commit
// only wakes a thread, which runs a passive checkpoint on a connection of its
// own: it never waits for a lock, and writers (this process's and others')
// go on adding to the log meanwhile. Several processes sharing the file each
// run theirs; SQLite lets one at a time copy, the others find it busy and
// leave it.
//
// The thread runs SQLite only, with every signal blocked, so that it never
// takes one of the application's. A fork waits for the checkpoint under way
// (the gate below), so that a child never inherits SQLite's own locks held
// in the middle of one. A child has no thread, and its copy of a table's
// mutex may be held: there the request side leaves both alone and
// checkpoints itself.
#include "dvmovie_store_internal.h"

#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

namespace dvstore {

namespace {

// Holds a mutex for a scope.
struct locked {
    pthread_mutex_t &m;
    explicit locked(pthread_mutex_t &mutex) noexcept : m(mutex) { pthread_mutex_lock(&m); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
    ~locked() { pthread_mutex_unlock(&m); }
};

bool is_busy(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Held by every checkpoint thread for the length of a checkpoint, and by
// fork() from before it copies the process until after (its handlers, set
// once, the first time a thread is to start; the C library drops them when
// the library is unloaded). The threads of several tables take their turns
// through it.
pthread_mutex_t fork_gate = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gate_setting = PTHREAD_MUTEX_INITIALIZER;
bool gate_set = false;  // under gate_setting

void close_gate() noexcept { pthread_mutex_lock(&fork_gate); }
void open_gate() noexcept { pthread_mutex_unlock(&fork_gate); }

// False when the handlers cannot be set (memory ran out).
bool set_gate() noexcept {
    locked l(gate_setting);
    if (!gate_set) gate_set = pthread_atfork(&close_gate, &open_gate, &open_gate) == 0;
    return gate_set;
}

}  // namespace

checkpointer::~checkpointer() {
    stop();
    // A child's copies may still count the waiters of the parent's threads,
    // for which destroying them would wait: there they are left as they are,
    // holding nothing.
    if (owner_ != 0 && owner_ != getpid()) return;
    pthread_cond_destroy(&idle_);
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

bool checkpointer::start(sqlite3 *writer) noexcept {
    const char *path = sqlite3_db_filename(writer, "main");
    if (!path || !path[0]) {
        unable_ = true;
        return false;
    }
    if (!set_gate()) {
        unable_ = true;
        return false;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK && !sqlite3_db_mutex(db)) {
        // SQLite built or set up for one thread (it gives a connection no
        // mutex even when asked for one): two connections on two threads
        // would share its state unguarded.
        sqlite3_close_v2(db);
        unable_ = true;
        return false;
    }
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        // The syncs of a checkpoint as the writer's; reading the header once
        // opens the log, which a checkpoint of a connection that read
        // nothing yet would not find.
        rc = sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA user_version", nullptr, nullptr,
                          nullptr);
    }
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        // Another connection recovering the log: the next commit tries
        // again.
        if (!is_busy(rc)) unable_ = true;
        return false;
    }
    db_ = db;
    {
        locked l(mutex_);
        wanted_ = running_ = stopping_ = given_up_ = false;
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    rc = pthread_create(&thread_, nullptr, &checkpointer::run, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        unable_ = true;
        return false;
    }
    started_ = true;
    owner_ = getpid();
    return true;
}

bool checkpointer::wake(sqlite3 *writer) noexcept {
    if (unable_ || (!started_ && !start(writer))) return false;
    if (owner_ != getpid()) return false;
    locked l(mutex_);
    if (given_up_) return false;
    wanted_ = true;
    pthread_cond_signal(&cond_);
    return true;
}

void checkpointer::wait() noexcept {
    if (!started_ || owner_ != getpid()) return;
    locked l(mutex_);
    while (running_ || wanted_) {
        if (given_up_ || stopping_) return;
        pthread_cond_wait(&idle_, &mutex_);
    }
}

void *checkpointer::run(void *self) noexcept {
    auto &c = *static_cast<checkpointer *>(self);
    locked l(c.mutex_);
    for (;;) {
        while (!c.wanted_ && !c.stopping_) pthread_cond_wait(&c.cond_, &c.mutex_);
        if (c.stopping_) break;
        c.wanted_ = false;
        c.running_ = true;
        pthread_mutex_unlock(&c.mutex_);
        int rc;
        {
            locked gate(fork_gate);
            rc = sqlite3_wal_checkpoint_v2(c.db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        pthread_mutex_lock(&c.mutex_);
        c.running_ = false;
        // Another connection's checkpoint or recovery: the next commit wakes
        // this one again. Anything else, and the writer checkpoints itself.
        if (rc != SQLITE_OK && !is_busy(rc)) c.given_up_ = true;
        pthread_cond_broadcast(&c.idle_);
        if (c.given_up_) break;
    }
    return nullptr;
}

void checkpointer::stop() noexcept {
    if (!started_) return;
    if (owner_ != getpid()) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        started_ = false;
        return;
    }
    {
        locked l(mutex_);
        stopping_ = true;
        pthread_cond_signal(&cond_);
    }
    pthread_join(thread_, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    started_ = false;
}

}  // namespace dvstore
