// Private to the library: what its own source units share and nothing outside
// libdvmovie sees (the build hides every symbol that lacks DVMOVIE_API). What
// the companions, the client, the bindings' glue, the tests, the fuzz targets
// and the benchmarks share with the library is the internal kit of src/kit/,
// header-only, which this header brings in.
#ifndef DVMOVIE_INTERNAL_H
#define DVMOVIE_INTERNAL_H

#include "dvmovie.h"
#include "dvmovie_util_endpoints.h"
#include "dvmovie_util_format.h"
#include "dvmovie_util_memory.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace dvm {

// Copies of a fetch's text arguments, all in one heap block: the pointer
// array of the first span's entries, then the second's, then the bytes they
// point to. NULL entries stay NULL. An operation takes them before its
// prologue empties the result lists or the error text, since an application
// may pass texts that the accessors or dvmovie_last_error() handed out (a
// record's id, a related id), which that emptying releases or overwrites.
struct text_span {
    const char *const *texts = nullptr;
    uint64_t count = 0;
};
class held_texts {
public:
    held_texts() = default;
    // False when memory ran out; the object then holds nothing.
    [[nodiscard]] bool take(text_span first, text_span second = {}) noexcept;
    // Entry k of the spans taken, counted across both.
    const char *const *at(uint64_t k) const noexcept { return block_.get() + k; }
    const char *text(uint64_t k) const noexcept { return block_.get()[k]; }

private:
    unique_block<const char *> block_;
};

// The error text and the text helpers (util unit); the exported dv_set_err,
// dv_strdup, dv_join_ids and dv_url_encode are their edge.
void set_err(const char *fmt, ...) noexcept DVMOVIE_PRINTF(1, 2);
void set_err_v(const char *fmt, va_list ap) noexcept;
char *copy_text(const char *s) noexcept;  // malloc copy; nullptr for NULL or no memory
char *join_ids(const char *const *ids, uint64_t count) noexcept;
char *url_encode(const char *s) noexcept;

// Lazy defaults and the fetch prologue (configuration unit).
void apply_defaults() noexcept;
// The start of every fetch: lazy defaults, the result lists emptied (all but
// the title-kind query), last_error and last_http_code cleared, then code 6
// with `missing` when the arguments are not there, or 7 without a backend.
int32_t begin_fetch(bool clear_results, bool have_args, const char *missing) noexcept;

// The batch ceiling in force (configuration unit).
uint64_t batch_ceiling() noexcept;

// A backend's answer body, handed to the fetch once the request succeeded
// (a status of 200..299 with a body): the library's from then on, released
// through the installed table's free callback when it has one, else with
// free().
class answer_body {
public:
    answer_body() = default;
    answer_body(const answer_body &) = delete;
    answer_body &operator=(const answer_body &) = delete;
    ~answer_body() { reset(); }

    // Takes `text`, which `release` (with `ctx`; none: free()) gives back.
    void hold(char *text, void (*release)(void *, void *), void *ctx) noexcept {
        reset();
        text_ = text;
        release_ = release;
        ctx_ = ctx;
    }
    const char *text() const noexcept { return text_; }
    // Releases the body now.
    void reset() noexcept;

private:
    char *text_ = nullptr;
    void (*release_)(void *, void *) = nullptr;
    void *ctx_ = nullptr;
};

// One request of a fetch: its URL and, for a POST, its body (a comma-separated
// id list, sent as "text/plain").
struct request_text {
    unique_block<char> url;
    unique_block<char> body;
};

// The request path (request unit). A fetch's `count` requests, made and
// answered in order: make(ctx, k, r) fills request k, and a code other than
// DVMOVIE_OK stops the making there; take(ctx, k, body) reads the answer to
// request k once it succeeded. Through a plain table the requests go one at a
// time, through a dravik_io_many table dvmovie_parallel() at a time. The
// first request whose answer fails (transport failure, a status outside
// 200..299, no body: 4 "empty body"), or whose take gives another code, ends
// the exchange with that code; the answers after it are released unread.
// Each answer read leaves its status in last_http_code and its headers in
// g_dv.headers, as the request wrappers do. A request that could not be made
// ends the exchange with its code once the requests before it are read.
using make_request = int32_t (*)(void *ctx, uint64_t k, request_text &r);
using take_answer = int32_t (*)(void *ctx, uint64_t k, answer_body &body);
int32_t exchange(uint64_t count, make_request make, take_answer take, void *ctx) noexcept;

