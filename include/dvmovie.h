/*
 * dvmovie: client library for a movie-metadata web service, with a plain C ABI.
 *
 * The library does no networking itself. The application installs an IO
 * backend (a table of callbacks, see dravik_io) with dvmovie_set_io(), then
 * calls the fetch operations. Results stay in library-owned lists that are read
 * through index-based accessors or exported as compact JSON.
 *
 * General rules
 * - No function throws, aborts or logs. Fetch operations return a result code
 *   (DVMOVIE_OK and friends below) and leave a message for dvmovie_last_error().
 * - One caller at a time: the library takes no locks and starts no threads.
 * - Texts are NUL-terminated byte strings. A text returned by an accessor,
 *   dvmovie_last_error() or dvmovie_last_response_header() is borrowed: it
 *   stays valid until the next operation that changes it (for accessors: the
 *   next record fetch or dvmovie_shutdown()). Such a text may be passed
 *   straight back in as an argument of any call, the next fetch included:
 *   dvmovie_get_detail(dvmovie_basic_imdb_id(0), NULL, 0) fetches the detail
 *   of the first basic result, since every operation reads its arguments
 *   before it releases or changes anything. A text returned by a dv_ text
 *   function or a JSON export belongs to the caller, who releases it with free().
 * - "Size" values are unsigned 64-bit counts; accessors return counts as int32.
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

#if defined(__GNUC__) || defined(__clang__)
#  define DVMOVIE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define DVMOVIE_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DVMOVIE_VERSION_MAJOR 0
#define DVMOVIE_VERSION_MINOR 1
#define DVMOVIE_VERSION_PATCH 0
#define DVMOVIE_VERSION_STRING "0.1.0"

/* MARK: - Result codes
 * Returned by every fetch operation and by the request wrappers. The numbers
 * are the contract and never change; 5 is not used. */
enum {
    DVMOVIE_OK = 0,          /* success; dvmovie_last_error() is empty */
    DVMOVIE_ETRANSPORT = 1,  /* the backend reported a transport failure: "transport: ..." */
    DVMOVIE_EHTTP = 2,       /* HTTP status outside 200..299: "HTTP <status>" */
    DVMOVIE_EBADANSWER = 3,  /* the answer is not JSON, of the wrong shape, or not a known word */
    DVMOVIE_EEMPTY = 4,      /* the request succeeded but carried no usable payload */
    DVMOVIE_EARG = 6,        /* a required argument is missing */
    DVMOVIE_ENOBACKEND = 7,  /* no backend installed, or it lacks the needed callback */
    DVMOVIE_ENOMEM = 8       /* memory ran out; no message */
};

/* MARK: - IO backend table
 *
 * get/post perform one request and return 0 when the server answered (the
 * status slot then holds the HTTP status) or non-zero for a transport failure
 * (the error slot may hold a text saying why). Before the call the library
 * stores NULL in the body and error slots and 0 in the status slot.
 * Bodies and error texts handed back must be NUL-terminated, belong to the
 * library from then on, and must be releasable both by free(ctx, p) and by the
 * C library's free(). A body holding a NUL byte is read only up to it.
 * The callbacks run on the caller's thread, inside the library call, and may
 * write g_dv.headers / g_dv.header_count only then. */
typedef struct dravik_io {
    void *ctx;
    int32_t (*get)(void *ctx, const char *url, char **body_out, int64_t *status_out,
                   char **error_out);
    int32_t (*post)(void *ctx, const char *url, const char *body, const char *content_type,
                    char **body_out, int64_t *status_out, char **error_out);
    void (*free)(void *ctx, void *p);
} dravik_io;

/* MARK: - Records */

/* Section mask: selects the optional lists of a detail record. */
#define DV_DETAIL_CAST 1u       /* cast and related */
#define DV_DETAIL_PICTURES 2u
#define DV_DETAIL_PROVIDERS 4u
#define DV_DETAIL_VIDEOS 8u
#define DV_DETAIL_ALL 0xffffu

/* A record owns every text and list it points to. Absent texts and lists are
 * NULL; absent integers read -1 (year, duration, start_year, end_year,
 * runtime, is_tv) or 0 (id and entry integers); an absent imdb_rating is a
 * quiet NaN. is_tv is -1 absent, 0 false, 1 true. */
