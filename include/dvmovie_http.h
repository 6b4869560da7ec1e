/**
 * @file dvmovie_http.h
 * @brief dvmovie_http: a network backend for dvmovie on libcurl.
 *
 * Shipped as the companion library libdvmovie_http, so that libdvmovie itself
 * keeps a single dependency. Contents: the options, the backend, then
 * the many-request backend (dravik_io_http_many()).
 *
 *     dvmovie_http_options opts;
 *     dvmovie_http_options_init(&opts);
 *     opts.total_timeout_ms = 15000;
 *     dravik_io io = dravik_io_http(&opts);
 *     if (!io.get) { ... could not be set up ... }
 *     dvmovie_set_io(&io);
 *     dvmovie_set_host("https://movies.example.org");
 *     ... fetch operations ...
 *     dvmovie_set_io(NULL);   (or dvmovie_shutdown())
 *     dravik_io_http_free(&io);
 *
 * ## What the table does
 *
 * - GET and POST over HTTP or HTTPS; no other protocol is accepted.
 * - TLS: the server's certificate and host name are always verified; no
 *   option turns verification off. The trusted CAs come from libcurl's CA
 *   file and CA directory, by default the system's; the options can name
 *   others (dvmovie_http_options::ca_file, dvmovie_http_options::ca_path).
 * - Redirects are followed at most 5 times, and never from https to http.
 * - Compressed answers (gzip, deflate, br, zstd, whatever libcurl offers) are
 *   accepted and handed over decoded.
 * - One connection is kept alive and reused across the calls of one table.
 * - A request returns 0 when the server answered, whatever the status (the
 *   status slot holds it), and -1 for a transport failure, with an error text
 *   saying what failed (libcurl's message, then its detail). A body larger
 *   than the cap fails as "response too large (more than N bytes)", a
 *   response header line libcurl refuses (100 KB or more) as "response header
 *   too large"; the body buffer never grows past the cap and its NUL.
 * - Bodies and error texts are NUL-terminated heap blocks from malloc(): the
 *   table's free callback and the C library's free() both release them. An
 *   answer without body bytes hands over no body (the fetch then reports
 *   DVMOVIE_EEMPTY, "empty body"). The library measures bodies with a string
 *   length, so an answer whose body holds a NUL byte reaches it cut there.
 * - During each call the headers of the final response (after redirects and
 *   retries) are written into `g_dv.headers` and `g_dv.header_count`: at most
 *   32, in the order received, names cut at 63 and values at 255 bytes, read
 *   with dvmovie_last_response_header(). After a transport failure the count
 *   is 0.
 * - Optional retries of 429 and 503 answers, honouring Retry-After (see the
 *   options), for POST requests too (the library's POSTs only read). Off by
 *   default.
 * - The backend writes no log and reads no environment variable (proxies
 *   from the environment are not used).
 *
 * Threads: a table serves one caller at a time, like libdvmovie itself.
 * Separate tables keep separate connections and options, but every table
 * writes the one header table of g_dv (the many-request table of the last
 * section writes each answer's own instead).
 */
#ifndef DVMOVIE_HTTP_H
#define DVMOVIE_HTTP_H

#include "dvmovie.h"

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#  define DVMOVIE_HTTP_API __attribute__((visibility("default")))
#else
#  define DVMOVIE_HTTP_API
#endif
/** @def DVMOVIE_HTTP_API
 * Marks the exported declarations of libdvmovie_http (default visibility with
 * GCC and Clang). */

