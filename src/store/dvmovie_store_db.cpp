// The database of answers on SQLite: one table of answers keyed by a hash of
// method, URL and request body (the columns themselves are compared too), a
// one-row table of the bytes they hold, kept by triggers inside the writes
// that change it, and the schema's version and the store's application id in
// the file's header.
//
// Crash safety and sharing come from SQLite: write-ahead-log mode, each change
// one transaction (BEGIN IMMEDIATE, so that writers queue on the busy
// time-out instead of failing on a lock upgrade), synchronous=NORMAL, which
// loses nothing when a process dies and at most the last commits on a power
// failure, never consistency. What SQLite cannot see, a row whose bytes
// changed, the checksum of each row catches. The checkpoints that copy the
// log into the file run on a thread of the database's own
// (dvmovie_store_checkpoint.cpp), asked for by the hook after each commit.
#include "dvmovie_store_internal.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dvstore {

namespace {

// "DvSt" in the file header's application id.
constexpr int64_t application_id = 0x44765374;
constexpr int64_t schema_version = 1;
// What a row costs besides its bytes, roughly: the integers and the indexes.
constexpr int64_t row_overhead = 64;
// The log's length in pages (of 4 KB) past which a commit asks the thread for
// a checkpoint, SQLite's own default; and past which the writer checkpoints
// itself as well, so that the log stays bounded when the thread's
// checkpoints cannot keep up with the writes.
constexpr int checkpoint_pages = 1000;
constexpr int own_checkpoint_pages = 4 * checkpoint_pages;
constexpr int64_t log_limit = int64_t{20} << 20;
static_assert(int64_t{own_checkpoint_pages} * (4096 + 24) < log_limit - (int64_t{2} << 20),
              "the log's limit leaves room for a commit past its bound");
constexpr uint64_t key_seed = 0x6476732D6B657931ull;
constexpr uint64_t sum_seed = 0x6476732D73756D31ull;

const char *const schema_sql =
    "CREATE TABLE answer("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " method BLOB NOT NULL,"
    " url BLOB NOT NULL,"
    " request BLOB NOT NULL,"
    " status INTEGER NOT NULL,"
    " headers BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL,"
    " lifetime INTEGER NOT NULL,"
    " used_at INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " sum INTEGER NOT NULL);"
    "CREATE INDEX answer_key ON answer(key);"
    "CREATE INDEX answer_used ON answer(used_at, id);"
    "CREATE TABLE total(bytes INTEGER NOT NULL);"
    "INSERT INTO total VALUES(0);"
    "CREATE TRIGGER answer_added AFTER INSERT ON answer"
    " BEGIN UPDATE total SET bytes = bytes + new.size; END;"
    "CREATE TRIGGER answer_removed AFTER DELETE ON answer"
    " BEGIN UPDATE total SET bytes = bytes - old.size; END;"
    "CREATE TRIGGER answer_resized AFTER UPDATE OF size ON answer"
    " BEGIN UPDATE total SET bytes = bytes - old.size + new.size; END;"
    "PRAGMA application_id = 1148605300;"
    "PRAGMA user_version = 1;";
static_assert(application_id == 1148605300, "the schema's literal is the application id");
static_assert(log_limit == 20971520, "the pragma's literal is the log's limit");

// Indexed by database::statement.
const char *const statement_sql[] = {
    // s_find: the body and headers only when within bounds, so that a row no
    // writer of this limit made is never read into memory.
    "SELECT id, status, headers, body, stored_at, lifetime, sum FROM answer"
    " WHERE key = ?1 AND method = ?2 AND url = ?3 AND request = ?4"
    " AND length(body) <= ?5 AND length(headers) <= ?6 ORDER BY id DESC LIMIT 1",
    // s_delete_key
    "DELETE FROM answer WHERE key = ?1 AND method = ?2 AND url = ?3 AND request = ?4",
    // s_delete_id
    "DELETE FROM answer WHERE id = ?1",
    // s_total
    "SELECT bytes FROM total",
    // s_oldest
    "SELECT id FROM answer ORDER BY used_at, id LIMIT 1",
    // s_insert
    "INSERT INTO answer(key, method, url, request, status, headers, body, stored_at, lifetime,"
    " used_at, size, sum) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?8, ?10, ?11)",
    // s_touch
    "UPDATE answer SET used_at = ?2 WHERE id = ?1 AND used_at < ?2",
    // s_renew
    "UPDATE answer SET headers = ?2, stored_at = ?3, used_at = ?3, lifetime = ?4, size = ?5,"
    " sum = ?6 WHERE id = ?1 AND sum = ?7",
    // s_begin, s_commit, s_rollback
    "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};

// A heap text from a format, or null when memory ran out.
char *format(const char *fmt, ...) noexcept DVMOVIE_PRINTF(1, 2);
char *format(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) return nullptr;
    va_start(ap, fmt);
    std::vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    return text;
}

