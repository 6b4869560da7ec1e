/**
 * @file dvmovie_store.h
 * @brief dvmovie_store: an answer store on disk, a layer over any backend.
 *
 * Shipped as the companion library libdvmovie_store (on SQLite), so that
 * libdvmovie itself keeps a single dependency. Contents: the options, the
 * layer over a many-request table, the layer over a plain table.
 *
 *     dravik_io_many net = ...;             (a many-request backend)
 *     dvmovie_store_options opts;
 *     dvmovie_store_options_init(&opts);
 *     opts.path = "/var/cache/myapp/answers.db";
 *     char *why = NULL;
 *     dravik_io_many io = dvmovie_store_many(&net, &opts, &why);
 *     if (!io.send) { fprintf(stderr, "%s\n", why); free(why); ... }
 *     dvmovie_set_io_many(&io);
 *     ... fetch operations ...
 *     dvmovie_set_io_many(NULL);             (or dvmovie_shutdown())
 *     dvmovie_store_many_free(&io);          (the layer first, then net)
 *
 * ## What the layer does
 *
 * A layer takes a backend table and gives back one of the same kind that adds
 * a behaviour; layers stack, and the application installs the outermost. This
 * one keeps the answers the backend gave in a file, so they survive restarts
 * and outages. It works on requests and answers only: beside it the library
 * keeps its own cache of records, in memory, in front of every request.
 *
 * - **What is stored.** Answers to GET and POST requests with a status of
 *   200..299 and a body, keyed by method, URL and request body (compared byte
 *   for byte), with their status, body, response headers (at most 29: Age,
 *   Warning, the store's own X-Dvmovie-* and the hop-by-hop headers are
 *   dropped) and the time they were stored. Failures, other statuses, 429 and
 *   5xx answers are never stored. An answer that says `Cache-Control:
 *   no-store` is not stored and removes the one stored before it. Request
 *   header lines a layer above adds are passed down but are not part of the
 *   key; a request that carries its own conditional header (a line beginning
 *   `If-`) is neither answered from the file nor stored: it goes down as it
 *   came (offline, it fails as a miss).
 * - **Freshness.** From the answer when the server says: `Cache-Control:
 *   max-age=N` (before `Expires`), `no-cache` (stored, but stale at once, so
 *   always revalidated), `Expires` (against the answer's `Date`, or the time
 *   it came without one; a date that cannot be read is in the past), less the
 *   answer's own `Age`. Otherwise the lifetime of the request's kind, told
 *   apart by the last segment of the URL's path (see the options); any other
 *   path gets lifetime 0. An answer is fresh while its age, the seconds since
 *   it was stored, is below its lifetime.
 * - **A fresh answer** is handed back without a request, with its stored
 *   status, body and headers and an `Age` header (its age in seconds).
 * - **A stale answer** with an `ETag` or `Last-Modified` is revalidated: the
 *   request goes down with `If-None-Match` / `If-Modified-Since` header lines
 *   (dv_request.header_lines). A 304 renews it (the 304's headers replace the
 *   stored ones of the same name, the time stored is now) and the stored
 *   answer is handed back with `Age: 0`; any other answer takes its place as
 *   for a miss. A plain table cannot carry request headers, so over one a
 *   stale answer is fetched again in full.
 * - **When the backend fails** (a transport failure, an answer it left unset,
 *   status 429 or 500..599) and a stale answer no more than max_stale_s past
 *   its lifetime is stored, that answer is handed back in place of the
 *   failure, marked stale (below).
 * - **Offline mode** sends no request at all: stored answers are handed back,
 *   fresh or stale (marked stale when stale, whatever max_stale_s says), and
 *   a request without one fails as a transport failure with the text
 *   "store: offline, the answer is not stored".
 * - **Bounded.** The answers' bytes (keys, bodies, headers and 64 bytes each)
 *   stay within max_bytes: storing evicts the least recently used answers
 *   first (used to the second; within one second the oldest stored goes
 *   first). An answer larger than the limit is not stored. SQLite's own
 *   overhead comes on top, and so does its write-ahead log beside the file
 *   (`-wal`), through which every answer goes into the file: the log is
 *   copied into the file once it holds about 4 MiB and starts again from its
 *   beginning once all of it is copied; a write that finds it grown to
 *   16 MiB (the copies falling behind the writes) waits for the copy under
 *   way and makes one itself. The log's file keeps its length when it starts
 *   again, up to 20 MiB, and goes when the last connection to the file
 *   closes.
 *
 * ## The stale marks
 *
 * A stale answer handed back in place of a failure, or offline, carries three
 * response headers besides its stored ones, read with
 * dvmovie_last_response_header():
 *
 * - `Age: <seconds since it was stored>`
 * - `Warning: 110 - "Response is Stale"`
 * - `X-Dvmovie-Stale: <seconds past its lifetime>` (0 and more; its presence
 *   is the mark, its value how stale)
 *
 * ## The file
 *
 * One SQLite database, which several tables, in one process or in several,
 * may share: it is used in write-ahead-log mode, each write is one
 * transaction, and a table waits up to busy_timeout_ms for another's write.
 * A process killed at any moment loses at most the answer it was writing.
 * The file carries the store's application id and schema version; making a
 * table checks them and reads the whole file once (SQLite's quick check).
 * Every answer carries a checksum of its contents: one that does not match is
 * taken as not stored and removed, never handed back.
 *
 * A file that is not a store, is damaged, is of a newer schema or cannot be
 * written makes the constructor fail with a text saying so. When the file
 * goes bad later (damaged, made read-only, its tables removed), the table
 * from then on passes every request down untouched, as if it were not there.
 * The first answer that meets the fault says so in its error text (for a
 * failure, before the backend's: "store: ...; " then the backend's text), and
 * every answer from then on carries the header `X-Dvmovie-Store-Error` with
 * the reason. A write the file refuses for a while (another process's lock
 * past the busy time-out, a full disk) only leaves that answer unstored.
 *
 * ## Ownership and threads
 *
 * - The constructors copy the inner table and the options; the inner table's
 *   ctx and callbacks must stay usable while the layer lives. The caller owns
 *   each table it made: free the layer (the outer table) first, then the inner
 *   one, which the layer never releases.
 * - Bodies and error texts the layer hands back are its own heap blocks, for
 *   its free callback (bodies also for the C library's free()); what the inner
 *   table hands to the layer goes back to the inner table's free at once.
 * - A table serves one caller at a time, like libdvmovie itself; its clock
 *   runs on the caller's thread inside the table's calls. Separate tables
 *   keep separate connections and may run on separate threads. The plain
 *   layer writes the one header table of `g_dv`, as every plain backend does;
 *   the many-request layer does not touch `g_dv`.
 * - The copies of the write-ahead log into the file (SQLite's checkpoints,
 *   with their syncs) run on a thread of the table's own, with a connection
 *   of its own and every signal blocked, so that the write that makes the log
 *   long does not wait for them. The thread starts the first time the log
 *   reaches its length; freeing the table stops it, waiting for a copy under
 *   way. When it cannot start (no thread or memory to be had, SQLite set up
 *   for a single thread), the table's writes make the copies themselves. The
 *   threads of a process's tables copy one at a time.
 * - fork() waits for a copy under way (through handlers the library sets
 *   with pthread_atfork() when it first starts a thread), so that a child
 *   never inherits SQLite's locks from the middle of one. A child must not
 *   use the tables it inherited; freeing them there closes their connections
 *   and waits for no thread.
 * - Allocation failures: the constructor fails with "store: out of memory"
 *   (or no text at all); a request whose answer cannot be made fails as a
 *   transport failure with the text "store: out of memory". Nothing aborts,
 *   logs or reads the environment.
 */