typedef struct dv_rating {
    char *source;
    double value;
} dv_rating;

typedef struct dv_basic {
    char *imdb_id;
    char *title;
    char *tagline;
    char *plot;
    char *poster_url;   /* "" when the service says it has none */
    char *picture_url;  /* "" when the service says it has none */
    int32_t id;
    int32_t year;
    int32_t duration;
    int32_t is_tv;
    char **directors;
    uint64_t directors_count;
    char **genres;
    uint64_t genres_count;
    dv_rating *ratings;
    uint64_t ratings_count;
} dv_basic;

typedef struct dv_cast {
    char *name;
    char *id;
    char *poster;
    char *role;
    char *birthday;
} dv_cast;

typedef struct dv_picture {
    char *lang;
    char *url;
    int32_t w;
    int32_t h;
} dv_picture;

typedef struct dv_provider {
    char *country;
    char *provider_id;
    char *name;
    char *logo;
    char *type;
    int32_t display_priority;
} dv_provider;

typedef struct dv_video {
    char *id;
    char *key;
    char *name;
    char *site;
    char *type;
    char *lang;
    char *region;
    int32_t size;
} dv_video;

typedef struct dv_detail {
    char *imdb_id;
    char *title;
    char *original_title;
    char *tagline;
    char *plot;
    char *poster_url;
    char *picture_url;
    char *title_type;
    char *genres;     /* one text: "A, B" */
    char *directors;  /* one text: "A, B" */
    char *trailer_url;
    char *extension1;
    char *logo_base64;
    int32_t id;
    int32_t start_year;
    int32_t end_year;
    int32_t runtime;
    int32_t is_tv;
    double imdb_rating;
    dv_cast *cast;           /* DV_DETAIL_CAST */
    uint64_t cast_count;
    dv_picture *pictures;    /* DV_DETAIL_PICTURES */
    uint64_t picture_count;
    dv_provider *providers;  /* DV_DETAIL_PROVIDERS */
    uint64_t provider_count;
    dv_video *videos;        /* DV_DETAIL_VIDEOS */
    uint64_t video_count;
    char **related;          /* DV_DETAIL_CAST */
    uint64_t related_count;
} dv_detail;

typedef struct dv_trans_item {
    char *title;
    char *tagline;
    char *plot;
    char *directors;
    char *actors;
    char *lang;    /* ISO 639-1 */
    char *region;  /* ISO 3166-1 */
} dv_trans_item;

typedef struct dv_trans {
    char *imdb_id;
    dv_trans_item *items;
    uint64_t items_count;
} dv_trans;

/* One record cache entry: deep copies keyed by IMDb identifier. */
typedef struct dv_cache_entry {
    char *imdb_id;
    dv_basic *basic;
    dv_detail *detail;
    int64_t basic_time;   /* seconds since the epoch; 0: never stored */
    int64_t detail_time;
} dv_cache_entry;

/* MARK: - State object
 * All library state. Zero at load; its layout is part of the ABI because a
 * backend written in another language may write the header table. */
typedef struct dv_header {
    char name[64];
    char value[256];
} dv_header;

typedef struct dv_state {
    dravik_io io;
    int32_t io_installed;
    char host[256];
    char last_error[512];
    int64_t last_http_code;
    dv_header headers[32];
    int32_t header_count;  /* written by the backend: 0..32 */
    dv_basic *basics;
    uint64_t basics_count;
    uint64_t basics_cap;
    dv_detail *details;
    uint64_t details_count;
    uint64_t details_cap;
    dv_trans *translations;
    uint64_t translations_count;
    uint64_t translations_cap;
    dv_cache_entry *cache;
    uint64_t cache_count;
    uint64_t cache_cap;
    int32_t ttl_basic;
    int32_t ttl_detail;
    uint64_t batch_ceiling;
} dv_state;

DVMOVIE_API extern dv_state g_dv;

/* MARK: - Configuration and status */

/* The configuration and status functions never fail and allocate nothing.
 *
 * dvmovie_set_io: installs a copy of *io; the caller's table is not kept.
 * io_installed becomes 1 even when callbacks are NULL (requests that need a
 * missing callback then fail with DVMOVIE_ENOBACKEND). NULL removes the
 * backend. Applies the defaults. */