// Blobs are bound by length; an empty one needs a pointer to be a blob and
// not NULL.
int bind_bytes(sqlite3_stmt *st, int i, const void *p, size_t n) noexcept {
    return sqlite3_bind_blob64(st, i, n ? p : "", n, SQLITE_STATIC);
}

int bind_key(sqlite3_stmt *st, const key &k) noexcept {
    int rc = sqlite3_bind_int64(st, 1, static_cast<int64_t>(k.hash));
    if (rc == SQLITE_OK) rc = bind_bytes(st, 2, k.method, k.method_len);
    if (rc == SQLITE_OK) rc = bind_bytes(st, 3, k.url, k.url_len);
    if (rc == SQLITE_OK) rc = bind_bytes(st, 4, k.body, k.body_len);
    return rc;
}

// Resets a statement and lets go of its bindings however the call ends. It
// holds the database's slot, which a fault empties when it closes the
// database under it.
struct used {
    sqlite3_stmt *&st;
    explicit used(sqlite3_stmt *&s) noexcept : st(s) {}
    used(const used &) = delete;
    used &operator=(const used &) = delete;
    ~used() {
        if (!st) return;
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

// The headers kept with an answer, as "name\0value\0" pairs; the length.
size_t headers_blob(const dv_header *h, uint64_t n, unsigned char (&out)[headers_blob_max]) noexcept {
    size_t len = 0;
    uint64_t kept = 0;
    if (n > header_slots) n = header_slots;
    for (uint64_t i = 0; i < n && kept < kept_headers; ++i) {
        if (!kept_when_stored(h[i])) continue;
        const size_t nl = name_len(h[i]), vl = value_len(h[i]);
        std::memcpy(out + len, h[i].name, nl);
        out[len + nl] = 0;
        len += nl + 1;
        std::memcpy(out + len, h[i].value, vl);
        out[len + vl] = 0;
        len += vl + 1;
        ++kept;
    }
    return len;
}

// Reads a headers blob back into the answer's slots; false when it is not one
// this store writes.
bool read_headers(const unsigned char *p, size_t n, dv_answer &a) noexcept {
    a.header_count = 0;
    size_t i = 0;
    while (i < n) {
        if (a.header_count == kept_headers) return false;
        dv_header &h = a.headers[a.header_count];
        const void *name_end = std::memchr(p + i, 0, n - i);
        if (!name_end) return false;
        const size_t nl = static_cast<size_t>(static_cast<const unsigned char *>(name_end) - (p + i));
        if (nl == 0 || nl >= sizeof h.name) return false;
        std::memcpy(h.name, p + i, nl + 1);
        i += nl + 1;
        const void *value_end = i < n ? std::memchr(p + i, 0, n - i) : nullptr;
        if (!value_end) return false;
        const size_t vl = static_cast<size_t>(static_cast<const unsigned char *>(value_end) - (p + i));
        if (vl >= sizeof h.value) return false;
        std::memcpy(h.value, p + i, vl + 1);
        i += vl + 1;
        ++a.header_count;
    }
    return true;
}

int64_t checksum(const key &k, int64_t status, const void *headers, size_t headers_len,
                 const void *body, size_t body_len, int64_t stored_at, int64_t lifetime) noexcept {
    uint64_t h = hash_mix(sum_seed, k.hash);
    h = hash_mix(h, static_cast<uint64_t>(status));
    h = hash_mix(h, hash_bytes(headers, headers_len, sum_seed));
    h = hash_mix(h, hash_bytes(body, body_len, sum_seed));
    h = hash_mix(h, static_cast<uint64_t>(stored_at));
    h = hash_mix(h, static_cast<uint64_t>(lifetime));
    return static_cast<int64_t>(h);
}

int64_t entry_size(const key &k, size_t headers_len, uint64_t body_len) noexcept {
    const uint64_t n = k.method_len + k.url_len + k.body_len + headers_len;
    if (body_len > static_cast<uint64_t>(INT64_MAX) - row_overhead - n) return INT64_MAX;
    return static_cast<int64_t>(row_overhead + n + body_len);
}

// The one integer or text a pragma answers; false with SQLite's code in rc.
bool pragma_int(sqlite3 *db, const char *sql, int64_t &out, int &rc) noexcept {
    sqlite3_stmt *st = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return false;
    rc = sqlite3_step(st);
    out = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
}

bool pragma_text(sqlite3 *db, const char *sql, char *out, size_t size, int &rc) noexcept {
    sqlite3_stmt *st = nullptr;
    out[0] = '\0';
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return false;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        std::snprintf(out, size, "%s", t ? reinterpret_cast<const char *>(t) : "");
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
}

bool is_transient(int rc) noexcept {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
        return true;
    default:
        return false;
    }
}

}  // namespace