template <class Make, class Take>
int32_t exchange(uint64_t count, Make &&make, Take &&take) noexcept {
    struct both {
        Make &make;
        Take &take;
    } b{make, take};
    return exchange(
        count,
        [](void *c, uint64_t k, request_text &r) -> int32_t {
            return static_cast<both *>(c)->make(k, r);
        },
        [](void *c, uint64_t k, answer_body &a) -> int32_t {
            return static_cast<both *>(c)->take(k, a);
        },
        &b);
}

// Whether a backend of either kind is installed; removing it, table and all
// (the setters); disabling it, the tables kept (shutdown).
bool backend_installed() noexcept;
void remove_backend() noexcept;
void disable_backend() noexcept;
// Removes the installed table, plain or many, when its context is `ctx`: what
// a layer's free does before it releases the context the library would call.
void remove_backend_of(const void *ctx) noexcept;

// The section mask of a detail fetch as the library passes it on: 0 stands
// for every section. It is applied once, where a mask comes in (the fetches,
// the exported readers and cache reads); everything inside takes its mask as
// it is.
constexpr uint32_t detail_sections(uint32_t mask) noexcept { return mask ? mask : DV_DETAIL_ALL; }

// Readers (readers unit): what dv_parse_basic_doc, dv_parse_detail_doc and
// dv_parse_trans_doc do, the detail mask taken as it is.
int32_t read_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                       uint64_t *out_count, int32_t array_expected) noexcept;
int32_t read_detail_doc(const char *body, uint64_t length, dv_detail **out_records,
                        uint64_t *out_count, int32_t array_expected, uint32_t mask) noexcept;
int32_t read_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                       uint64_t *out_count) noexcept;

// Result lists (results unit): src moves into a new slot at the end of its
// list, as move_basic, move_detail and move_trans say; gives the slot, or
// none when the list cannot grow, src then unchanged and still the caller's.
dv_basic *push_basic(dv_basic *src) noexcept;
dv_detail *push_detail(dv_detail *src, uint32_t mask) noexcept;
dv_trans *push_trans(dv_trans *src) noexcept;
// Empties the three result lists, releasing their records.
void clear_results() noexcept;

// Reset states of the records (records unit).
void reset_basic(dv_basic *r) noexcept;
void reset_detail(dv_detail *r) noexcept;
// Release to the reset state, and deep copy, as dv_free_* and dv_copy_* do
// for a record that is there (the copy's mask taken literally).
void release_basic(dv_basic *r) noexcept;
void release_detail(dv_detail *r) noexcept;
void release_trans(dv_trans *r) noexcept;
int32_t copy_basic(dv_basic *dst, const dv_basic *src) noexcept;
int32_t copy_detail(dv_detail *dst, const dv_detail *src, uint32_t mask) noexcept;
// src moved into dst, which owns nothing: dst then holds exactly what a deep
// copy of src (with the section mask, taken literally) would hold, src is in
// the reset state, and nothing is allocated or copied. Lists a copy would not
// have (those of the sections left out, and blocks with a count of 0) are
// released.
void move_basic(dv_basic *dst, dv_basic *src) noexcept;
void move_detail(dv_detail *dst, dv_detail *src, uint32_t mask) noexcept;
void move_trans(dv_trans *dst, dv_trans *src) noexcept;

// The record cache (cache unit): what dv_cache_put_*, dv_cache_get_* and
// dvmovie_cache_clear do, the detail mask taken as it is.
void cache_put_basic(const dv_basic *record) noexcept;
void cache_put_detail(const dv_detail *record) noexcept;
int32_t cache_get_basic(const char *key, dv_basic *out) noexcept;
int32_t cache_get_detail(const char *key, dv_detail *out, uint32_t mask) noexcept;
void cache_clear() noexcept;

}  // namespace dvm

#endif
