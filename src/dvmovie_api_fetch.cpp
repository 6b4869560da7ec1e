// The fetch operations: the title-kind query, one title (GET, cache first),
// many titles in batches (POST), and translations (one POST).
#include "dvmovie_internal.h"

#include <cstdio>

namespace {

// What the fetches need to know about each record kind.
struct basic_kind {
    using record = dv_basic;
    static constexpr const char *single_path = "/api/AAA/GetMovieBasic";
    static int32_t cache_get(const char *id, dv_basic *r, uint32_t) {
        return dv_cache_get_basic(id, r);
    }
    static void cache_put(const dv_basic *r) { dv_cache_put_basic(r); }
    static int32_t push(const dv_basic *r, uint32_t) { return dvm::push_basic(r); }
    static void release(dv_basic *r) { dv_free_basic(r); }
    static int32_t parse(const char *body, dv_basic **out, uint64_t *n, int32_t array_expected,
                         uint32_t) {
        return dv_parse_basic_doc(body, std::strlen(body), out, n, array_expected);
    }
    // A batch of one is sent with ignoreNew=false, larger batches with true.
    static void batch_path(char (&path)[256], uint64_t n) {
        std::snprintf(path, sizeof path,
                      "/api/AAA/GetMovieBasics?read=true&ignoreNew=%s&getKeys=false",
                      n == 1 ? "false" : "true");
    }
};

struct detail_kind {
    using record = dv_detail;
    static constexpr const char *single_path = "/api/AAA/GetMovieDetail";
    static int32_t cache_get(const char *id, dv_detail *r, uint32_t mask) {
        return dv_cache_get_detail(id, r, mask);
    }
    static void cache_put(const dv_detail *r) { dv_cache_put_detail(r); }
    static int32_t push(const dv_detail *r, uint32_t mask) { return dvm::push_detail(r, mask); }
    static void release(dv_detail *r) { dv_free_detail(r); }
    static int32_t parse(const char *body, dv_detail **out, uint64_t *n, int32_t array_expected,
                         uint32_t mask) {
        return dv_parse_detail_doc(body, std::strlen(body), out, n, array_expected, mask);
    }
    static void batch_path(char (&path)[256], uint64_t) {
        std::snprintf(path, sizeof path, "%s", "/api/AAA/GetMovieDetails?read=true&getKeys=false");
    }
};

struct trans_kind {
    using record = dv_trans;
    static void release(dv_trans *r) { dv_free_trans(r); }
};

// The records a reader handed out: released (the first count of them) and
// freed on every path. Releasing a record twice is harmless.
template <class K>
struct reader_output {
    typename K::record *list = nullptr;
    uint64_t count = 0;
    reader_output() = default;
    reader_output(const reader_output &) = delete;
    reader_output &operator=(const reader_output &) = delete;
    ~reader_output() {
        for (uint64_t i = 0; i < count; ++i) K::release(&list[i]);
        std::free(list);
    }
};

// The one builder of request URLs: the base URL followed by the formatted
// path and query, in a block of its size; NULL when memory runs out.
DVMOVIE_PRINTF(1, 2) char *request_url(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    char *url = dvm::vformat_text(g_dv.host, fmt, ap);
    va_end(ap);
    return url;
}

char *mkurl_get(const char *path, const char *imdb_id, const char *language) noexcept {
    dvm::unique_block<char> id(dv_url_encode(imdb_id));
    dvm::unique_block<char> lang(dv_url_encode(language && *language ? language : "en-US"));
    if (!id || !lang) return nullptr;
    return request_url("%s?imdbId=%s&language=%s", path, id.get(), lang.get());
}

// Sends one batch; the answer body, if any, is left in *body_out whatever the code.
int32_t post_ids(const char *path, const char *const *ids, uint64_t n, char **body_out) noexcept {
    *body_out = nullptr;
    dvm::unique_block<char> joined(dv_join_ids(ids, n));
    if (!joined) return DVMOVIE_ENOMEM;
    dvm::unique_block<char> url(request_url("%s", path));
    if (!url) return DVMOVIE_ENOMEM;
    int64_t status = 0;
    return dv_http_post(url.get(), joined.get(), body_out, &status);
}

// The prologue of the record fetches, with their text arguments copied into
// `held` before the result lists are emptied: a chained fetch passes texts
// that the lists own (dvmovie_basic_imdb_id(0), a related id). Nothing is
// copied for a call refused at once; a copy that runs out of memory is 8
// once the arguments and the backend have been checked.
int32_t begin_record_fetch(bool have_args, const char *missing, dvm::held_texts &held,
                           dvm::text_span first, dvm::text_span second = {}) noexcept {
    const bool held_ok = !have_args || !g_dv.io_installed || held.take(first, second);
    int32_t rc = dvm::begin_fetch(true, have_args, missing);
    if (rc == DVMOVIE_OK && !held_ok) rc = DVMOVIE_ENOMEM;
    return rc;
}

template <class K>
int32_t fetch_one(const char *imdb_id, const char *language, uint32_t mask) noexcept {
    const char *const args[] = {imdb_id, language};
    dvm::held_texts held;
    int32_t rc = begin_record_fetch(imdb_id && *imdb_id, "imdb_id required", held, {args, 2});
    if (rc != DVMOVIE_OK) return rc;
    imdb_id = held.text(0);
    language = held.text(1);

    // A fresh cached copy answers without a request: the status stays 0 and
    // the previous request's headers stay in place.
    typename K::record cached{};
    if (K::cache_get(imdb_id, &cached, mask)) {
        rc = K::push(&cached, mask);
        K::release(&cached);
        return rc;
    }
    K::release(&cached);  // a failed copy may have left part of itself

    dvm::unique_block<char> url(mkurl_get(K::single_path, imdb_id, language));
    if (!url) return DVMOVIE_ENOMEM;
    char *body = nullptr;
    int64_t status = 0;
    rc = dv_http_get(url.get(), &body, &status);
    url.reset();
    rc = dvm::check_answer(rc, body);
    if (rc != DVMOVIE_OK) return rc;

    reader_output<K> out;
    rc = K::parse(body, &out.list, &out.count, 0, mask);
    dvm::release_body(body);
    if (rc != DVMOVIE_OK) return rc;
    // Only the first record of the answer is exposed and cached.
    rc = K::push(&out.list[0], mask);
    if (rc == DVMOVIE_OK) K::cache_put(&out.list[0]);
    return rc;
}

template <class K>
int32_t fetch_batches(const char *const *ids, uint64_t count, uint32_t mask) noexcept {
    dvm::held_texts held;
    int32_t rc = begin_record_fetch(ids && count, "ids required", held, {ids, count});
    if (rc != DVMOVIE_OK) return rc;
    ids = held.at(0);
    const uint64_t ceiling = dvmovie_batch_ceiling();
    for (uint64_t pos = 0; pos < count;) {
        uint64_t n = count - pos < ceiling ? count - pos : ceiling;
        char path[256];
        K::batch_path(path, n);
        char *body = nullptr;
        rc = post_ids(path, ids + pos, n, &body);
        rc = dvm::check_answer(rc, body);
        if (rc != DVMOVIE_OK) return rc;  // earlier batches stay in the lists and the cache

        reader_output<K> out;
        rc = K::parse(body, &out.list, &out.count, 1, mask);
        dvm::release_body(body);
        // 4: the batch held no record and adds nothing.
        if (rc != DVMOVIE_OK && rc != DVMOVIE_EEMPTY) return rc;
        for (uint64_t i = 0; i < out.count; ++i) {
            if (K::push(&out.list[i], mask) != DVMOVIE_OK) return DVMOVIE_ENOMEM;
            K::cache_put(&out.list[i]);
            K::release(&out.list[i]);
        }
        pos += n;
    }
    return DVMOVIE_OK;
}

uint32_t all_if_zero(uint32_t sections) noexcept { return sections ? sections : DV_DETAIL_ALL; }

}  // namespace