key key_of(const dv_request &r) noexcept {
    key k;
    k.method = r.method ? r.method : "";
    k.method_len = std::strlen(k.method);
    k.url = r.url ? r.url : "";
    k.url_len = std::strlen(k.url);
    k.body = r.body;
    k.body_len = r.body ? static_cast<size_t>(r.body_len) : 0;
    uint64_t h = hash_bytes(k.method, k.method_len, key_seed);
    h = hash_mix(h, hash_bytes(k.url, k.url_len, key_seed));
    h = hash_mix(h, hash_bytes(k.body, k.body_len, key_seed));
    k.hash = h;
    return k;
}

bool database::open(const char *path, int32_t busy_ms, uint64_t max_bytes, char **why) noexcept {
    close();
    max_bytes_ = max_bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<int64_t>(max_bytes);
    *why = nullptr;
    // What went wrong, said once for every way out.
    auto fail = [&](char *text) {
        *why = text;
        close();
        return false;
    };
    auto message = [&](int rc) { return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc); };
    // A file SQLite could not read, by what it said.
    auto unreadable = [&](const char *p, int rc) {
        switch (rc & 0xff) {
        case SQLITE_NOMEM:
            return format("store: out of memory");
        case SQLITE_NOTADB:
            return format("store: '%s' is not a dvmovie store: %s", p, message(rc));
        case SQLITE_CORRUPT:
            return format("store: '%s' is damaged: %s", p, message(rc));
        default:
            return format("store: cannot read '%s': %s", p, message(rc));
        }
    };

    int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        if ((rc & 0xff) == SQLITE_NOMEM) return fail(format("store: out of memory"));
        return fail(format("store: cannot open '%s': %s", path, message(rc)));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms);
    // A file that claims to be a store must not be able to run code of its
    // own (triggers or views calling functions) or to damage its own schema.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (sqlite3_db_readonly(db_, "main") == 1)
        return fail(format("store: '%s' is read-only", path));

    // What the file is, before anything is written to it: a file of another
    // program stays as it was.
    // One snapshot for the three, so that a store another process is making
    // meanwhile is seen either empty or made.
    int64_t app = 0, version = 0, objects = 0;
    rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    const bool read = rc == SQLITE_OK && pragma_int(db_, "PRAGMA application_id", app, rc) &&
                      pragma_int(db_, "PRAGMA user_version", version, rc) &&
                      pragma_int(db_, "SELECT count(*) FROM sqlite_master", objects, rc);
    if (read) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (!read || rc != SQLITE_OK) {
        char *text = unreadable(path, rc);
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(text);
    }
    const bool empty = app == 0 && version == 0 && objects == 0;
    if (!empty && app != application_id)
        return fail(format("store: '%s' is not a dvmovie store", path));
    if (!empty && version > schema_version)
        return fail(format("store: '%s' holds schema version %lld, newer than this library's %lld",
                           path, static_cast<long long>(version),
                           static_cast<long long>(schema_version)));
    if (!empty && version != schema_version)
        return fail(format("store: '%s' is damaged: schema version %lld", path,
                           static_cast<long long>(version)));

    // Turning a new file to WAL needs it to itself, and SQLite does not wait
    // for that on its busy handler: another process opening the same new file
    // makes it wait here, as long as the busy time-out.
    char mode[16];
    for (int waited = 0;; waited += 2) {
        const bool set = pragma_text(db_, "PRAGMA journal_mode = WAL", mode, sizeof mode, rc);
        if (set && std::strcmp(mode, "wal") == 0) break;
        const bool busy = !set && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED);
        if (busy && waited < busy_ms) {
            sqlite3_sleep(2);
            continue;
        }
        if (!set) return fail(format("store: cannot use '%s': %s", path, message(rc)));
        break;
    }
    if (std::strcmp(mode, "wal") != 0)
        return fail(format("store: cannot use '%s' in write-ahead-log mode (it stays in mode '%s')",
                           path, mode));
    // Evicted answers are public data the next answer overwrites: zeroing
    // their pages (Debian's SQLite does by default) would double the writes.
    // Temporary tables and statement journals stay in memory, so that SQLite
    // never looks for a directory for them (in the environment among others).
    // After a checkpoint the write-ahead log is cut back to 20 MiB, above the
    // length the checkpoints hold it to, so that it keeps its blocks: a log
    // that grows again into blocks it gave back makes each sync of it wait
    // for the file system's own journal too.
    int64_t ignored = 0;
    if (!pragma_int(db_, "PRAGMA synchronous = NORMAL", ignored, rc) ||
        !pragma_int(db_, "PRAGMA secure_delete = FAST", ignored, rc) ||
        !pragma_int(db_, "PRAGMA temp_store = MEMORY", ignored, rc) ||
        !pragma_int(db_, "PRAGMA journal_size_limit = 20971520", ignored, rc))
        return fail(format("store: cannot use '%s': %s", path, message(rc)));

    // Checkpoints on the thread in place of SQLite's own, inside the commit.
    sqlite3_wal_hook(db_, &database::committed, this);

    if (empty) {
        // Another process may be making it at the same moment: the first to
        // take the write lock makes it, the other finds it made.
        rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK && pragma_int(db_, "PRAGMA application_id", app, rc) && app == 0)
            rc = sqlite3_exec(db_, schema_sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            char *text = (rc & 0xff) == SQLITE_NOMEM
                             ? format("store: out of memory")
                             : format("store: cannot make a store in '%s': %s", path, message(rc));
            if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return fail(text);
        }
    }

    // Every page read once: a damaged file is refused now rather than met
    // by a request later.
    char check[128];
    if (!pragma_text(db_, "PRAGMA quick_check", check, sizeof check, rc)) return fail(unreadable(path, rc));
    if (std::strcmp(check, "ok") != 0)
        return fail(format("store: '%s' is damaged: %s", path, check));
    int64_t totals = 0;
    if (!pragma_int(db_, "SELECT count(*) FROM total", totals, rc) || totals != 1)
        return fail(format("store: '%s' is damaged: %s", path,
                           rc == SQLITE_OK ? "no total of its bytes" : message(rc)));

    for (int i = 0; i < statement_count; ++i) {
        rc = sqlite3_prepare_v3(db_, statement_sql[i], -1, SQLITE_PREPARE_PERSISTENT, &st_[i], nullptr);
        if (rc != SQLITE_OK) {
            if ((rc & 0xff) == SQLITE_NOMEM) return fail(format("store: out of memory"));
            return fail(format("store: '%s' is not a dvmovie store: %s", path, message(rc)));
        }
    }
    return true;
}

