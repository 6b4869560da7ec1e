// dvmovie serve: the HTTP/1.1 request reader. A request is read strictly, byte
// by byte as it arrives, within fixed limits: anything HTTP/1.1 does not allow,
// or that two readers could frame differently, is refused with its status, so
// that what serve answers is never a guess about where a request ends.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dvcli::http {

struct Limits {
    size_t request_line = 8 * 1024;  // 414 beyond
    size_t field_line = 8 * 1024;    // 431 beyond, as for the two below
    size_t head_bytes = 32 * 1024;   // request line and fields together
    size_t fields = 100;
    uint64_t body = 1024 * 1024;     // 413 beyond, counted after decoding too
};

// Why a request was refused: its status and a short plain-text reason.
struct Refusal {
    int status = 0;
    std::string text;
};

struct Head {
    std::string method, target;
    bool http11 = true;
    bool keep_alive = true;
    bool chunked = false;
    uint64_t length = 0;  // of the body when not chunked
    bool compressed = false;  // Content-Encoding gzip or deflate
    bool expect_continue = false;
};

enum class Step { more, done, refused };

// Reads one request after another from the bytes of a connection.
class Reader {
public:
    explicit Reader(const Limits &limits) : limits_(limits) {}
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Ready for the next request.
    void reset();

    // Takes what it can from the front of `in`: more (it needs more bytes),
    // done (head and body read; what follows in `in` is the next request's) or
    // refused (refusal() says why; the connection cannot be read on). With
    // at_eof, no more bytes will come: a request begun is refused.
    Step read(std::string &in, bool at_eof);

    // Some byte of this request has been read (leading empty lines aside).
    bool started() const { return started_; }
    bool head_done() const { return stage_ > Stage::fields; }
    // The head is read and asks for "100 Continue" before its body.
    bool wants_continue() const { return head_done() && head_.expect_continue && stage_ != Stage::done; }
    const Head &head() const { return head_; }
    std::string &body() { return body_; }
    const Refusal &refusal() const { return refusal_; }
    // The request line's first two words as far as they were read (raw bytes,
    // possibly cut), for the log of a refused request.
    const std::string &method_seen() const { return method_seen_; }
    const std::string &target_seen() const { return target_seen_; }

private:
    enum class Stage { request_line, fields, length_body, chunk_size, chunk_data, chunk_end,
                       trailers, done };

    Step refuse(int status, std::string text);
    // The next whole line at the front of `in` into `line` (without CRLF), or
    // false when it has not all come; refuses a line that breaks the rules.
    bool take_line(std::string &in, size_t limit, int too_long, std::string &line, Step &step);
    Step request_line(const std::string &line);
    Step field_line(const std::string &line, bool trailer);
    Step head_complete();
    Step body_bytes(const char *data, size_t n);
    Step body_complete();

    const Limits &limits_;
    Stage stage_ = Stage::request_line;
    bool started_ = false;
    size_t scanned_ = 0;      // bytes at the front of `in` known to hold no LF
    size_t head_bytes_ = 0;   // of the head (or trailers) so far
    size_t fields_ = 0;
    int hosts_ = 0, lengths_ = 0, codings_ = 0, encodings_ = 0;
    bool close_asked_ = false, keep_alive_asked_ = false;
    std::string transfer_coding_, content_coding_, length_text_;
    uint64_t left_ = 0;       // of the body or the current chunk
    uint64_t wire_ = 0;       // body bytes as sent (chunk data)
    Head head_;
    std::string body_;
    Refusal refusal_;
    std::string method_seen_, target_seen_;
    std::unique_ptr<z_stream> inflater_;
    bool inflated_end_ = false;
};

}  // namespace dvcli::http
