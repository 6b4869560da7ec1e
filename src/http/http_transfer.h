// What both tables of the network backend share: the settings read from the
// caller's options, and one transfer (an easy handle with the body, headers
// and error text it gathers), set up, run and handed over the same way
// whether the plain table performs it alone or the many-request table runs it
// beside others on a multi handle.
#ifndef DVMOVIE_HTTP_TRANSFER_H
#define DVMOVIE_HTTP_TRANSFER_H

#include "dvmovie_http.h"

#include "dvmovie_util_format.h"
#include "dvmovie_util_text.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

namespace dvhttp {

constexpr int32_t default_connect_ms = 10000;
constexpr int32_t default_total_ms = 30000;
constexpr uint64_t default_max_body = 64ull << 20;
constexpr int32_t default_retry_base_ms = 500;
constexpr int32_t default_retry_max_wait_ms = 30000;
constexpr uint64_t body_initial_cap = 4096;

struct easy_cleanup {
    void operator()(CURL *h) const noexcept { curl_easy_cleanup(h); }
};
using easy_handle = std::unique_ptr<CURL, easy_cleanup>;

struct slist_free_all {
    void operator()(curl_slist *l) const noexcept { curl_slist_free_all(l); }
};
using header_list = std::unique_ptr<curl_slist, slist_free_all>;

// A table's share of libcurl's global state: taken when the table's context
// is made, given back when it goes.
struct curl_global {
    const bool held;
    curl_global() noexcept : held(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    curl_global(const curl_global &) = delete;
    curl_global &operator=(const curl_global &) = delete;
    ~curl_global() {
        if (held) curl_global_cleanup();
    }
};

// A table's options as read once, with the defaults filled in, and the
// jitter's generator.
struct settings {
    dvm::unique_block<char> ca_file;
    dvm::unique_block<char> ca_path;
    dvm::unique_block<char> user_agent;
    int32_t connect_ms = default_connect_ms;
    int32_t total_ms = default_total_ms;
    uint64_t max_body = default_max_body;
    int32_t retry_max = 0;
    int32_t retry_base_ms = default_retry_base_ms;
    int32_t retry_max_wait_ms = default_retry_max_wait_ms;
    uint64_t rng = 0;
};

// Reads the caller's options (NULL: the defaults) and seeds the generator
// with `salt`; false for options the tables refuse.
bool read_options(settings &s, const dvmovie_http_options *given, const void *salt) noexcept;

// One easy handle and the state of the transfer in progress on it.
struct transfer {
    easy_handle curl;
    // The body buffer's limit is the cap on the decoded body, so the buffer
    // never grows past the cap and its NUL.
    dvm::dv_ms body;
    // An answer's header block is being read: from the start of the transfer
    // and from each status line up to the blank line that ends the block.
    bool in_headers = false;
    char retry_after[64] = {};
    bool has_retry_after = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Where the response headers go (32 slots) and how many are there: the
    // plain table's are g_dv's, a many-request table's its answer's.
    dv_header *header_slots = nullptr;
    int32_t header_count = 0;
    // What the handle points to for the request in progress (the header
    // list), taken back by end_request().
    header_list request_headers;
    bool request_options = false;

    transfer() noexcept : body(body_initial_cap, default_max_body) {}
    transfer(const transfer &) = delete;
    transfer &operator=(const transfer &) = delete;
};

// Makes the handle and gives it every setting of the table: false when
// either fails (a libcurl that cannot honour one of them, TLS verification
// above all, must not be used). `t` must not move afterwards: the handle
// points into it.
bool make_handle(transfer &t, const settings &s) noexcept;

// One request as either table has it.
struct request_desc {
    const char *url = nullptr;
    bool post = false;
    const char *body = nullptr;  // a POST's, NULL taken as ""
    uint64_t body_len = 0;
    const char *content_type = nullptr;  // a POST's, NULL taken as "text/plain"
    const char *const *header_lines = nullptr;
    uint64_t header_line_count = 0;
};

// The URL, the method, the body and the request headers on the handle: 0, or
// -1 with the error text as fail() hands it. Whatever it set is taken back by
// end_request(), which follows every set_up(), whatever its outcome.
int32_t set_up(transfer &t, const request_desc &r, char **error_out) noexcept;
void end_request(transfer &t) noexcept;

// Empties what the attempt before gathered, before each attempt.
void begin_attempt(transfer &t) noexcept;

// The wait before retry number attempt + 1 of the 429 or 503 just answered,
// or -1 when the answer should be handed over as it is.
int64_t retry_wait_ms(settings &s, const transfer &t, int32_t attempt) noexcept;

// Whether the status asks for a retry that the settings still allow.
inline bool wants_retry(const settings &s, long status, int32_t attempt) noexcept {
    return (status == 429 || status == 503) && attempt < s.retry_max;
}

// The error text of a transfer that ended with rc (NULL when memory ran out).
char *transport_error(transfer &t, CURLcode rc) noexcept;

// The outcome of the last attempt into the caller's slots (any may be NULL);
// the body buffer is empty afterwards and, after a transport failure, the
// header count 0. body_len_out gets the body's length when one is handed
// over.
int32_t hand_over(transfer &t, CURLcode rc, long status, char **body_out, uint64_t *body_len_out,
                  int64_t *status_out, char **error_out) noexcept;

// Stores text in *error_out, or releases it when there is no slot; -1.
int32_t fail(char **error_out, char *text) noexcept;

}  // namespace dvhttp

#endif