void database::close() noexcept {
    checkpoints_.stop();
    for (sqlite3_stmt *&st : st_) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// After each commit of this connection, outside its transaction, with the
// log's length.
int database::committed(void *self, sqlite3 *db, const char *name, int pages) noexcept {
    if (pages < checkpoint_pages) return SQLITE_OK;
    auto &d = *static_cast<database *>(self);
    // The log too long: the thread's checkpoint has fallen behind the
    // writes, and this one waits for it and copies the rest itself, so that
    // the next write starts the log again.
    if (pages >= own_checkpoint_pages)
        d.checkpoints_.wait();
    else if (d.checkpoints_.wake(db))
        return SQLITE_OK;
    // As SQLite would: a passive checkpoint, whose failure only leaves the
    // log as it is.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

outcome database::failed(int rc) noexcept {
    if (!db_) return outcome::bad;
    if (!is_transient(rc)) {
        std::snprintf(fault_, sizeof fault_, "%s", sqlite3_errmsg(db_));
        close();
        return outcome::bad;
    }
    // The statement that failed first, so that nothing is left running.
    for (sqlite3_stmt *st : st_) sqlite3_reset(st);
    if (!sqlite3_get_autocommit(db_)) {
        sqlite3_step(st_[s_rollback]);
        sqlite3_reset(st_[s_rollback]);
    }
    return outcome::transient;
}

outcome database::find(const key &k, dv_answer &into, row &at) noexcept {
    if (!db_) return outcome::bad;
    sqlite3_stmt *st = st_[s_find];
    int rc;
    {
        used u(st_[s_find]);
        rc = bind_key(st, k);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 5, max_bytes_);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 6, static_cast<int64_t>(headers_blob_max));
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return outcome::absent;
        if (rc != SQLITE_ROW) return failed(rc);

        at.id = sqlite3_column_int64(st, 0);
        const int64_t status = sqlite3_column_int64(st, 1);
        const void *headers = sqlite3_column_blob(st, 2);
        const size_t headers_len = static_cast<size_t>(sqlite3_column_bytes(st, 2));
        const void *body = sqlite3_column_blob(st, 3);
        const size_t body_len = static_cast<size_t>(sqlite3_column_bytes(st, 3));
        at.stored_at = sqlite3_column_int64(st, 4);
        at.lifetime = sqlite3_column_int64(st, 5);
        at.sum = sqlite3_column_int64(st, 6);
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) return outcome::transient;

        const bool typed = sqlite3_column_type(st, 1) == SQLITE_INTEGER &&
                           sqlite3_column_type(st, 2) == SQLITE_BLOB &&
                           sqlite3_column_type(st, 3) == SQLITE_BLOB &&
                           sqlite3_column_type(st, 4) == SQLITE_INTEGER &&
                           sqlite3_column_type(st, 5) == SQLITE_INTEGER &&
                           sqlite3_column_type(st, 6) == SQLITE_INTEGER;
        const bool whole =
            typed && status >= 200 && status <= 299 && at.lifetime >= 0 &&
            checksum(k, status, headers, headers_len, body, body_len, at.stored_at, at.lifetime) ==
                at.sum &&
            read_headers(static_cast<const unsigned char *>(headers), headers_len, into);
        if (whole) {
            char *copy = static_cast<char *>(std::malloc(body_len + 1));
            if (!copy) {
                into.header_count = 0;
                return outcome::transient;
            }
            if (body_len) std::memcpy(copy, body, body_len);
            copy[body_len] = '\0';
            into.rc = 0;
            into.status = status;
            into.body = copy;
            into.body_len = body_len;
            return outcome::ok;
        }
        into.header_count = 0;
    }
    // Damaged: never handed back, and removed so that the next answer can
    // take its place.
    sqlite3_stmt *del = st_[s_delete_id];
    used u(st_[s_delete_id]);
    rc = sqlite3_bind_int64(del, 1, at.id);
    if (rc == SQLITE_OK) rc = sqlite3_step(del);
    if (rc != SQLITE_DONE && failed(rc) == outcome::bad) return outcome::bad;
    return outcome::absent;
}