#ifdef __cplusplus
extern "C" {
#endif

/* MARK: - Options */

/**
 * The settings of one backend table.
 *
 * Always fill with dvmovie_http_options_init() first, then change fields: the
 * struct may gain fields at its end in later versions, and struct_size tells
 * the library which ones the caller knows (fields beyond it take their
 * defaults). A zero or negative number stands for the default wherever a
 * default is given. Texts are copied by dravik_io_http(); the caller's
 * strings need not outlive the call.
 *
 * Retries of answers with status 429 or 503: retry_max 0 (the default) turns
 * them off. The wait before a retry is the Retry-After of the answer (seconds
 * or an HTTP date) plus a small jitter, or without one an exponential
 * back-off from retry_base_ms with jitter. No wait exceeds retry_max_wait_ms:
 * an answer whose Retry-After asks for longer is handed over as it is,
 * without a retry.
 */
typedef struct dvmovie_http_options {
    /** sizeof(dvmovie_http_options), set by dvmovie_http_options_init(); 0
     *  (options never initialised) makes dravik_io_http() fail. */
    size_t struct_size;
    /** Connection set-up, TLS included, in milliseconds; default 10000. */
    int32_t connect_timeout_ms;
    /** One whole request attempt, in milliseconds; default 30000. */
    int32_t total_timeout_ms;
    /** PEM file of trusted CAs. NULL or "": libcurl's default file, the
     *  system's store. libcurl's default CA directory stays in use beside a
     *  file named here, unless ca_path names another. */
    const char *ca_file;
    /** Directory of hashed CA certificates. NULL or "": libcurl's default
     *  directory (on Debian the system's, /etc/ssl/certs). */
    const char *ca_path;
    /** The User-Agent header. NULL or "": "dvmovie/" and the version. A
     *  text holding a line break makes dravik_io_http() fail. */
    const char *user_agent;
    /** Cap on the decoded body, in bytes; 0: 67108864 (64 MiB). */
    uint64_t max_body_bytes;
    /** Retries per request of a 429 or 503 answer, at most 10; default 0,
     *  none. */
    int32_t retry_max;
    /** Start of the exponential back-off, in milliseconds; default 500, at
     *  most retry_max_wait_ms. */
    int32_t retry_base_ms;
    /** The longest wait before a retry, in milliseconds; default 30000, at
     *  most 300000. */
    int32_t retry_max_wait_ms;
} dvmovie_http_options;

/** Fills `*opts` with the defaults above and sets struct_size; NULL is
 *  ignored. */
DVMOVIE_HTTP_API void dvmovie_http_options_init(dvmovie_http_options *opts);

/* MARK: - The backend */

/**
 * A new backend table with its own context and connection, for
 * dvmovie_set_io().
 *
 * @param opts the options, read during the call; NULL: the defaults.
 * @return the table; release it with dravik_io_http_free(). The all-empty
 *   table (every member NULL) when memory runs out, libcurl cannot be set up,
 *   `opts->struct_size` is 0 (options never initialised) or the user agent
 *   holds a line break.
 */
DVMOVIE_HTTP_API dravik_io dravik_io_http(const dvmovie_http_options *opts);

/**
 * Releases the context of a table made by dravik_io_http() and empties
 * `*io`. NULL, the all-empty table, a table made elsewhere and a second call
 * on the same `*io` are harmless (nothing is done). When the table is the one
 * installed in the library, it is removed from there first (as by
 * dvmovie_set_io(NULL)), so the library is never left with a released
 * context. Other copies of the table must not be used afterwards, nor passed
 * here again.
 */
DVMOVIE_HTTP_API void dravik_io_http_free(dravik_io *io);

/* MARK: - The many-request backend */

/**
 * A new many-request table with its own context and connections, for
 * dvmovie_set_io_many(): each send call runs all its requests at once, on
 * libcurl's multi interface, and fills every answer before it returns.
 *
 *     dravik_io_many io = dravik_io_http_many(&opts);
 *     if (!io.send) { ... could not be set up ... }
 *     dvmovie_set_io_many(&io);
 *     ... fetch operations: a batch fetch's batches go out
 *         dvmovie_parallel() at a time ...
 *     dvmovie_set_io_many(NULL);   (or dvmovie_shutdown())
 *     dravik_io_http_many_free(&io);
 *
 * Each request is made exactly as dravik_io_http() makes it, with the same
 * options: time-outs (per attempt), the body cap, the CA settings, the user
 * agent, redirects and the retries of 429 and 503 answers; and each answer
 * holds what the plain table gives for the same request: its rc, status,
 * body and error text, and its own response headers (the final response's,
 * at most 32, names cut at 63 and values at 255 bytes) in
 * dv_answer::headers rather than in `g_dv`. What differs is the waiting:
 *
 * - The requests of one call are in flight together. Over HTTPS to a server
 *   that offers HTTP/2 they share one connection (multiplexed streams);
 *   otherwise each request in flight has a connection of its own. The
 *   connections stay alive from one call to the next, up to as many as the
 *   largest call had requests.
 * - A retry waits for its own Retry-After (or back-off) while the other
 *   requests' transfers go on.
 * - The extra header lines of a request (dv_request::header_lines) are sent
 *   as given; a line holding CR or LF fails that request as a transport
 *   failure ("header line holds a line break"), and so does a method other
 *   than "GET" and "POST".
 * - A request for which no transfer can be made fails on its own ("out of
 *   memory"), the others go on. When libcurl's multi handle itself fails,
 *   the requests still going fail with its message and send returns -1;
 *   otherwise send returns 0, whatever the requests' outcomes.
 *
 * Threads: a table serves one caller at a time and starts no thread of its
 * own; the transfers run inside send, on the caller's thread (libcurl may
 * look a host name up on a short-lived thread, as for the plain table).
 *
 * @param opts the options, read during the call; NULL: the defaults.
 * @return the table (struct_size set); release it with
 *   dravik_io_http_many_free(). The all-empty table (every member 0 or NULL)
 *   in the cases where dravik_io_http() gives its all-empty table.
 */
DVMOVIE_HTTP_API dravik_io_many dravik_io_http_many(const dvmovie_http_options *opts);

/**
 * Releases the context of a table made by dravik_io_http_many(), closes its
 * connections and empties `*io`. NULL, the all-empty table, a table made
 * elsewhere and a second call on the same `*io` are harmless (nothing is
 * done). The library does not tell which many-request table it has
 * installed, so take the table out of it first (dvmovie_set_io_many(NULL),
 * dvmovie_set_io() or dvmovie_shutdown()): a fetch through a released table
 * is undefined. Other copies of the table must not be used afterwards, nor
 * passed here again.
 */
DVMOVIE_HTTP_API void dravik_io_http_many_free(dravik_io_many *io);

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_HTTP_H */
