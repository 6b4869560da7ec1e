/**
 * @file dvmovie.h
 * @brief dvmovie: client library for a movie-metadata web service, with a plain C ABI.
 *
 * The library does no networking itself. The application installs an IO
 * backend (a table of callbacks, dravik_io) with dvmovie_set_io(), then calls
 * the fetch operations. Their records stay in library-owned result lists that
 * are read through index-based accessors or exported as compact JSON.
 *
 * Contents. The application's API comes first, in the order an application
 * meets it; each section starts with a "MARK: -" banner.
 *
 * 1. Conventions: texts, NULL, ownership and lifetimes
 * 2. Result codes
 * 3. The backend table, its contract, and the built-in backends
 * 4. Configuration and status
 * 5. Fetch operations, with the section mask of the detail fetches
 * 6. Records: what the results hold
 * 7. Results and accessors
 * 8. JSON export
 * 9. Cache control
 * 10. Lifecycle: dvmovie_shutdown()
 * 11. The state object: g_dv, its fixed field order and offsets
 * 12. Library-internal exports, for backend writers, tests and bindings for
 *    other languages; applications need none of them
 */
#ifndef DVMOVIE_H
#define DVMOVIE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(DVMOVIE_BUILDING)
#    define DVMOVIE_API __declspec(dllexport)
#  else
#    define DVMOVIE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define DVMOVIE_API __attribute__((visibility("default")))
#else
#  define DVMOVIE_API
#endif
/** @def DVMOVIE_API
 * Marks every exported declaration: default visibility with GCC and Clang
 * (the library hides everything else), dllexport / dllimport on Windows. */

#if defined(__GNUC__) || defined(__clang__)
#  define DVMOVIE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define DVMOVIE_PRINTF(f, a)
#endif
/** @def DVMOVIE_PRINTF
 * Has GCC and Clang check a printf format: argument @p f is the format, the
 * values start at argument @p a. Empty for other compilers. */

