// The fetch operations: the title-kind query, one title (GET, cache first),
// many titles in batches (POST), and translations (one POST).
#include "dvmovie_internal.h"
#include "dvmovie_util_kinds.h"

namespace {

// The records a reader handed out, freed on every path: the first `listed`
// of them moved into a result list and own nothing any more; the others are
// released.
template <class K>
struct reader_output {
    typename K::record *list = nullptr;
    uint64_t count = 0;
    uint64_t listed = 0;
    reader_output() = default;
    reader_output(const reader_output &) = delete;
    reader_output &operator=(const reader_output &) = delete;
    ~reader_output() {
        for (uint64_t i = listed; i < count; ++i) K::release(&list[i]);
        std::free(list);
    }
    // Moves the next record into its result list; the cache, for the kinds it
    // keeps, copies it from there. False when the list cannot grow.
    [[nodiscard]] bool list_next(uint32_t mask) noexcept {
        typename K::record *kept = K::push(&list[listed], mask);
        if (!kept) return false;
        ++listed;
        if constexpr (K::is_cached) K::cache_put(kept);
        return true;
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
    dvm::unique_block<char> id(dvm::url_encode(imdb_id));
    dvm::unique_block<char> lang(dvm::url_encode(language && *language ? language : "en-US"));
    if (!id || !lang) return nullptr;
    return request_url("%s?imdbId=%s&language=%s", path, id.get(), lang.get());
}

// The prologue of the record fetches, with their text arguments copied into
// `held` before the result lists are emptied: a chained fetch passes texts
// that the lists own (dvmovie_basic_imdb_id(0), a related id). Nothing is
// copied for a call refused at once; a copy that runs out of memory is 8
// once the arguments and the backend have been checked.
int32_t begin_record_fetch(bool have_args, const char *missing, dvm::held_texts &held,
                           dvm::text_span first, dvm::text_span second = {}) noexcept {
    const bool held_ok = !have_args || !dvm::backend_installed() || held.take(first, second);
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
    // the previous request's headers stay in place. The copy the cache hands
    // out moves on into the list.
    typename K::record cached{};
    if (K::cache_get(imdb_id, &cached, mask)) {
        rc = K::push(&cached, mask) ? DVMOVIE_OK : DVMOVIE_ENOMEM;
        K::release(&cached);
        return rc;
    }
    K::release(&cached);  // a failed copy may have left part of itself

    return dvm::exchange(
        1,
        [&](uint64_t, dvm::request_text &r) -> int32_t {
            r.url.reset(mkurl_get(K::single_path, imdb_id, language));
            return r.url ? DVMOVIE_OK : DVMOVIE_ENOMEM;
        },
        [&](uint64_t, dvm::answer_body &body) -> int32_t {
            reader_output<K> out;
            int32_t read = K::read_answer(body.text(), &out.list, &out.count, 0, mask);
            body.reset();
            if (read != DVMOVIE_OK) return read;
            // Only the first record of the answer is exposed and cached.
            return out.list_next(mask) ? DVMOVIE_OK : DVMOVIE_ENOMEM;
        });
}

// A POST of n ids: its request.
int32_t post_ids(dvm::request_text &r, const char *path, const char *const *ids,
                 uint64_t n) noexcept {
    r.body.reset(dvm::join_ids(ids, n));
    if (!r.body) return DVMOVIE_ENOMEM;
    r.url.reset(request_url("%s", path));
    return r.url ? DVMOVIE_OK : DVMOVIE_ENOMEM;
}

// An answer to a POST, read as an array: every record moves into its list and
// is copied into the cache when the kind is kept there. An answer without
// any record (4 from the reader) adds nothing and is a success. What earlier
// answers appended stays whatever the code.
template <class K>
int32_t list_answer(dvm::answer_body &body, uint32_t mask) noexcept {
    reader_output<K> out;
    int32_t rc = K::read_answer(body.text(), &out.list, &out.count, 1, mask);
    body.reset();
    if (rc != DVMOVIE_OK && rc != DVMOVIE_EEMPTY) return rc;
    while (out.listed < out.count)
        if (!out.list_next(mask)) return DVMOVIE_ENOMEM;
    return DVMOVIE_OK;
}

// The batches of at most the ceiling's ids, their answers read in batch
// order: the first failing batch ends the call, the earlier ones stay.
template <class K>
int32_t fetch_batches(const char *const *ids, uint64_t count, uint32_t mask) noexcept {
    dvm::held_texts held;
    int32_t rc = begin_record_fetch(ids && count, "ids required", held, {ids, count});
    if (rc != DVMOVIE_OK) return rc;
    ids = held.at(0);
    const uint64_t ceiling = dvm::batch_ceiling();
    const uint64_t batches = count / ceiling + (count % ceiling ? 1 : 0);
    return dvm::exchange(
        batches,
        [&](uint64_t k, dvm::request_text &r) -> int32_t {
            const uint64_t pos = k * ceiling;
            const uint64_t n = count - pos < ceiling ? count - pos : ceiling;
            char path[256];
            K::batch_path(path, n);
            return post_ids(r, path, ids + pos, n);
        },
        [&](uint64_t, dvm::answer_body &body) -> int32_t {
            return list_answer<K>(body, mask);
        });
}

}  // namespace

extern "C" {

DVMOVIE_API int32_t dvmovie_is_movie(const char *imdb_id, int32_t *is_movie) {
    if (is_movie) *is_movie = 0;
    // The title-kind query leaves the result lists alone, but its prologue
    // empties the message, which may be the id: the id is encoded (a copy)
    // before it, for a call that passes the checks.
    const bool have_id = imdb_id && *imdb_id;
    dvm::unique_block<char> id(have_id && dvm::backend_installed() ? dvm::url_encode(imdb_id)
                                                                    : nullptr);
    int32_t rc = dvm::begin_fetch(false, have_id, "imdb_id required");
    if (rc != DVMOVIE_OK) return rc;
    if (!id) return DVMOVIE_ENOMEM;
    return dvm::exchange(
        1,
        [&](uint64_t, dvm::request_text &r) -> int32_t {
            r.url.reset(request_url("%s?imdbId=%s",
                                    dvm::endpoint_of(dvm::endpoint::is_movie).path, id.get()));
            id.reset();
            return r.url ? DVMOVIE_OK : DVMOVIE_ENOMEM;
        },
        [&](uint64_t, dvm::answer_body &body) -> int32_t {
            const char *p = body.text();
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
            int32_t read = DVMOVIE_OK;
            if (std::strncmp(p, "true", 4) == 0) {
                if (is_movie) *is_movie = 1;
            } else if (std::strncmp(p, "false", 5) != 0) {
                dvm::set_err("unexpected IsMovie body");
                read = DVMOVIE_EBADANSWER;
            }
            return read;
        });
}

DVMOVIE_API int32_t dvmovie_get_basic(const char *imdb_id, const char *language) {
    return fetch_one<dvm::basic_kind>(imdb_id, language, 0);
}

DVMOVIE_API int32_t dvmovie_get_detail(const char *imdb_id, const char *language,
                                       uint32_t sections) {
    return fetch_one<dvm::detail_kind>(imdb_id, language, dvm::detail_sections(sections));
}

DVMOVIE_API int32_t dvmovie_get_basics(const char *const *ids, uint64_t count) {
    return fetch_batches<dvm::basic_kind>(ids, count, 0);
}

DVMOVIE_API int32_t dvmovie_get_details(const char *const *ids, uint64_t count,
                                        const void * /* reserved: never read */,
                                        uint32_t sections) {
    return fetch_batches<dvm::detail_kind>(ids, count, dvm::detail_sections(sections));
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
    dvm::unique_block<char> p1(dvm::url_encode(part1 ? part1 : "zh"));
    dvm::unique_block<char> p2(dvm::url_encode(part2 ? part2 : "CN"));
    if (!p1 || !p2) return DVMOVIE_ENOMEM;
    // The path is sized to what it holds: a fixed buffer would cut long parts
    // and send a different query than the caller asked for.
    dvm::unique_block<char> path(
        dvm::format_text("%s?read=true&getKeys=false&part1=%s&part2=%s",
                         dvm::endpoint_of(dvm::endpoint::translations).path, p1.get(), p2.get()));
    if (!path) return DVMOVIE_ENOMEM;
    p1.reset();
    p2.reset();

    // All ids go in one request, whatever the batch ceiling.
    return dvm::exchange(
        1,
        [&](uint64_t, dvm::request_text &r) -> int32_t {
            return post_ids(r, path.get(), ids, count);
        },
        [&](uint64_t, dvm::answer_body &body) -> int32_t {
            return list_answer<dvm::trans_kind>(body, 0);
        });
}

}  // extern "C"