extern "C" {

DVMOVIE_API int32_t dvmovie_is_movie(const char *imdb_id, int32_t *is_movie) {
    if (is_movie) *is_movie = 0;
    // The title-kind query leaves the result lists alone, so a text they hold
    // stays valid; only an id inside g_dv (the message the prologue empties)
    // is copied first.
    const bool have_id = imdb_id && *imdb_id;
    dvm::held_texts held;
    bool held_ok = true;
    if (have_id && g_dv.io_installed && dvm::inside_state(imdb_id)) {
        held_ok = held.take({&imdb_id, 1});
        if (held_ok) imdb_id = held.text(0);
    }
    int32_t rc = dvm::begin_fetch(false, have_id, "imdb_id required");
    if (rc != DVMOVIE_OK) return rc;
    if (!held_ok) return DVMOVIE_ENOMEM;
    dvm::unique_block<char> id(dv_url_encode(imdb_id));
    if (!id) return DVMOVIE_ENOMEM;
    dvm::unique_block<char> url(request_url("/api/AAA/IsMovie?imdbId=%s", id.get()));
    if (!url) return DVMOVIE_ENOMEM;
    id.reset();

    char *body = nullptr;
    int64_t status = 0;
    rc = dv_http_get(url.get(), &body, &status);
    url.reset();
    rc = dvm::check_answer(rc, body);
    if (rc != DVMOVIE_OK) return rc;
    const char *p = body;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    int32_t answer = 0;
    if (std::strncmp(p, "true", 4) == 0) {
        answer = 1;
    } else if (std::strncmp(p, "false", 5) != 0) {
        dv_set_err("unexpected IsMovie body");
        rc = DVMOVIE_EBADANSWER;
    }
    if (is_movie) *is_movie = answer;
    dvm::release_body(body);
    return rc;
}

DVMOVIE_API int32_t dvmovie_get_basic(const char *imdb_id, const char *language) {
    return fetch_one<basic_kind>(imdb_id, language, 0);
}

DVMOVIE_API int32_t dvmovie_get_detail(const char *imdb_id, const char *language,
                                       uint32_t sections) {
    return fetch_one<detail_kind>(imdb_id, language, all_if_zero(sections));
}

DVMOVIE_API int32_t dvmovie_get_basics(const char *const *ids, uint64_t count) {
    return fetch_batches<basic_kind>(ids, count, 0);
}

DVMOVIE_API int32_t dvmovie_get_details(const char *const *ids, uint64_t count,
                                        const void * /* reserved: never read */,
                                        uint32_t sections) {
    return fetch_batches<detail_kind>(ids, count, all_if_zero(sections));
}

DVMOVIE_API int32_t dvmovie_get_translations(const char *const *ids, uint64_t count,
                                             const char *part1, const char *part2) {
    const char *const parts[] = {part1, part2};
    dvm::held_texts held;
    int32_t rc = begin_record_fetch(ids && count, "ids required", held, {ids, count}, {parts, 2});
    if (rc != DVMOVIE_OK) return rc;
    ids = held.at(0);
    part1 = held.text(count);
    part2 = held.text(count + 1);
    // An empty part is sent empty; only a missing one takes the default.
    dvm::unique_block<char> p1(dv_url_encode(part1 ? part1 : "zh"));
    dvm::unique_block<char> p2(dv_url_encode(part2 ? part2 : "CN"));
    if (!p1 || !p2) return DVMOVIE_ENOMEM;
    // The path is sized to what it holds: a fixed buffer would cut long parts
    // and send a different query than the caller asked for.
    dvm::unique_block<char> path(dvm::format_text(
        "/api/AAA/GetMovieTranslations?read=true&getKeys=false&part1=%s&part2=%s", p1.get(),
        p2.get()));
    if (!path) return DVMOVIE_ENOMEM;
    p1.reset();
    p2.reset();

    // All ids go in one request, whatever the batch ceiling.
    char *body = nullptr;
    rc = post_ids(path.get(), ids, count, &body);
    rc = dvm::check_answer(rc, body);
    path.reset();
    if (rc != DVMOVIE_OK) return rc;

    reader_output<trans_kind> out;
    rc = dv_parse_trans_doc(body, std::strlen(body), &out.list, &out.count);
    dvm::release_body(body);
    // 4 (no set in the answer) is a success with an empty list.
    if (rc != DVMOVIE_OK && rc != DVMOVIE_EEMPTY) return rc;
    for (uint64_t i = 0; i < out.count; ++i) {
        if (dvm::push_trans(&out.list[i]) != DVMOVIE_OK) return DVMOVIE_ENOMEM;
        dv_free_trans(&out.list[i]);
    }
    return DVMOVIE_OK;
}

}  // extern "C"