outcome database::delete_key(const key &k) noexcept {
    sqlite3_stmt *st = st_[s_delete_key];
    used u(st_[s_delete_key]);
    int rc = bind_key(st, k);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? outcome::ok : failed(rc);
}

outcome database::evict_for(int64_t size) noexcept {
    for (;;) {
        int64_t total = 0;
        {
            sqlite3_stmt *st = st_[s_total];
            used u(st_[s_total]);
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) total = sqlite3_column_int64(st, 0);
            else if (rc != SQLITE_DONE) return failed(rc);
        }
        if (total <= max_bytes_ - size) return outcome::ok;
        int64_t id = 0;
        {
            sqlite3_stmt *st = st_[s_oldest];
            used u(st_[s_oldest]);
            const int rc = sqlite3_step(st);
            // Nothing left to evict: the answers hold nothing, whatever the
            // total says.
            if (rc == SQLITE_DONE) return outcome::ok;
            if (rc != SQLITE_ROW) return failed(rc);
            id = sqlite3_column_int64(st, 0);
        }
        sqlite3_stmt *st = st_[s_delete_id];
        used u(st_[s_delete_id]);
        int rc = sqlite3_bind_int64(st, 1, id);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) return failed(rc);
    }
}

outcome database::finish_write(int rc) noexcept {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return failed(rc);
    sqlite3_stmt *st = st_[s_commit];
    used u(st_[s_commit]);
    rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? outcome::ok : failed(rc);
}