#ifndef DVMOVIE_STORE_H
#define DVMOVIE_STORE_H

#include "dvmovie.h"

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#  define DVMOVIE_STORE_API __attribute__((visibility("default")))
#else
#  define DVMOVIE_STORE_API
#endif
/** @def DVMOVIE_STORE_API
 * Marks the exported declarations of libdvmovie_store (default visibility
 * with GCC and Clang). */

#ifdef __cplusplus
extern "C" {
#endif

/* MARK: - Options */

/**
 * The settings of one store layer.
 *
 * Always fill with dvmovie_store_options_init() first, then change fields:
 * the struct may gain fields at its end in later versions, and struct_size
 * tells the library which ones the caller knows (fields beyond it take their
 * defaults). A negative number stands for the default wherever one is given.
 * The path is copied by the constructors; the caller's text need not outlive
 * the call.
 *
 * The lifetimes apply when the answer does not give its own (Cache-Control
 * max-age, no-cache, Expires); they are the library's record cache's, chosen
 * by the last segment of the URL's path: IsMovie, GetMovieBasic and
 * GetMovieBasics, GetMovieDetail and GetMovieDetails, GetMovieTranslations.
 * 0 makes such answers stale at once: stored, revalidated on every request,
 * handed back on failures and offline.
 */
typedef struct dvmovie_store_options {
    /** sizeof(dvmovie_store_options), set by dvmovie_store_options_init(); 0
     *  (options never initialised) makes the constructors fail. */
    size_t struct_size;
    /** The database file, made when missing (its directory must exist).
     *  Required: NULL or "" makes the constructors fail. */
    const char *path;
    /** The most bytes of answers kept; 0: 67108864 (64 MiB). */
    uint64_t max_bytes;
    /** Lifetime of the title-kind query's answers (IsMovie), in seconds;
     *  default 86400. */
    int64_t is_movie_ttl_s;
    /** Lifetime of basic records' answers (GetMovieBasic, GetMovieBasics);
     *  default 86400. */
    int64_t basic_ttl_s;
    /** Lifetime of detail records' answers (GetMovieDetail,
     *  GetMovieDetails); default 21600. */
    int64_t detail_ttl_s;
    /** Lifetime of translations' answers (GetMovieTranslations); default
     *  21600. */
    int64_t translations_ttl_s;
    /** How far past its lifetime, in seconds, a stored answer may be handed
     *  back when the backend fails; default 604800 (7 days); 0: never. */
    int64_t max_stale_s;
    /** Non-zero: offline mode, no request reaches the inner table. Default
     *  0. */
    int32_t offline;
    /** How long to wait for another connection's lock on the file, in
     *  milliseconds; default 5000; 0: not at all. */
    int32_t busy_timeout_ms;
    /** The time, in whole seconds since 1970-01-01 UTC, called with
     *  clock_ctx; NULL: the system's wall clock. For tests. */
    int64_t (*clock)(void *clock_ctx);
    /** Passed to clock. */
    void *clock_ctx;
} dvmovie_store_options;

/** Fills `*opts` with the defaults above (path NULL) and sets struct_size;
 *  NULL is ignored. */
DVMOVIE_STORE_API void dvmovie_store_options_init(dvmovie_store_options *opts);

/* MARK: - The layer over a many-request table */

/**
 * A store layer over a many-request table, for dvmovie_set_io_many() or for
 * another layer over it. Each send call answers what it can from the file
 * and sends the rest down in one send call of the inner table (none when it
 * answered all), with the answers in their requests' own slots.
 *
 * @param inner the table requests go down to, copied (the fields its
 *   struct_size covers). Its send may be NULL only in offline mode.
 * @param opts the options, read during the call.
 * @param error_out receives, when the call fails, a heap text saying why
 *   ("store: ..."), which the caller releases with free(); NULL when memory
 *   ran out for it too, and left NULL on success. May be NULL.
 * @return the layer's table; release it with dvmovie_store_many_free(). The
 *   all-empty table (every member 0 or NULL) when inner or opts is NULL, the
 *   options were never initialised or name no path, the file cannot be
 *   opened, made or written, is not a store, is damaged or of a newer schema,
 *   or memory runs out.
 */
DVMOVIE_STORE_API dravik_io_many dvmovie_store_many(const dravik_io_many *inner,
                                                    const dvmovie_store_options *opts,
                                                    char **error_out);

/**
 * Releases a layer made by dvmovie_store_many() (its connection and
 * context, not the inner table) and empties `*io`. NULL, the all-empty table,
 * a table made elsewhere and a second call on the same `*io` are harmless.
 * The library cannot be asked which many-request table it holds: remove the
 * layer from it first (dvmovie_set_io_many(NULL), dvmovie_set_io() or
 * dvmovie_shutdown()). Other copies of the table must not be used afterwards.
 */
DVMOVIE_STORE_API void dvmovie_store_many_free(dravik_io_many *io);

/* MARK: - The layer over a plain table */

/**
 * The same layer over a plain table, giving a plain table for
 * dvmovie_set_io(): one request at a time, each answered from the file or
 * passed down to the inner table's get or post. The headers the inner
 * backend writes into `g_dv` are read there; the layer writes those of its
 * own answers there. Stale answers are fetched again in full, not
 * revalidated (a plain table sends no request headers).
 *
 * @param inner the table requests go down to, copied. The layer's get and
 *   post are NULL where the inner table's are, except in offline mode.
 * @param opts the options, read during the call.
 * @param error_out as for dvmovie_store_many().
 * @return the layer's table; release it with dvmovie_store_plain_free(). The
 *   all-empty table on the failures dvmovie_store_many() names.
 */
DVMOVIE_STORE_API dravik_io dvmovie_store_plain(const dravik_io *inner,
                                                const dvmovie_store_options *opts,
                                                char **error_out);

/**
 * Releases a layer made by dvmovie_store_plain() (not the inner table) and
 * empties `*io`. NULL, the all-empty table, a table made elsewhere and a
 * second call on the same `*io` are harmless. When the table is the one
 * installed in the library, it is removed from there first (as by
 * dvmovie_set_io(NULL)). Other copies of the table must not be used
 * afterwards.
 */
DVMOVIE_STORE_API void dvmovie_store_plain_free(dravik_io *io);

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_STORE_H */