#ifdef __cplusplus
extern "C" {
#endif

/** Major version of this header and its library. */
#define DVMOVIE_VERSION_MAJOR 0
/** Minor version. */
#define DVMOVIE_VERSION_MINOR 1
/** Patch version. */
#define DVMOVIE_VERSION_PATCH 0
/** The version as a text, "MAJOR.MINOR.PATCH". */
#define DVMOVIE_VERSION_STRING "0.1.0"

/* MARK: - Conventions */

/** @file
 * ## Conventions
 *
 * - **Failure is a value.** No function throws, aborts or logs. Fetch
 *   operations return a result code (DVMOVIE_OK and the others below) and
 *   leave a message for dvmovie_last_error(); every other function either
 *   cannot fail or says what it returns instead (NULL, 0).
 * - **One caller at a time.** The library takes no locks and starts no
 *   threads; a backend's callbacks run on the caller's thread, inside the call
 *   that makes the request.
 * - **Texts** are NUL-terminated byte strings, passed on as the service sent
 *   them. NULL means a null pointer: as an argument it is no text, and an
 *   accessor that returns NULL says the field is absent, which differs from
 *   "", an empty text. "Size" values are unsigned 64-bit counts; accessors
 *   return counts as int32_t, the low 32 bits.
 * - **Arguments are copied, never kept.** No function keeps pointing into
 *   what the caller passed: dvmovie_set_io() copies the table,
 *   dravik_io_fake() the directory, the fetches their texts. (A table's ctx
 *   and callbacks must stay usable while it is installed.)
 * - **Borrowed texts.** Texts returned by the accessors, dvmovie_last_error()
 *   and dvmovie_last_response_header() belong to the library: never free or
 *   change them. An accessor's text stays valid until the next record fetch
 *   (whatever its outcome) or dvmovie_shutdown(); dvmovie_is_movie() and every
 *   configuration, cache, accessor and export call in between leave it alone.
 *   Each other function says how long its text lives.
 * - **Borrowed texts may go straight back in.** Any borrowed text may be
 *   passed as an argument of any call, the next record fetch included, which
 *   empties the very lists the text lives in: every fetch copies its text
 *   arguments (each entry of an id array too) before it empties the lists,
 *   and every other call reads its arguments before it changes anything, so
 *   each works with what the texts said when it was called. So
 *   `dvmovie_get_detail(dvmovie_basic_imdb_id(0), NULL, 0)` fetches the detail
 *   of the first basic result, and an array filled with
 *   dvmovie_detail_related_id() may go straight to dvmovie_get_basics().
 *   Once such a fetch has returned, the texts passed in are gone with the old
 *   results; read the new ones through the accessors.
 * - **Texts the caller owns.** A JSON export's text (and a text from a `dv_`
 *   text function) is a heap block the caller releases with free().
 */

/* MARK: - Result codes */

/**
 * Result codes, returned by every fetch operation (and by the request
 * wrappers of the internal section), each with its message in
 * dvmovie_last_error(). The numbers are the contract and never change; 5 is
 * not used.
 */
enum {
    /** Success; the message is "". */
    DVMOVIE_OK = 0,
    /** The backend reported a transport failure: "transport: " and the
     *  backend's error text, or "unknown" when it gave none. */
    DVMOVIE_ETRANSPORT = 1,
    /** The server answered with a status outside 200..299 (0 included):
     *  "HTTP " and the status. */
    DVMOVIE_EHTTP = 2,
    /** The answer is not JSON, of the wrong shape, or not a known word:
     *  "yyjson parse failed", "unexpected JSON root type", "expected JSON
     *  array", "expected translations array", "unexpected IsMovie body" and
     *  the like. */
    DVMOVIE_EBADANSWER = 3,
    /** The request succeeded but carried no usable payload: "empty body" when
     *  the backend handed over no body, "" when a single-title answer holds no
     *  record. */
    DVMOVIE_EEMPTY = 4,
    /** A required argument is missing: "imdb_id required" or "ids required". */
    DVMOVIE_EARG = 6,
    /** No backend is installed, or it lacks the callback the request needs:
     *  "no IO backend set". */
    DVMOVIE_ENOBACKEND = 7,
    /** Memory ran out; the message stays "". */
    DVMOVIE_ENOMEM = 8
};

/* MARK: - The backend table */

/**
 * An IO backend: a context and three callbacks through which the library
 * makes every request. Install one with dvmovie_set_io(). Make one with
 * dravik_io_fake() or dravik_io_stub() below, with dravik_io_http() of
 * dvmovie_http.h on Linux, or fill one yourself by this contract:
 *
 * - Before each call the library stores NULL in the body and error slots and
 *   0 in the status slot, so a callback may leave any of them untouched. The
 *   URL and the request body live only during the call: copy what you keep.
 * - Return 0 when the server answered, whatever the status (the status slot
 *   holds it), and non-zero for a transport failure (the error slot may hold a
 *   text saying why).
 * - A body or error text handed back is a NUL-terminated heap block that both
 *   `free(ctx, p)` and the C library's free() can release, and it belongs to
 *   the library from then on. A body is read up to its first NUL byte and
 *   released through the table's free, or with free() when the request failed
 *   or the table has none. Error texts go back only through the table's free:
 *   without one, the library leaves them unreleased.
 * - During the call, and only then, a callback may write the response headers
 *   into `g_dv.headers` and `g_dv.header_count` (at most 32, names up to 63
 *   bytes, values up to 255), which the library has just emptied; dv_state
 *   gives their layout.
 *
 * A NULL callback is allowed: requests that need it fail with
 * DVMOVIE_ENOBACKEND.
 */
typedef struct dravik_io {
    /** Passed as the first argument of every callback; never looked into by
     *  the library. */
    void *ctx;
    /** Performs a GET of url; fills the body, status and error slots. */
    int32_t (*get)(void *ctx, const char *url, char **body_out, int64_t *status_out,
                   char **error_out);
    /** Performs a POST of body (a comma-separated id list) to url with the
     *  given content type, always "text/plain"; slots as for get. */
    int32_t (*post)(void *ctx, const char *url, const char *body, const char *content_type,
                    char **body_out, int64_t *status_out, char **error_out);
    /** Releases a body or error text the backend handed over. NULL: bodies
     *  are released with free(), error texts not at all. */
    void (*free)(void *ctx, void *p);
} dravik_io;

/* MARK: - The many-request table */

/** One response header: 320 bytes, name at offset 0 and value at offset 64.
 *  A slot of the state object's header table, which a plain table's backend
 *  writes during a request, and of a dv_answer. */
typedef struct dv_header {
    char name[64];    /**< Header name, NUL-terminated: at most 63 bytes. */
    char value[256];  /**< Header value, NUL-terminated: at most 255 bytes. */
} dv_header;

/**
 * One request of a dravik_io_many send call. Everything it points to is the
 * library's and lives only during the call: copy what you keep.
 */
typedef struct dv_request {
    /** "GET" or "POST". */
    const char *method;
    /** The whole URL, base URL included. */
    const char *url;
    /** A POST's body of body_len bytes, followed by a NUL; NULL for a GET. */
    const char *body;
    /** The body's length in bytes; 0 for a GET. */
    uint64_t body_len;
    /** A POST's content type, "text/plain"; NULL for a GET. */
    const char *content_type;
    /** Extra request header lines, each "Name: value" without a line break;
     *  NULL when header_line_count is 0. The library's own fetches send none;
     *  a layer over another table may add some. */
    const char *const *header_lines;
    /** The number of header_lines. */
    uint64_t header_line_count;
} dv_request;

/**
 * What a dravik_io_many send call hands back for one request. The library
 * fills every answer with rc DV_ANSWER_UNSET, status 0, NULL body and error
 * and no headers before the call; the backend fills each.
 */
typedef struct dv_answer {
    /** 0 when the server answered, whatever the status; non-zero for a
     *  transport failure; DV_ANSWER_UNSET when the backend gave no answer,
     *  which the library takes as a transport failure. */
    int32_t rc;
    /** The HTTP status, when the server answered. */
    int64_t status;
    /** The body: body_len bytes followed by a NUL, in a heap block that both
     *  the table's free and the C library's free() can release; it belongs to
     *  the library from then on. Read up to its first NUL byte. NULL for
     *  none. */
    char *body;
    /** The body's length in bytes, its NUL aside. */
    uint64_t body_len;
    /** The response headers, as the plain table's backend writes them into
     *  g_dv.headers: at most 32, names up to 63 bytes, values up to 255, each
     *  NUL-terminated within its slot. */
    dv_header headers[32];
    /** The number of headers; more than 32 counts as 32. */
    uint64_t header_count;
    /** For a transport failure, a NUL-terminated heap text saying why, the
     *  library's from then on like a body; NULL for none. */
    char *error;
} dv_answer;

/** dv_answer.rc before the backend filled the answer. */
#define DV_ANSWER_UNSET (-32768)

/**
 * A backend that can send several requests at once. Install one with
 * dvmovie_set_io_many(). The contract is the plain table's (above), with
 * these differences:
 *
 * - The library calls send from one thread, one call at a time, with at most
 *   dvmovie_parallel() requests; the backend may run the requests of one call
 *   concurrently, and hands back every answer, in the request's own slot,
 *   before it returns. It returns 0, or non-zero when the call as a whole
 *   failed: the answers it did fill are read as usual, the others count as
 *   transport failures.
 * - Response headers go into each answer, not into `g_dv`.
 * - Bodies and error texts go back through the table's free, or free() when
 *   the table has none.
 *
 * The table is versioned by its size: struct_size is sizeof(dravik_io_many) as
 * the caller's header has it, and fields are only ever added at the end; a
 * field the caller's version lacks reads as NULL.
 */
typedef struct dravik_io_many {
    /** sizeof(dravik_io_many) as the caller knows it. */
    uint64_t struct_size;
    /** Passed as the first argument of every callback. */
    void *ctx;
    /** Sends the count requests and fills the count answers. */
    int32_t (*send)(void *ctx, const dv_request *requests, dv_answer *answers, uint64_t count);
    /** Releases a body or error text the backend handed over; NULL: free(). */
    void (*free)(void *ctx, void *p);
} dravik_io_many;

/** @name Built-in backends
 * Each returns a table by value, ready for dvmovie_set_io(). None of them
 * needs releasing. */
/** @{ */

/**
 * A backend that answers from canned JSON files, so the library runs
 * offline. The title-kind query answers from a built-in rule; a request whose
 * file is missing fails as a transport failure. File names are built only
 * from the letters and digits of a request, so no request names a file
 * outside the directory; a file that turns out to lie outside it once opened
 * (a link leading out) is refused as missing (404), and anything but a
 * regular file (a FIFO, a device, a directory) is refused at once, without
 * waiting for it (500).
 *
 * @param dir the directory; NULL stands for "canned", relative to the working
 *   directory. Copied, cut at 511 bytes. All canned tables share one
 *   process-wide directory: a new call redirects the tables made before it.
 * @return the canned table.
 */
DVMOVIE_API dravik_io dravik_io_fake(const char *dir);
/**
 * A backend whose every request fails with the transport error "stub IO: not
 * implemented (plug in platform backend)": fetches then give
 * DVMOVIE_ETRANSPORT with status 0, though single-title fetches still answer
 * from the cache.
 */
DVMOVIE_API dravik_io dravik_io_stub(void);
/**
 * Reserved for a network backend: the all-empty table (every member NULL).
 * With it installed, requests fail with DVMOVIE_ENOBACKEND, though
 * single-title fetches still answer from the cache. On Linux the network
 * backend is dravik_io_http() of dvmovie_http.h.
 */
DVMOVIE_API dravik_io dravik_io_curl(void);
/** @} */

/* MARK: - Configuration and status */

/** @name Configuration and status
 * None of these fails or allocates. dvmovie_set_io() and dvmovie_set_host()
 * first fill in the defaults still unset (base URL, batch ceiling 24, cache
 * lifetimes 86400 s and 21600 s), as every fetch does. */
/** @{ */

/**
 * Installs a copy of `*io` as the backend; the caller's table is not kept, and
 * the table it replaces is not released. A table whose callbacks are NULL is
 * installed all the same (requests that need a missing callback then fail
 * with DVMOVIE_ENOBACKEND).
 *
 * @param io the table, or NULL to remove the backend, after which every fetch
 *   fails with DVMOVIE_ENOBACKEND.
 */
DVMOVIE_API void dvmovie_set_io(const dravik_io *io);
/**
 * Installs a copy of `*io` (the fields its struct_size covers) as the
 * backend, in place of the plain table dvmovie_set_io() installed, which is
 * removed: the last of the two setters called decides. The caller's table is
 * not kept, and the table it replaces is not released. A table whose send is
 * NULL, or whose struct_size does not reach send, is installed all the same
 * (requests then fail with DVMOVIE_ENOBACKEND).
 *
 * @param io the table, or NULL to remove the backend, after which every fetch
 *   fails with DVMOVIE_ENOBACKEND.
 */
DVMOVIE_API void dvmovie_set_io_many(const dravik_io_many *io);
/**
 * Sets the most requests a fetch hands a dravik_io_many backend in one send
 * call, and so the most it has in flight: the batches of dvmovie_get_basics()
 * and dvmovie_get_details() go out that many at a time. A plain table always
 * gets one request at a time.
 *
 * @param n the number of requests; 0 stands for the default, 16; 1 sends the
 *   batches one by one.
 */
DVMOVIE_API void dvmovie_set_parallel(uint64_t n);
/** The most requests in flight: 16 until it is set. */
DVMOVIE_API uint64_t dvmovie_parallel(void);
/**
 * Sets the base URL written in front of every request path. A text that
 * begins with exactly "http://" or "https://" (letter case counts) is taken as
 * it is; any other text gets "https://" in front. Stored cut at 255 bytes; no
 * slash is added or removed, so give it without a trailing one.
 *
 * @param host the base URL; NULL or "" restores the build's default.
 */
DVMOVIE_API void dvmovie_set_host(const char *host);
/**
 * Sets the most ids sent in one batch request of dvmovie_get_basics() and
 * dvmovie_get_details().
 *
 * @param ceiling the number of ids; 0 stands for the default, 24.
 */
DVMOVIE_API void dvmovie_set_batch_ceiling(uint64_t ceiling);
/** The batch ceiling in force: 24 until it is set. */
DVMOVIE_API uint64_t dvmovie_batch_ceiling(void);
/**
 * The message of the most recent fetch: "" after a success and before any
 * fetch; never NULL. Borrowed: valid until the next fetch (dvmovie_is_movie()
 * included) or dvmovie_shutdown().
 */
DVMOVIE_API const char *dvmovie_last_error(void);
/**
 * The HTTP status the backend reported for the last request of the most
 * recent fetch, also after a transport failure (as the backend left it, often
 * 0); 0 when that fetch reached no backend (refused, answered from the cache,
 * no callback).
 */
DVMOVIE_API int64_t dvmovie_last_http_code(void);
/**
 * The value of the first response header of the last request whose name
 * equals @p name, ignoring ASCII case. A fetch answered from the cache makes
 * no request and leaves the previous request's headers in place.
 *
 * @param name the header name, such as "Retry-After".
 * @return the value, borrowed: valid until the next request or
 *   dvmovie_shutdown(). NULL when @p name is NULL, when the backend reported no
 *   headers, or when none matches.
 */
DVMOVIE_API const char *dvmovie_last_response_header(const char *name);
/** @} */

/* MARK: - Fetch operations */

/* The section mask of the detail fetches: which optional lists of a detail
 * record they read. */
/** Section bit: the cast and the related titles of a detail record. */
#define DV_DETAIL_CAST 1u
/** Section bit: the pictures of a detail record. */
#define DV_DETAIL_PICTURES 2u
/** Section bit: the watch providers of a detail record. */
#define DV_DETAIL_PROVIDERS 4u
/** Section bit: the videos of a detail record. */
#define DV_DETAIL_VIDEOS 8u
/** Every section. A fetch's sections argument of 0 means the same; bits
 *  other than the four above are ignored. */
#define DV_DETAIL_ALL 0xffffu

/** @name Fetch operations
 * Each returns a result code and leaves its message in dvmovie_last_error();
 * dvmovie_last_http_code() and dvmovie_last_response_header() describe its
 * request. Every fetch but dvmovie_is_movie() first empties all three result
 * lists, whatever it later finds, so the lists always hold the most recent
 * fetch's records.
 *
 * Failures common to all of them: a NULL or empty imdb_id gives
 * DVMOVIE_EARG ("imdb_id required"), NULL ids or a count of 0
 * DVMOVIE_EARG ("ids required"); no backend DVMOVIE_ENOBACKEND; running
 * out of memory DVMOVIE_ENOMEM; the request and its answer
 * DVMOVIE_ETRANSPORT, DVMOVIE_EHTTP, DVMOVIE_EEMPTY ("empty body") or
 * DVMOVIE_EBADANSWER. */
/** @{ */

/**
 * Asks the service whether a title is a movie. Leaves the result lists and
 * the cache alone, and never answers from the cache.
 *
 * @param imdb_id the title's IMDb id, such as "tt0111161".
 * @param is_movie receives 1 for a movie and 0 otherwise, also on every
 *   failure; may be NULL.
 * @return DVMOVIE_OK; DVMOVIE_EBADANSWER ("unexpected IsMovie body") when
 *   the answer, after leading white space, begins with neither true nor
 *   false; or a common failure.
 */
DVMOVIE_API int32_t dvmovie_is_movie(const char *imdb_id, int32_t *is_movie);
/**
 * Fetches one title's basic record, as the only entry of the basic list. A
 * fresh cached copy for @p imdb_id answers without a request, whatever the
 * language; otherwise the first record of the answer is exposed and cached
 * under its own imdb_id.
 *
 * @param imdb_id the title's IMDb id.
 * @param language the answer's language, such as "de-DE"; NULL or "" sends
 *   "en-US".
 * @return DVMOVIE_OK with one record; DVMOVIE_EEMPTY when the answer holds
 *   no record; or a common failure, with all three lists empty.
 */
DVMOVIE_API int32_t dvmovie_get_basic(const char *imdb_id, const char *language);
/**
 * As dvmovie_get_basic(), for one title's detail record in the detail list.
 * A cached copy holds the sections of the fetch that stored it, so it may
 * answer with fewer than @p sections asks for.
 *
 * @param imdb_id the title's IMDb id.
 * @param language as for dvmovie_get_basic().
 * @param sections the DV_DETAIL_* bits of the lists to read; 0 reads them all.
 * @return as for dvmovie_get_basic().
 */
DVMOVIE_API int32_t dvmovie_get_detail(const char *imdb_id, const char *language,
                                       uint32_t sections);
/**
 * Fetches many titles' basic records in batches of at most
 * dvmovie_batch_ceiling() ids, one request each. Every record of every
 * answer is appended to the basic list, in the answer's order, batch after
 * batch, and cached under its own id; the cache is never read. A batch whose
 * answer holds no record adds nothing.
 *
 * Through a dravik_io_many backend the batches go out dvmovie_parallel() at
 * a time, and their answers are read in batch order: what the application
 * sees (the lists, the cache, the code, the message, the status and headers)
 * is what one batch after another gives, the first failing batch ending the
 * call. What a server sees differs: requests for batches after a failing one
 * may have gone out already, in the same send call; their answers are
 * released unread.
 *
 * @param ids the IMDb ids; a NULL entry is left out of the request but takes
 *   its place in a batch.
 * @param count the number of entries in @p ids.
 * @return DVMOVIE_OK; or the code of the first failing batch, which ends the
 *   call; the records appended before it stay in the list.
 */
DVMOVIE_API int32_t dvmovie_get_basics(const char *const *ids, uint64_t count);
/**
 * As dvmovie_get_basics(), for detail records in the detail list.
 *
 * @param ids as for dvmovie_get_basics().
 * @param count as for dvmovie_get_basics().
 * @param reserved accepted and never read; pass NULL.
 * @param sections as for dvmovie_get_detail().
 * @return as for dvmovie_get_basics().
 */
DVMOVIE_API int32_t dvmovie_get_details(const char *const *ids, uint64_t count,
                                        const void *reserved, uint32_t sections);
/**
 * Fetches the translation sets of all ids in one request, whatever the batch
 * ceiling, into the translation list in the answer's order. Not cached.
 *
 * @param ids as for dvmovie_get_basics().
 * @param count as for dvmovie_get_basics().
 * @param part1 the request's part1 value; NULL stands for "zh", "" is sent
 *   empty.
 * @param part2 the request's part2 value; NULL stands for "CN", "" is sent
 *   empty.
 * @return DVMOVIE_OK, also with an empty list when the answer holds no set;
 *   or a common failure.
 */
DVMOVIE_API int32_t dvmovie_get_translations(const char *const *ids, uint64_t count,
                                             const char *part1, const char *part2);
/** @} */

/* MARK: - Records */

/** @file
 * ## Records
 *
 * The result lists and the cache hold plain records, read leniently from the
 * service's answers. A record owns every text and list it points to. Absent
 * texts and lists are NULL (an empty text "" is a value of its own); absent
 * integers read -1 where a field says so and 0 otherwise; an absent
 * imdb_rating is a quiet NaN. A list comes with its count of entries. The
 * accessors return these fields one by one, with the same absent values.
 */

/** One rating of a basic record. */
typedef struct dv_rating {
    char *source; /**< The rating source's name. */
    double value; /**< The rating. */
} dv_rating;

/** One title in short form, as dvmovie_get_basic() and dvmovie_get_basics() read it. */
typedef struct dv_basic {
    char *imdb_id;             /**< The title's IMDb id: the cache key. */
    char *title;               /**< Display title. */
    char *tagline;             /**< Tag line. */
    char *plot;                /**< Plot summary. */
    char *poster_url;          /**< Poster address; "" when the service says it has none. */
    char *picture_url;         /**< Picture address; "" when the service says it has none. */
    int32_t id;                /**< The service's numeric id; 0 when absent. */
    int32_t year;              /**< Year; -1 when absent. */
    int32_t duration;          /**< The service's duration value; -1 when absent. */
    int32_t is_tv;             /**< 1 a TV show, 0 not, -1 absent. */
    char **directors;          /**< Director names, one per entry. */
    uint64_t directors_count;  /**< Entries in directors. */
    char **genres;             /**< Genre names, one per entry. */
    uint64_t genres_count;     /**< Entries in genres. */
    dv_rating *ratings;        /**< Ratings by source. */
    uint64_t ratings_count;    /**< Entries in ratings. */
} dv_basic;

/** One cast member of a detail record. */
typedef struct dv_cast {
    char *name;      /**< The person's name. */
    char *id;        /**< The service's id or name of the person. */
    char *poster;    /**< Picture address. */
    char *role;      /**< Character or role played. */
    char *birthday;  /**< Birth date, as the service writes it. */
} dv_cast;

/** One picture of a detail record. */
typedef struct dv_picture {
    char *lang;  /**< Language code of the picture. */
    char *url;   /**< Address. */
    int32_t w;   /**< Width in pixels; 0 when absent. */
    int32_t h;   /**< Height in pixels; 0 when absent. */
} dv_picture;

/** One watch provider of a detail record. */
typedef struct dv_provider {
    char *country;             /**< Country code. */
    char *provider_id;         /**< The service's provider id. */
    char *name;                /**< Provider name. */
    char *logo;                /**< Logo address. */
    char *type;                /**< The service's watch type. */
    int32_t display_priority;  /**< The service's display priority; 0 when absent. */
} dv_provider;

/** One video of a detail record. */
typedef struct dv_video {
    char *id;      /**< The service's video id. */
    char *key;     /**< The video's key on its site. */
    char *name;    /**< Name. */
    char *site;    /**< Hosting site. */
    char *type;    /**< Kind of video. */
    char *lang;    /**< Language, ISO 639-1. */
    char *region;  /**< Country, ISO 3166-1. */
    int32_t size;  /**< The service's size value; 0 when absent. */
} dv_video;

/** One title in long form, as dvmovie_get_detail() and dvmovie_get_details()
 *  read it. Its lists are read only for the sections asked for; the others
 *  stay NULL. */
typedef struct dv_detail {
    char *imdb_id;           /**< The title's IMDb id: the cache key. */
    char *title;             /**< Display title. */
    char *original_title;    /**< Title in the original language. */
    char *tagline;           /**< Tag line. */
    char *plot;              /**< Plot summary. */
    char *poster_url;        /**< Poster address; "" when the service says it has none. */
    char *picture_url;       /**< Picture address; "" when the service says it has none. */
    char *title_type;        /**< The service's title kind. */
    char *genres;            /**< Genres as one text, such as "A, B". */
    char *directors;         /**< Directors as one text, such as "A, B". */
    char *trailer_url;       /**< Trailer address. */
    char *extension1;        /**< The service's extension text. */
    char *logo_base64;       /**< Logo as Base64 text, as the service sends it. */
    int32_t id;              /**< The service's numeric id; 0 when absent. */
    int32_t start_year;      /**< First year; -1 when absent. */
    int32_t end_year;        /**< Last year (series); -1 when absent. */
    int32_t runtime;         /**< Running time in minutes; -1 when absent. */
    int32_t is_tv;           /**< 1 a TV show, 0 not, -1 absent. */
    double imdb_rating;      /**< IMDb rating; NaN when absent. */
    dv_cast *cast;           /**< Cast members (DV_DETAIL_CAST). */
    uint64_t cast_count;     /**< Entries in cast. */
    dv_picture *pictures;    /**< Pictures (DV_DETAIL_PICTURES). */
    uint64_t picture_count;  /**< Entries in pictures. */
    dv_provider *providers;  /**< Watch providers (DV_DETAIL_PROVIDERS). */
    uint64_t provider_count; /**< Entries in providers. */
    dv_video *videos;        /**< Videos (DV_DETAIL_VIDEOS). */
    uint64_t video_count;    /**< Entries in videos. */
    char **related;          /**< IMDb ids of related titles (DV_DETAIL_CAST). */
    uint64_t related_count;  /**< Entries in related. */
} dv_detail;

/** One translation of a title. */
typedef struct dv_trans_item {
    char *title;      /**< Translated title. */
    char *tagline;    /**< Translated tag line. */
    char *plot;       /**< Translated plot. */
    char *directors;  /**< Directors as one text. */
    char *actors;     /**< Actors as one text. */
    char *lang;       /**< Language, ISO 639-1. */
    char *region;     /**< Country, ISO 3166-1. */
} dv_trans_item;

/** The translations of one title, as dvmovie_get_translations() reads them. */
typedef struct dv_trans {
    char *imdb_id;         /**< The title's IMDb id. */
    dv_trans_item *items;  /**< Its translations. */
    uint64_t items_count;  /**< Entries in items. */
} dv_trans;

/* MARK: - Results and accessors */

/** @file
 * ## Results and accessors
 *
 * The result lists hold the records of the most recent record fetch, the
 * library's own (the records read from the answer, or copies of cached
 * ones): basic records, detail records and translation sets, in the order
 * they arrived. A fetch that fails after appending keeps what it appended.
 *
 * In the accessors, i is a record index and j an entry index within one of
 * the record's lists. Accessors never fail and allocate nothing: a negative
 * or too large index gives NULL for a text, 0 for a count, and for a number
 * the value noted on its line, which is also what an absent field holds.
 * Their texts are borrowed: do not free or change them; they stay valid until
 * the next record fetch or dvmovie_shutdown(), and may be passed straight
 * into that fetch (see Conventions). Counts are the low 32 bits of the stored
 * size.
 */

/** @name Basic records
 * Record i of the basic list (dv_basic), filled by dvmovie_get_basic() and
 * dvmovie_get_basics(). Index out of range: NULL, 0, or the value noted. */
/** @{ */
DVMOVIE_API int32_t dvmovie_basic_count(void);                /**< Records in the basic list. */
DVMOVIE_API const char *dvmovie_basic_imdb_id(int32_t i);     /**< dv_basic::imdb_id. */
DVMOVIE_API const char *dvmovie_basic_title(int32_t i);       /**< dv_basic::title. */
DVMOVIE_API const char *dvmovie_basic_tagline(int32_t i);     /**< dv_basic::tagline. */
DVMOVIE_API const char *dvmovie_basic_plot(int32_t i);        /**< dv_basic::plot. */
DVMOVIE_API const char *dvmovie_basic_poster_url(int32_t i);  /**< dv_basic::poster_url. */
DVMOVIE_API const char *dvmovie_basic_picture_url(int32_t i); /**< dv_basic::picture_url. */
DVMOVIE_API int32_t dvmovie_basic_id(int32_t i);              /**< dv_basic::id; else 0. */
DVMOVIE_API int32_t dvmovie_basic_year(int32_t i);            /**< dv_basic::year; else -1. */
DVMOVIE_API int32_t dvmovie_basic_duration(int32_t i);        /**< dv_basic::duration; else -1. */
DVMOVIE_API int32_t dvmovie_basic_is_tv(int32_t i);           /**< dv_basic::is_tv; else -1. */
DVMOVIE_API int32_t dvmovie_basic_directors_count(int32_t i); /**< Entries in directors. */
DVMOVIE_API const char *dvmovie_basic_director(int32_t i, int32_t j); /**< Director j. */
DVMOVIE_API int32_t dvmovie_basic_genres_count(int32_t i);            /**< Entries in genres. */
DVMOVIE_API const char *dvmovie_basic_genre(int32_t i, int32_t j);    /**< Genre j. */
DVMOVIE_API int32_t dvmovie_basic_ratings_count(int32_t i);           /**< Entries in ratings. */
/** Rating j's source. */
DVMOVIE_API const char *dvmovie_basic_rating_source(int32_t i, int32_t j);
/** Rating j's value; else NaN. */
DVMOVIE_API double dvmovie_basic_rating_value(int32_t i, int32_t j);
/** @} */

/** @name Detail records
 * Record i of the detail list (dv_detail), filled by dvmovie_get_detail()
 * and dvmovie_get_details(). Entry j of a list that was not asked for is out
 * of range. Index out of range: NULL, 0, or the value noted. */
/** @{ */
DVMOVIE_API int32_t dvmovie_detail_count(void);            /**< Records in the detail list. */
DVMOVIE_API const char *dvmovie_detail_imdb_id(int32_t i); /**< dv_detail::imdb_id. */
DVMOVIE_API const char *dvmovie_detail_title(int32_t i);   /**< dv_detail::title. */
DVMOVIE_API const char *dvmovie_detail_original_title(int32_t i); /**< dv_detail::original_title. */
DVMOVIE_API const char *dvmovie_detail_tagline(int32_t i);        /**< dv_detail::tagline. */
DVMOVIE_API const char *dvmovie_detail_plot(int32_t i);           /**< dv_detail::plot. */
DVMOVIE_API const char *dvmovie_detail_poster_url(int32_t i);     /**< dv_detail::poster_url. */
DVMOVIE_API const char *dvmovie_detail_picture_url(int32_t i);    /**< dv_detail::picture_url. */
DVMOVIE_API const char *dvmovie_detail_title_type(int32_t i);     /**< dv_detail::title_type. */
DVMOVIE_API const char *dvmovie_detail_genres(int32_t i);         /**< dv_detail::genres. */
DVMOVIE_API const char *dvmovie_detail_directors(int32_t i);      /**< dv_detail::directors. */
DVMOVIE_API const char *dvmovie_detail_trailer_url(int32_t i);    /**< dv_detail::trailer_url. */
DVMOVIE_API const char *dvmovie_detail_extension1(int32_t i);     /**< dv_detail::extension1. */
DVMOVIE_API int32_t dvmovie_detail_id(int32_t i);                 /**< dv_detail::id; else 0. */
DVMOVIE_API int32_t dvmovie_detail_start_year(int32_t i); /**< dv_detail::start_year; else -1. */
DVMOVIE_API int32_t dvmovie_detail_end_year(int32_t i);   /**< dv_detail::end_year; else -1. */
DVMOVIE_API int32_t dvmovie_detail_runtime(int32_t i);    /**< dv_detail::runtime; else -1. */
DVMOVIE_API int32_t dvmovie_detail_is_tv(int32_t i);      /**< dv_detail::is_tv; else -1. */
DVMOVIE_API double dvmovie_detail_imdb_rating(int32_t i); /**< dv_detail::imdb_rating; else NaN. */
DVMOVIE_API int32_t dvmovie_detail_cast_count(int32_t i); /**< Entries in cast. */
DVMOVIE_API const char *dvmovie_detail_cast_name(int32_t i, int32_t j);   /**< Cast j's name. */
DVMOVIE_API const char *dvmovie_detail_cast_id(int32_t i, int32_t j);     /**< Cast j's id. */
DVMOVIE_API const char *dvmovie_detail_cast_poster(int32_t i, int32_t j); /**< Cast j's poster. */
DVMOVIE_API const char *dvmovie_detail_cast_role(int32_t i, int32_t j);   /**< Cast j's role. */
/** Cast j's birthday. */
DVMOVIE_API const char *dvmovie_detail_cast_birthday(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_picture_count(int32_t i); /**< Entries in pictures. */
/** Picture j's url. */
DVMOVIE_API const char *dvmovie_detail_picture_item_url(int32_t i, int32_t j);
/** Picture j's lang. */
DVMOVIE_API const char *dvmovie_detail_picture_item_lang(int32_t i, int32_t j);
/** Picture j's w; else 0. */
DVMOVIE_API int32_t dvmovie_detail_picture_item_w(int32_t i, int32_t j);
/** Picture j's h; else 0. */
DVMOVIE_API int32_t dvmovie_detail_picture_item_h(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_provider_count(int32_t i); /**< Entries in providers. */
/** Provider j's name. */
DVMOVIE_API const char *dvmovie_detail_provider_name(int32_t i, int32_t j);
/** Provider j's country. */
DVMOVIE_API const char *dvmovie_detail_provider_country(int32_t i, int32_t j);
/** Provider j's type. */
DVMOVIE_API const char *dvmovie_detail_provider_type(int32_t i, int32_t j);
/** Provider j's logo. */
DVMOVIE_API const char *dvmovie_detail_provider_logo(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_video_count(int32_t i);               /**< Entries in videos. */
DVMOVIE_API const char *dvmovie_detail_video_name(int32_t i, int32_t j); /**< Video j's name. */
DVMOVIE_API const char *dvmovie_detail_video_key(int32_t i, int32_t j);  /**< Video j's key. */
DVMOVIE_API const char *dvmovie_detail_video_site(int32_t i, int32_t j); /**< Video j's site. */
DVMOVIE_API const char *dvmovie_detail_video_type(int32_t i, int32_t j); /**< Video j's type. */
DVMOVIE_API int32_t dvmovie_detail_related_count(int32_t i);             /**< Entries in related. */
DVMOVIE_API const char *dvmovie_detail_related_id(int32_t i, int32_t j); /**< Related id j. */
/** @} */

/** @name Translation sets
 * Set i of the translation list (dv_trans), filled by
 * dvmovie_get_translations(); j is an entry of its items. Index out of range:
 * NULL or 0. */
/** @{ */
DVMOVIE_API int32_t dvmovie_trans_count(void);            /**< Sets in the translation list. */
DVMOVIE_API const char *dvmovie_trans_imdb_id(int32_t i); /**< dv_trans::imdb_id. */
DVMOVIE_API int32_t dvmovie_trans_items_count(int32_t i); /**< Entries in items. */
DVMOVIE_API const char *dvmovie_trans_item_title(int32_t i, int32_t j);   /**< Item j's title. */
DVMOVIE_API const char *dvmovie_trans_item_plot(int32_t i, int32_t j);    /**< Item j's plot. */
DVMOVIE_API const char *dvmovie_trans_item_tagline(int32_t i, int32_t j); /**< Item j's tagline. */
DVMOVIE_API const char *dvmovie_trans_item_lang(int32_t i, int32_t j);    /**< Item j's lang. */
DVMOVIE_API const char *dvmovie_trans_item_region(int32_t i, int32_t j);  /**< Item j's region. */
/** @} */

/* MARK: - JSON export */

/** @name JSON export
 * One record of the basic or detail list as compact JSON with the service's
 * member names ("imDbId", "tagLine", "isTVShow", ...). Texts are JSON strings
 * (quote, backslash and control bytes escaped, other bytes as they are), or
 * null when absent. The text returned is the caller's, released with free(),
 * and outlives the lists. NULL when i is out of range or memory runs out,
 * never a partial text. */
/** @{ */

/**
 * Record i of the basic list: its texts, id, year and duration as integers
 * (an absent year stays -1), isTVShow as true, false or null, directors and
 * genres as arrays, and ratings as an object of source and value, the values
 * as printf's \%g writes them.
 */
DVMOVIE_API char *dvmovie_basic_to_json(int32_t i);
/**
 * Record i of the detail list: its texts imdb_id through directors; id,
 * startYear, endYear and runtimeMinutes as integers; imDbRating as printf's
 * \%g writes it (null when absent); and the sizes of its lists (nCasts,
 * nPictures, nProviders, nVideos, nRelated), not their entries. trailer_url,
 * extension1, logo_base64 and is_tv are not exported.
 */
DVMOVIE_API char *dvmovie_detail_to_json(int32_t i);
/** @} */

/* MARK: - Cache control */

/** @name Cache control
 * Single-title fetches answer from a cache of deep copies keyed by the
 * record's own imdb_id, compared byte for byte (an id in other letter case
 * never hits); batch fetches store every record but never read the cache.
 * Basic and detail copies of a title share one entry and expire separately; a
 * copy exactly as old as its lifetime is still fresh. Neither the language nor
 * the sections are part of the key. The cache lives in memory only, without
 * a size bound unless dvmovie_cache_set_limit() sets one. Nothing here fails,
 * reports an error or touches the result lists. */
/** @{ */

/**
 * Bounds the cache in entries and in bytes; 0 leaves that measure unbounded,
 * and (0, 0), the state at load, leaves the cache as large as it grows. The
 * bytes are those the cache asks of the allocator for an entry: its key and
 * its copies, each with every text and list it holds (the allocator's own
 * overhead, the entry array and the limit's own bookkeeping, 48 bytes an
 * entry on 64-bit targets, are not counted).
 *
 * While a limit is in force the cache keeps the order in which its entries
 * were used: a store (by a fetch or dv_cache_put_basic() and
 * dv_cache_put_detail()) and a hit (a single-title fetch answered from the
 * cache, or dv_cache_get_basic() and dv_cache_get_detail() handing out a
 * copy) make an entry the most recent; dvmovie_cache_has() and
 * dv_cache_find() do not. Whenever the cache holds more than the limit
 * allows, the least recently used entries are removed until it does not,
 * each as dvmovie_cache_invalidate() removes it (the last entry moves into
 * its place), so a store may move and remove other entries. An entry larger
 * than the byte limit on its own is removed as soon as it is stored, alone.
 * Entries stored while no limit was in force count as used in the order of
 * the entry array, the first as the least recent.
 *
 * A limit below what the cache holds removes entries at once, those larger
 * than the byte limit first. Under a limit, a store for which memory runs out
 * for this bookkeeping keeps nothing new: it removes the entry's old copy of
 * that kind and makes no new entry. The limit stays through
 * dvmovie_cache_clear() and dvmovie_shutdown().
 *
 * @param max_entries the most entries; 0: no bound on their number.
 * @param max_bytes the most bytes of all entries together; 0: no bound on
 *   their size.
 */
DVMOVIE_API void dvmovie_cache_set_limit(uint64_t max_entries, uint64_t max_bytes);

/**
 * Sets the lifetimes of cached copies, applied to those already stored too.
 * The values are stored as given; 0 or negative means no expiry for that
 * kind. The pair (0, 0) lasts only until the next dvmovie_set_io(),
 * dvmovie_set_host() or fetch, which restores the defaults (86400, 21600).
 *
 * @param ttl_basic the lifetime of basic copies, in seconds.
 * @param ttl_detail the lifetime of detail copies, in seconds.
 */
DVMOVIE_API void dvmovie_cache_set_ttl(int32_t ttl_basic, int32_t ttl_detail);
/**
 * Whether the cache holds an entry for a title, and which of its copies are
 * fresh.
 *
 * @param key the IMDb id; NULL has no entry.
 * @param basic_fresh receives 1 when the entry's basic copy is fresh, else 0
 *   (also without an entry); may be NULL.
 * @param detail_fresh the same for the detail copy; may be NULL.
 * @return 1 when an entry for @p key exists, fresh or not; 0 otherwise.
 */
DVMOVIE_API int32_t dvmovie_cache_has(const char *key, int32_t *basic_fresh,
                                      int32_t *detail_fresh);
/**
 * Removes the entry for @p key with both its copies; NULL or an unknown key
 * does nothing. The last entry moves into its place.
 */
DVMOVIE_API void dvmovie_cache_invalidate(const char *key);
/** Removes every entry; the lifetimes and the limit stay. */
DVMOVIE_API void dvmovie_cache_clear(void);
/** @} */

/* MARK: - Lifecycle */

/** @name Lifecycle
 * There is no initialisation call: the library starts with its state zero and
 * fills in its defaults on first use. */
/** @{ */

/**
 * Empties the result lists and the cache, clears the message, the status and
 * the response headers, and disables the backend: every fetch then fails with
 * DVMOVIE_ENOBACKEND until dvmovie_set_io() or dvmovie_set_io_many() is
 * called again, after which the library can be used without being reloaded.
 * The host, the batch ceiling, the requests in flight (dvmovie_set_parallel()),
 * the cache's lifetimes and its limit stay.
 * The backend's table is not released (release a dravik_io_http() table, or a
 * layer, yourself, after this call). Borrowed texts become invalid. Calling it twice,
 * or before anything else, is harmless.
 */
DVMOVIE_API void dvmovie_shutdown(void);
/** @} */

/* MARK: - State object */

/** One cache entry: the deep copies of one title, keyed by its IMDb id. */
typedef struct dv_cache_entry {
    char *imdb_id;        /**< The key: a copy of the stored record's imdb_id. */
    dv_basic *basic;      /**< The basic copy, or NULL. */
    dv_detail *detail;    /**< The detail copy, or NULL. */
    int64_t basic_time;   /**< When basic was stored, seconds since the epoch; 0: never. */
    int64_t detail_time;  /**< When detail was stored, likewise. */
} dv_cache_entry;

/**
 * All library state, held in the one exported object g_dv. It is zero at
 * load. Applications go through the functions above and need not touch it; a
 * backend writes its header table (headers, header_count) during a request,
 * and nothing else.
 *
 * Its layout is part of the ABI, because a backend written in another language
 * writes into it: the fields in this order, each at the next offset its natural
 * alignment allows. The library's build checks these offsets on 64-bit targets
 * (arm64-v8a, x86-64) and on 32-bit ARM (armeabi-v7a, armhf), where pointers
 * take 4 bytes and 64-bit integers align to 8:
 *
 * | Field                                     | 64-bit | 32-bit ARM |
 * |-------------------------------------------|-------:|-----------:|
 * | io (four pointers)                        |      0 |          0 |
 * | io_installed                              |     32 |         16 |
 * | host                                      |     36 |         20 |
 * | last_error                                |    292 |        276 |
 * | last_http_code                            |    808 |        792 |
 * | headers (32 slots of 320 bytes)           |    816 |        800 |
 * | header_count                              |  11056 |      11040 |
 * | basics                                    |  11064 |      11044 |
 * | cache                                     |  11136 |      11112 |
 * | ttl_basic                                 |  11160 |      11136 |
 * | batch_ceiling                             |  11168 |      11144 |
 * | size of the whole object                  |  11176 |      11152 |
 *
 * 32-bit x86 aligns 64-bit integers to 4 bytes, so its offsets from
 * last_http_code on differ from both columns.
 */
typedef struct dv_state {
    dravik_io io;              /**< The installed backend table, a copy. */
    int32_t io_installed;      /**< 1 from dvmovie_set_io() with a table until
                                    dvmovie_set_io(NULL) or dvmovie_shutdown(). */
    char host[256];            /**< The base URL, NUL-terminated; "" until the
                                    defaults are filled in. */
    char last_error[512];      /**< The message of dvmovie_last_error(). */
    int64_t last_http_code;    /**< The status of dvmovie_last_http_code(). */
    dv_header headers[32];     /**< Response headers of the last request, in
                                    slots 0 to header_count - 1. */
    int32_t header_count;      /**< Slots in use, 0..32: set to 0 before every
                                    request and by dvmovie_shutdown(), then to
                                    the number the backend wrote. */
    dv_basic *basics;          /**< The basic result list. */
    uint64_t basics_count;     /**< Records in basics. */
    uint64_t basics_cap;       /**< Slots allocated in basics. */
    dv_detail *details;        /**< The detail result list. */
    uint64_t details_count;    /**< Records in details. */
    uint64_t details_cap;      /**< Slots allocated in details. */
    dv_trans *translations;    /**< The translation result list. */
    uint64_t translations_count; /**< Sets in translations. */
    uint64_t translations_cap; /**< Slots allocated in translations. */
    dv_cache_entry *cache;     /**< The cache entries. */
    uint64_t cache_count;      /**< Entries in use. */
    uint64_t cache_cap;        /**< Entries allocated. */
    int32_t ttl_basic;         /**< Lifetime of basic copies in seconds; 0 until
                                    the defaults fill in 86400. */
    int32_t ttl_detail;        /**< Lifetime of detail copies; 0 until the
                                    defaults fill in 21600. */
    uint64_t batch_ceiling;    /**< Most ids per batch request; 0 until the
                                    defaults fill in 24. */
} dv_state;

/** The library's state object; see dv_state. */
DVMOVIE_API extern dv_state g_dv;

/* MARK: - Library-internal exports
 *
 * Everything below is exported for backend writers, for the library's own
 * tests and for bindings for other languages. Applications need none of it:
 * the functions above cover every use. */

/** @name Internal: text functions
 * For backend writers, tests and bindings; applications need none of the
 * internal exports. Texts these return belong to the caller, who releases
 * them with free(). */
/** @{ */

/**
 * Formats a message into `g_dv.last_error`, replacing it; cut at 511 bytes.
 * An argument may be dvmovie_last_error() itself. Text from outside (a
 * backend's) must only ever be an argument, never @p fmt.
 */
DVMOVIE_API void dv_set_err(const char *fmt, ...) DVMOVIE_PRINTF(1, 2);
/** A heap copy of @p s. NULL in, NULL out; NULL when memory runs out. */
DVMOVIE_API char *dv_strdup(const char *s);
/**
 * n + 1 bytes holding exactly the @p n bytes at @p s (NUL bytes included) and
 * a NUL; @p s must have @p n readable bytes. NULL in, NULL out; NULL when
 * memory runs out.
 */
DVMOVIE_API char *dv_strndup(const char *s, uint64_t n);
/**
 * The @p count ids joined with ",", unquoted. NULL entries are skipped, and an
 * empty id before the first one written leaves no separator. NULL @p ids, a
 * count of 0 or only NULL entries give "". NULL only when memory runs out.
 */
DVMOVIE_API char *dv_join_ids(const char *const *ids, uint64_t count);
/**
 * A copy of @p s with every byte but A-Z a-z 0-9 - . _ ~ written as a percent
 * sign and two upper-case hex digits (a space is %20). NULL and "" give "".
 * NULL only when memory runs out.
 */
DVMOVIE_API char *dv_url_encode(const char *s);
/** @} */

/** @name Internal: request wrappers
 * Each calls the installed backend's get or post (the latter with content type
 * "text/plain"). First *body_out becomes NULL, *code_out 0 and
 * `g_dv.header_count` 0; after the callback `g_dv.last_http_code` receives its
 * status. Both pointers must be given.
 *
 * They return DVMOVIE_OK for a status 200..299, DVMOVIE_ETRANSPORT for a
 * transport failure, DVMOVIE_EHTTP for any other status, and
 * DVMOVIE_ENOBACKEND when no backend or callback is there (the status is then
 * left as it was), each with its message. *body_out holds the backend's body
 * (or NULL) whatever the code, and the caller owns it (release it through the
 * backend's free, or with free()). The backend's error text goes back through
 * its free callback, and is not released when there is none. */
/** @{ */
DVMOVIE_API int32_t dv_http_get(const char *url, char **body_out, int64_t *code_out);
/**< GET @p url. */
DVMOVIE_API int32_t dv_http_post(const char *url, const char *body, char **body_out,
                                 int64_t *code_out);
/**< POST @p body to @p url. */
/** @} */

/** @name Internal: record release and copy
 * A released record is in its reset state: texts and lists NULL, counts 0,
 * the integers at their absent values, imdb_rating NaN. The storage of the
 * record itself stays the caller's. */
/** @{ */

/** Releases what the record owns and resets it. NULL is accepted; releasing
 *  twice is harmless. */
DVMOVIE_API void dv_free_basic(dv_basic *record);
/** As dv_free_basic(), for a detail record. */
DVMOVIE_API void dv_free_detail(dv_detail *record);
/** As dv_free_basic(), for a translation set. */
DVMOVIE_API void dv_free_trans(dv_trans *record);
/**
 * Deep-copies @p src into @p dst, which is overwritten without being
 * released: hand in a zero-filled or released record. A NULL @p src leaves
 * @p dst reset. A single text that cannot be copied becomes NULL silently.
 *
 * @return 0, or -1 when memory ran out for a list; @p dst then holds a partial
 *   copy to release.
 */
DVMOVIE_API int32_t dv_copy_basic(dv_basic *dst, const dv_basic *src);
/**
 * As dv_copy_basic(), for detail records, copying the lists of the sections
 * in @p mask. The mask is taken literally: 0 copies no list.
 */
DVMOVIE_API int32_t dv_copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask);
/** @} */

/* yyjson's value type, taken by the object readers; opaque here. */
struct yyjson_val;

/** @name Internal: readers
 * The document readers read an answer @p body of @p length bytes (0: up to
 * its NUL) into a new array of records. With @p array_expected non-zero the
 * root must be an array (a batch answer); otherwise an object gives one
 * record and an array its elements. Elements that are null or cannot be read
 * are left out.
 *
 * They return DVMOVIE_OK with at least one record; DVMOVIE_EBADANSWER for
 * an unreadable answer or root, with its message; DVMOVIE_EEMPTY when
 * nothing was found ("empty body" for a NULL body); DVMOVIE_ENOMEM.
 * Whatever the result, release the first *out_count records and free
 * *out_records when it is not NULL. A detail @p mask selects the sections
 * read, 0 all of them. */
/** @{ */
DVMOVIE_API int32_t dv_parse_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                                       uint64_t *out_count, int32_t array_expected);
/**< Reads basic records. */
/**
 * Reads one JSON object into @p record, which is first reset without being
 * released. 0, or -1 when @p value is NULL or not an object or memory ran
 * out; release the record either way.
 */
DVMOVIE_API int32_t dv_parse_basic_obj(struct yyjson_val *value, dv_basic *record);
DVMOVIE_API int32_t dv_parse_detail_doc(const char *body, uint64_t length,
                                        dv_detail **out_records, uint64_t *out_count,
                                        int32_t array_expected, uint32_t mask);
/**< Reads detail records. */
/** As dv_parse_basic_obj(), for a detail record and the sections in @p mask. */
DVMOVIE_API int32_t dv_parse_detail_obj(struct yyjson_val *value, dv_detail *record,
                                        uint32_t mask);
DVMOVIE_API int32_t dv_parse_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                                       uint64_t *out_count);
/**< Reads translation sets from an array root ("expected translations array"
 *   for a root that is neither array nor object; an object holds no set). */
/** @} */

/** @name Internal: cache primitives
 * What the fetches use to read and fill the cache. */
/** @{ */

/** The entry whose key equals @p key byte for byte, or NULL (also for a NULL
 *  key). Valid until the cache next changes. */
DVMOVIE_API dv_cache_entry *dv_cache_find(const char *key);
/**
 * Stores a deep copy of @p record, which stays the caller's, under its
 * imdb_id, replacing the entry's basic copy and stamping the time. A NULL
 * record or one without imdb_id is not stored; when memory runs out the entry
 * is left without a basic copy, or not made.
 */
DVMOVIE_API void dv_cache_put_basic(const dv_basic *record);
/** As dv_cache_put_basic(), for the detail copy, with every section the
 *  record holds. */
DVMOVIE_API void dv_cache_put_detail(const dv_detail *record);
/**
 * When a fresh basic copy for @p key is cached, overwrites `*out` without
 * releasing it (hand in an empty record) with a deep copy the caller releases,
 * and returns 1. Returns 0 when there is none or memory ran out; `*out` then
 * owns nothing new.
 */
DVMOVIE_API int32_t dv_cache_get_basic(const char *key, dv_basic *out);
/** As dv_cache_get_basic(), for the detail copy and the sections in @p mask,
 *  0 standing for all. */
DVMOVIE_API int32_t dv_cache_get_detail(const char *key, dv_detail *out, uint32_t mask);
/** @} */

/** @name Internal: JSON export of any record
 * The export of dvmovie_basic_to_json() and dvmovie_detail_to_json() for a
 * record held outside the result lists, such as a binding's copy of one. The
 * text is the caller's, released with free(); NULL for a NULL record or when
 * memory runs out. They read nothing but the record. */
/** @{ */
DVMOVIE_API char *dv_export_basic(const dv_basic *record);   /**< A basic record's JSON. */
DVMOVIE_API char *dv_export_detail(const dv_detail *record); /**< A detail record's JSON. */
/** @} */

/** @name Internal: result lists */
/** @{ */

/** Empties the three result lists and frees their arrays; borrowed accessor
 *  texts become invalid. The cache, the message and the status stay. */
DVMOVIE_API void dv_clear_results(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_H */