DVMOVIE_API void dvmovie_set_io(const dravik_io *io);
/* dvmovie_set_host: the base URL written in front of every request path.
 * NULL or "" restores the build's default. A text that begins with exactly
 * "http://" or "https://" is taken as it is; any other text gets "https://"
 * in front. Stored cut at 255 bytes; no slash is added or removed. */
DVMOVIE_API void dvmovie_set_host(const char *host);
/* dvmovie_set_batch_ceiling: the most ids sent in one batch request; 0 stands
 * for the default, 24. dvmovie_batch_ceiling() answers 24 before any setting. */
DVMOVIE_API void dvmovie_set_batch_ceiling(uint64_t ceiling);
DVMOVIE_API uint64_t dvmovie_batch_ceiling(void);
/* dvmovie_last_error: the message of the most recent fetch; never NULL, ""
 * when there is none. Borrowed: valid until the next fetch or shutdown. */
DVMOVIE_API const char *dvmovie_last_error(void);
/* dvmovie_last_http_code: the HTTP status the backend reported for the most
 * recent request, also after a transport failure; 0 when no request was made
 * (a cache answer makes none). */
DVMOVIE_API int64_t dvmovie_last_http_code(void);
/* dvmovie_last_response_header: the value of the first response header of the
 * last request whose name matches, ignoring ASCII case; NULL for a NULL name,
 * when the backend reported no headers, or when none matches. Borrowed: valid
 * until the next request. */
DVMOVIE_API const char *dvmovie_last_response_header(const char *name);

/* MARK: - Shared text functions (library-internal, exported) */

/* Texts these return belong to the caller, who releases them with free(). */

/* dv_set_err: formats a message into last_error, replacing it; cut at 511
 * bytes. Text from outside must only ever be an argument, never fmt. */
DVMOVIE_API void dv_set_err(const char *fmt, ...) DVMOVIE_PRINTF(1, 2);
/* dv_strdup: a heap copy of s. NULL in, NULL out; NULL when memory runs out. */
DVMOVIE_API char *dv_strdup(const char *s);
/* dv_strndup: n + 1 bytes holding exactly the n bytes at s (NUL bytes
 * included) and a NUL; s must have n readable bytes. NULL in, NULL out; NULL
 * when memory runs out. */
DVMOVIE_API char *dv_strndup(const char *s, uint64_t n);
/* dv_join_ids: the ids joined with ",", unquoted; NULL entries are skipped and
 * an empty id before the first one written leaves no separator. count 0 or
 * only NULL entries give "". NULL only when memory runs out. */
DVMOVIE_API char *dv_join_ids(const char *const *ids, uint64_t count);
/* dv_url_encode: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex; a
 * space is %20). NULL and "" give "". NULL only when memory runs out. */
DVMOVIE_API char *dv_url_encode(const char *s);

/* MARK: - Request wrappers (library-internal, exported)
 * Call the installed backend: 0 for a status 200..299, 1 for a transport
 * failure ("transport: <backend's text or unknown>"), 2 for any other status
 * ("HTTP <status>"), 7 when no backend or callback is there ("no IO backend
 * set"). The response-header count is reset first; last_http_code receives
 * the status. *body_out holds the backend's body (or NULL) whatever the code,
 * and the caller owns it. The backend's error text goes back through its free
 * callback. */
DVMOVIE_API int32_t dv_http_get(const char *url, char **body_out, int64_t *code_out);
DVMOVIE_API int32_t dv_http_post(const char *url, const char *body, char **body_out,
                                 int64_t *code_out);

/* MARK: - Fetch operations
 * Each returns a result code and leaves its message in dvmovie_last_error().
 * Every record fetch first empties all three result lists, whatever it later
 * finds, so the lists always hold the most recent fetch's records. A NULL or
 * empty imdb_id gives DVMOVIE_EARG ("imdb_id required"); NULL ids or a count
 * of 0 give DVMOVIE_EARG ("ids required"). */

/* dvmovie_is_movie: asks whether the title is a movie. *is_movie (is_movie may
 * be NULL) receives 1 for a movie and 0 otherwise, also on every failure. An
 * answer that does not begin with true or false gives DVMOVIE_EBADANSWER.
 * Leaves the result lists and the cache alone. */
