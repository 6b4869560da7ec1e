/*
 * dvmovie_http: a network backend for dvmovie on libcurl, shipped as the
 * companion library libdvmovie_http so that libdvmovie itself keeps a single
 * dependency.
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
 * What the table does
 * - GET and POST over HTTP or HTTPS; no other protocol is accepted.
 * - TLS: the server's certificate and host name are always verified, against
 *   the system's CA store or the CA file / directory given in the options.
 *   No option turns verification off.
 * - Redirects are followed at most 5 times, and never from https to http.
 * - Compressed answers (gzip, deflate, br, zstd, whatever libcurl offers) are
 *   accepted and handed over decoded.
 * - One connection is kept alive and reused across the calls of one table.
 * - A request returns 0 when the server answered, whatever the status (the
 *   status slot holds it), and -1 for a transport failure, with an error text
 *   saying what failed (libcurl's message, then its detail). A body larger
 *   than the cap ends the request as a transport failure, "response too large".
 * - Bodies and error texts are NUL-terminated heap blocks from malloc(): the
 *   table's free callback and the C library's free() both release them.
 *   The library measures bodies with a string length, so an answer whose body
 *   holds a NUL byte reaches it cut at that byte.
 * - During each call the headers of the final response (after redirects and
 *   retries) are written into g_dv.headers and g_dv.header_count: at most 32,
 *   in the order received, names cut at 63 and values at 255 bytes, read with
 *   dvmovie_last_response_header(). After a transport failure the count is 0.
 * - Optional retries of 429 and 503 answers, honouring Retry-After (see the
 *   options), for POST requests too (the library's POSTs only read). Off by
 *   default.
 * - The library writes no log and reads no environment variable (proxies from
 *   the environment are not used).
 *
 * Threads: a table serves one caller at a time, like libdvmovie itself.
 * Separate tables are independent of each other.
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

#ifdef __cplusplus
extern "C" {
#endif

/* MARK: - Options
 *
 * Always fill with dvmovie_http_options_init() first, then change fields: the
 * struct may gain fields at its end in later versions, and struct_size tells
 * the library which ones the caller knows (fields beyond it take their
 * defaults). A zero or negative number stands for the default wherever a
 * default is given. Texts are copied by dravik_io_http(); the caller's
 * strings need not outlive the call. */
typedef struct dvmovie_http_options {
    size_t struct_size;           /* sizeof(dvmovie_http_options); set by init */
    int32_t connect_timeout_ms;   /* connection set-up, TLS included; default 10000 */
    int32_t total_timeout_ms;     /* one whole request attempt; default 30000 */
    const char *ca_file;          /* PEM file of trusted CAs; NULL: the system's store */
    const char *ca_path;          /* directory of hashed CA certificates; NULL: none */
    const char *user_agent;       /* NULL or "": "dvmovie/<version>" */
    uint64_t max_body_bytes;      /* decoded body cap; default 67108864 (64 MiB) */
    /* Retries of answers with status 429 or 503. retry_max 0 (the default)
     * turns them off; larger values are capped at 10. The wait before a retry
     * is the Retry-After of the answer (seconds or an HTTP date) plus a small
     * jitter, or without one an exponential back-off from retry_base_ms with
     * jitter. No wait exceeds retry_max_wait_ms: an answer whose Retry-After
     * asks for longer is handed over as it is, without a retry. */
    int32_t retry_max;            /* default 0 */
    int32_t retry_base_ms;        /* default 500 */
    int32_t retry_max_wait_ms;    /* default 30000; at most 300000 */
} dvmovie_http_options;

/* Fills *opts with the defaults above; NULL is ignored. */
DVMOVIE_HTTP_API void dvmovie_http_options_init(dvmovie_http_options *opts);

/* MARK: - The backend */

/* A new backend table with its own context and connection. opts NULL: the
 * defaults. Returns the all-empty table (every member NULL) when memory runs
 * out, libcurl cannot be set up, or opts->struct_size is 0 (options never
 * initialised). Release it with dravik_io_http_free(). */
DVMOVIE_HTTP_API dravik_io dravik_io_http(const dvmovie_http_options *opts);

/* Releases the context of a table made by dravik_io_http() and empties *io.
 * NULL, the all-empty table, a table made elsewhere and a second call are
 * harmless (nothing is done). When the table is the one installed in the
 * library, it is removed from there first (as by dvmovie_set_io(NULL)), so
 * the library is never left with a released context; other copies of the
 * table must not be used afterwards. */
DVMOVIE_HTTP_API void dravik_io_http_free(dravik_io *io);

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_HTTP_H */