outcome database::put(const key &k, const dv_answer &a, int64_t now, int64_t lifetime) noexcept {
    if (!db_) return outcome::bad;
    unsigned char headers[headers_blob_max];
    const size_t headers_len = headers_blob(a.headers, a.header_count, headers);
    const int64_t size = entry_size(k, headers_len, a.body_len);
    int rc;
    {
        sqlite3_stmt *st = st_[s_begin];
        used u(st_[s_begin]);
        rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) return failed(rc);
    }
    outcome o = delete_key(k);
    if (o != outcome::ok) return o;
    if (size > max_bytes_) return finish_write(SQLITE_OK);
    o = evict_for(size);
    if (o != outcome::ok) return o;
    sqlite3_stmt *st = st_[s_insert];
    {
        used u(st_[s_insert]);
        rc = bind_key(st, k);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 5, a.status);
        if (rc == SQLITE_OK) rc = bind_bytes(st, 6, headers, headers_len);
        if (rc == SQLITE_OK) rc = bind_bytes(st, 7, a.body, static_cast<size_t>(a.body_len));
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 8, now);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 9, lifetime);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 10, size);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(st, 11, checksum(k, a.status, headers, headers_len, a.body,
                                                     static_cast<size_t>(a.body_len), now, lifetime));
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
    }
    return finish_write(rc);
}

outcome database::remove(const key &k) noexcept {
    if (!db_) return outcome::bad;
    return delete_key(k);
}

outcome database::touch(int64_t id, int64_t now) noexcept {
    if (!db_) return outcome::bad;
    sqlite3_stmt *st = st_[s_touch];
    used u(st_[s_touch]);
    int rc = sqlite3_bind_int64(st, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, now);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? outcome::ok : failed(rc);
}

outcome database::renew(const key &k, const row &at, const dv_answer &a, int64_t now,
                        int64_t lifetime) noexcept {
    if (!db_) return outcome::bad;
    unsigned char headers[headers_blob_max];
    const size_t headers_len = headers_blob(a.headers, a.header_count, headers);
    const int64_t size = entry_size(k, headers_len, a.body_len);
    sqlite3_stmt *st = st_[s_renew];
    used u(st_[s_renew]);
    int rc = sqlite3_bind_int64(st, 1, at.id);
    if (rc == SQLITE_OK) rc = bind_bytes(st, 2, headers, headers_len);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 3, now);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 4, lifetime);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 5, size);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(st, 6, checksum(k, a.status, headers, headers_len, a.body,
                                                static_cast<size_t>(a.body_len), now, lifetime));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 7, at.sum);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? outcome::ok : failed(rc);
}

}  // namespace dvstore