DVMOVIE_API int32_t dvmovie_is_movie(const char *imdb_id, int32_t *is_movie);
/* dvmovie_get_basic: one title's basic record, as entry 0 of the basic list.
 * language NULL or "" sends "en-US". A fresh cached copy answers without a
 * request (any language); otherwise the first record of the answer is
 * exposed and cached. An answer without a record gives DVMOVIE_EEMPTY. */
DVMOVIE_API int32_t dvmovie_get_basic(const char *imdb_id, const char *language);
/* dvmovie_get_detail: as dvmovie_get_basic, for the detail list. sections is
 * a DV_DETAIL_* mask of the lists to read, 0 for all. A cached copy holds the
 * sections of the fetch that stored it. */
DVMOVIE_API int32_t dvmovie_get_detail(const char *imdb_id, const char *language,
                                       uint32_t sections);
/* dvmovie_get_basics: many titles in batches of at most
 * dvmovie_batch_ceiling() ids, in order. NULL entries are skipped in the
 * request but take a place in their batch. Every record is appended to the
 * basic list and cached under its id; the cache is never read. The first
 * failing batch ends the call; earlier batches' records stay. */
DVMOVIE_API int32_t dvmovie_get_basics(const char *const *ids, uint64_t count);
/* dvmovie_get_details: as dvmovie_get_basics, for detail records. reserved is
 * accepted and never read; sections as for dvmovie_get_detail. */
DVMOVIE_API int32_t dvmovie_get_details(const char *const *ids, uint64_t count,
                                        const void *reserved, uint32_t sections);
/* dvmovie_get_translations: the translation sets of all ids in one request,
 * whatever the batch ceiling, in the answer's order. part1 NULL stands for
 * "zh", part2 NULL for "CN"; an empty text is sent empty. An answer without
 * any set is a success with an empty list. Not cached. */
DVMOVIE_API int32_t dvmovie_get_translations(const char *const *ids, uint64_t count,
                                             const char *part1, const char *part2);

/* MARK: - Record cache */

/* The cache holds deep copies keyed by the record's own imdb_id (compared byte
 * for byte). A copy exactly as old as its lifetime is still fresh. It has no
 * size bound; nothing here reports an error or touches the result lists.
 *
 * dvmovie_cache_set_ttl: lifetimes in seconds, stored as given; 0 or negative
 * means no expiry. The pair (0, 0) lasts only until the next operation that
 * applies the defaults (86400, 21600). */
DVMOVIE_API void dvmovie_cache_set_ttl(int32_t ttl_basic, int32_t ttl_detail);
/* dvmovie_cache_has: 1 when an entry for key exists (NULL: 0); the flags (each
 * may be NULL) receive whether its basic and detail copies are fresh. */
DVMOVIE_API int32_t dvmovie_cache_has(const char *key, int32_t *basic_fresh,
                                      int32_t *detail_fresh);
/* dvmovie_cache_invalidate: removes key's entry (NULL or unknown: nothing);
 * the last entry moves into its place. */
DVMOVIE_API void dvmovie_cache_invalidate(const char *key);
/* dvmovie_cache_clear: removes every entry; the lifetimes stay. */
DVMOVIE_API void dvmovie_cache_clear(void);
/* Empties the result lists and the cache and disables the backend; the host,
 * the batch ceiling and the lifetimes stay. The library can be used again
 * after dvmovie_set_io(). */
DVMOVIE_API void dvmovie_shutdown(void);

/* Cache primitives (library-internal, exported). dv_cache_find's entry is
 * valid until the cache next changes. The puts store deep copies (a record
 * without imdb_id is not stored); the gets fill a zero-filled record with a
 * deep copy the caller releases, and return 1, or 0 when there is no fresh
 * copy or memory ran out. */
DVMOVIE_API dv_cache_entry *dv_cache_find(const char *key);
DVMOVIE_API void dv_cache_put_basic(const dv_basic *record);
DVMOVIE_API void dv_cache_put_detail(const dv_detail *record);
DVMOVIE_API int32_t dv_cache_get_basic(const char *key, dv_basic *out);
DVMOVIE_API int32_t dv_cache_get_detail(const char *key, dv_detail *out, uint32_t mask);

