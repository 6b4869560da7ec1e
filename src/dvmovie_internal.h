// Private to the library: helpers shared between its source units. Nothing
// here is exported (the build hides every symbol that lacks DVMOVIE_API).
#ifndef DVMOVIE_INTERNAL_H
#define DVMOVIE_INTERNAL_H

#include "dvmovie.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace dvm {

// Owned heap block released with free(): the RAII guard for early returns.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using unique_block = std::unique_ptr<T, free_deleter>;

// The one growth rule of every growable array in the library (result lists,
// cache, text buffers): the capacity doubles from `initial` until it holds
// `need` elements. A buffer with a hard limit passes it as `bound`: as long
// as `need` fits under the bound, the capacity stops at the bound instead of
// doubling past it, so a buffer filled up to its limit is never nearly twice
// that size. The new slots are left as realloc gives them: a text buffer
// writes them next anyway. On failure (allocation or size overflow) nothing
// changes and false is returned.
template <class T>
[[nodiscard]] bool grow_unfilled(T *&array, uint64_t &cap, uint64_t need, uint64_t initial,
                                 uint64_t bound = UINT64_MAX) noexcept {
    static_assert(std::is_trivially_copyable<T>::value, "arrays hold plain records");
    if (need <= cap) return true;
    uint64_t next = cap ? cap : initial;
    while (next < need) {
        if (next > UINT64_MAX / 2) return false;
        next *= 2;
    }
    if (next > bound && need <= bound) next = bound;
    if (next > SIZE_MAX / sizeof(T)) return false;
    void *p = std::realloc(array, static_cast<size_t>(next) * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    cap = next;
    return true;
}

// The same rule with the new slots zero-filled, which the result lists and the
// cache rely on.
template <class T>
[[nodiscard]] bool grow(T *&array, uint64_t &cap, uint64_t need, uint64_t initial,
                        uint64_t bound = UINT64_MAX) noexcept {
    const uint64_t old = cap;
    if (!grow_unfilled(array, cap, need, initial, bound)) return false;
    if (cap > old)
        std::memset(static_cast<void *>(array + old), 0,
                    static_cast<size_t>(cap - old) * sizeof(T));
    return true;
}

// calloc of n elements of T, with the count taken as at least 1.
template <class T>
T *alloc_zeroed(uint64_t n) noexcept {
    if (n == 0) n = 1;
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

// A heap copy of the n bytes at s followed by a NUL; nullptr when memory runs
// out. dv_strndup without its argument checks, inline for the readers, which
// copy every text they keep and know each length already.
inline char *copy_bytes(const char *s, size_t n) noexcept {
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (!p) return nullptr;
    // Most texts are short: two overlapping word moves copy them without a
    // library call.
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(p, &head, 8);
        std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(p, &head, 4);
        std::memcpy(p + n - 4, &tail, 4);
    } else {
        std::memcpy(p, s, n);
    }
    p[n] = '\0';
    return p;
}

// A heap text of exactly its size: `prefix` followed by fmt formatted; NULL
// when memory runs out or the format fails. Inline, so that the network
// backend's library has it too.
inline char *vformat_text(const char *prefix, const char *fmt, va_list ap) noexcept {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    const size_t head = std::strlen(prefix);
    char *out = nullptr;
    if (n >= 0 && static_cast<size_t>(n) < SIZE_MAX - head) {
        out = static_cast<char *>(std::malloc(head + static_cast<size_t>(n) + 1));
        if (out) {
            std::memcpy(out, prefix, head);
            std::vsnprintf(out + head, static_cast<size_t>(n) + 1, fmt, again);
        }
    }
    va_end(again);
    return out;
}
DVMOVIE_PRINTF(1, 2) inline char *format_text(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    char *out = vformat_text("", fmt, ap);
    va_end(ap);
    return out;
}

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

// Lazy defaults and the fetch prologue (configuration unit).
void apply_defaults() noexcept;
// The start of every fetch: lazy defaults, the result lists emptied (all but
// the title-kind query), last_error and last_http_code cleared, then code 6
// with `missing` when the arguments are not there, or 7 without a backend.
int32_t begin_fetch(bool clear_results, bool have_args, const char *missing) noexcept;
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

}  // namespace dvm

#endif