/* MARK: - Results
 * i is a record index, j an entry index within one of the record's lists.
 * Accessors never fail and allocate nothing: a negative or too large index
 * gives NULL for texts, 0 for counts and the value noted for numbers (the
 * same value an absent field holds). Texts are borrowed: do not free or
 * change them; they stay valid until the next record fetch (any outcome) or
 * dvmovie_shutdown(), across dvmovie_is_movie(), cache and export calls, and
 * may be passed straight into that next fetch (an id, a related id, a
 * language), which copies its arguments before it empties the lists.
 * Counts are the low 32 bits of the stored size. */

/* dv_clear_results: empties the three lists and frees their arrays. */
DVMOVIE_API void dv_clear_results(void);

DVMOVIE_API int32_t dvmovie_basic_count(void);
DVMOVIE_API const char *dvmovie_basic_imdb_id(int32_t i);
DVMOVIE_API const char *dvmovie_basic_title(int32_t i);
DVMOVIE_API const char *dvmovie_basic_tagline(int32_t i);
DVMOVIE_API const char *dvmovie_basic_plot(int32_t i);
DVMOVIE_API const char *dvmovie_basic_poster_url(int32_t i);
DVMOVIE_API const char *dvmovie_basic_picture_url(int32_t i);
DVMOVIE_API int32_t dvmovie_basic_id(int32_t i);        /* 0 */
DVMOVIE_API int32_t dvmovie_basic_year(int32_t i);      /* -1 */
DVMOVIE_API int32_t dvmovie_basic_duration(int32_t i);  /* -1 */
DVMOVIE_API int32_t dvmovie_basic_is_tv(int32_t i);     /* -1 */
DVMOVIE_API int32_t dvmovie_basic_directors_count(int32_t i);
DVMOVIE_API const char *dvmovie_basic_director(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_basic_genres_count(int32_t i);
DVMOVIE_API const char *dvmovie_basic_genre(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_basic_ratings_count(int32_t i);
DVMOVIE_API const char *dvmovie_basic_rating_source(int32_t i, int32_t j);
DVMOVIE_API double dvmovie_basic_rating_value(int32_t i, int32_t j);  /* NaN */

DVMOVIE_API int32_t dvmovie_detail_count(void);
DVMOVIE_API const char *dvmovie_detail_imdb_id(int32_t i);
DVMOVIE_API const char *dvmovie_detail_title(int32_t i);
DVMOVIE_API const char *dvmovie_detail_original_title(int32_t i);
DVMOVIE_API const char *dvmovie_detail_tagline(int32_t i);
DVMOVIE_API const char *dvmovie_detail_plot(int32_t i);
DVMOVIE_API const char *dvmovie_detail_poster_url(int32_t i);
DVMOVIE_API const char *dvmovie_detail_picture_url(int32_t i);
DVMOVIE_API const char *dvmovie_detail_title_type(int32_t i);
DVMOVIE_API const char *dvmovie_detail_genres(int32_t i);
DVMOVIE_API const char *dvmovie_detail_directors(int32_t i);
DVMOVIE_API const char *dvmovie_detail_trailer_url(int32_t i);
DVMOVIE_API const char *dvmovie_detail_extension1(int32_t i);
DVMOVIE_API int32_t dvmovie_detail_id(int32_t i);          /* 0 */
DVMOVIE_API int32_t dvmovie_detail_start_year(int32_t i);  /* -1 */
DVMOVIE_API int32_t dvmovie_detail_end_year(int32_t i);    /* -1 */
DVMOVIE_API int32_t dvmovie_detail_runtime(int32_t i);     /* -1 */
DVMOVIE_API int32_t dvmovie_detail_is_tv(int32_t i);       /* -1 */
DVMOVIE_API double dvmovie_detail_imdb_rating(int32_t i);  /* NaN */
DVMOVIE_API int32_t dvmovie_detail_cast_count(int32_t i);
DVMOVIE_API const char *dvmovie_detail_cast_name(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_cast_id(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_cast_poster(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_cast_role(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_cast_birthday(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_picture_count(int32_t i);
DVMOVIE_API const char *dvmovie_detail_picture_item_url(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_picture_item_lang(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_picture_item_w(int32_t i, int32_t j);  /* 0 */
DVMOVIE_API int32_t dvmovie_detail_picture_item_h(int32_t i, int32_t j);  /* 0 */
DVMOVIE_API int32_t dvmovie_detail_provider_count(int32_t i);
DVMOVIE_API const char *dvmovie_detail_provider_name(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_provider_country(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_provider_type(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_provider_logo(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_video_count(int32_t i);
DVMOVIE_API const char *dvmovie_detail_video_name(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_video_key(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_video_site(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_detail_video_type(int32_t i, int32_t j);
DVMOVIE_API int32_t dvmovie_detail_related_count(int32_t i);
DVMOVIE_API const char *dvmovie_detail_related_id(int32_t i, int32_t j);

DVMOVIE_API int32_t dvmovie_trans_count(void);
DVMOVIE_API const char *dvmovie_trans_imdb_id(int32_t i);
DVMOVIE_API int32_t dvmovie_trans_items_count(int32_t i);
DVMOVIE_API const char *dvmovie_trans_item_title(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_trans_item_plot(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_trans_item_tagline(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_trans_item_lang(int32_t i, int32_t j);
DVMOVIE_API const char *dvmovie_trans_item_region(int32_t i, int32_t j);

/* MARK: - JSON export
 * Compact JSON of one record of the basic or detail list, with the service's
 * member names. Absent texts and is_tv are null, a NaN rating is null, numbers
 * use printf's %g. The detail export writes the sizes of its lists (nCasts,
 * nPictures, nProviders, nVideos, nRelated), not their entries. The text is
 * the caller's, released with free(), and outlives the lists. NULL for an
 * index out of range or when memory runs out (never a partial text). */
DVMOVIE_API char *dvmovie_basic_to_json(int32_t i);
DVMOVIE_API char *dvmovie_detail_to_json(int32_t i);

/* MARK: - Backends */

/* dravik_io_fake: answers from canned JSON files in dir (NULL: "canned",
 * relative to the working directory; cut at 511 bytes). All canned tables
 * share one process-wide directory: a new call redirects earlier tables too.
 * File names are built from letters and digits of the request only, so no
 * request names a file outside dir. Needs no teardown. */
DVMOVIE_API dravik_io dravik_io_fake(const char *dir);
/* dravik_io_stub: every request fails with the transport error
 * "stub IO: not implemented (plug in platform backend)". */
DVMOVIE_API dravik_io dravik_io_stub(void);
/* dravik_io_curl: reserved for a network backend: the all-empty table, with
 * which requests fail with DVMOVIE_ENOBACKEND. */
DVMOVIE_API dravik_io dravik_io_curl(void);

/* MARK: - Record release, copy and readers (library-internal, exported) */

struct yyjson_val;

/* Release what the record owns and leave it in its reset state. NULL is
 * accepted; releasing twice is harmless. */
DVMOVIE_API void dv_free_basic(dv_basic *record);
DVMOVIE_API void dv_free_detail(dv_detail *record);
DVMOVIE_API void dv_free_trans(dv_trans *record);
/* Deep copies into a zero-filled or released destination. 0, or -1 when
 * memory ran out (the destination then holds a partial copy to release). */
DVMOVIE_API int32_t dv_copy_basic(dv_basic *dst, const dv_basic *src);
DVMOVIE_API int32_t dv_copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask);

/* Readers: 0 records read, 3 unreadable, 4 nothing found, 8 out of memory.
 * length 0 measures body up to its NUL. Whatever the result, release the
 * first *out_count records and free(*out_records) when it is not NULL. */
DVMOVIE_API int32_t dv_parse_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                                       uint64_t *out_count, int32_t array_expected);
DVMOVIE_API int32_t dv_parse_basic_obj(struct yyjson_val *value, dv_basic *record);
DVMOVIE_API int32_t dv_parse_detail_doc(const char *body, uint64_t length,
                                        dv_detail **out_records, uint64_t *out_count,
                                        int32_t array_expected, uint32_t mask);
DVMOVIE_API int32_t dv_parse_detail_obj(struct yyjson_val *value, dv_detail *record,
                                        uint32_t mask);
DVMOVIE_API int32_t dv_parse_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                                       uint64_t *out_count);

#ifdef __cplusplus
}
#endif

#endif /* DVMOVIE_H */
