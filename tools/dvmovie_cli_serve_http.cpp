// dvmovie serve: the strict HTTP/1.1 request reader (see the header).
//
// The rules, each of which a lenient reader gets wrong in a way another reader
// may not: lines end in CRLF, never a bare LF or CR; the request line is
// exactly METHOD SP PATH SP HTTP/1.x; a field name is a token followed at once
// by its colon (no space before it, no NUL in it); no folded or indented field
// lines; field values hold no control bytes but HTAB; one Host; at most one
// Content-Length, digits only; Transfer-Encoding only as "chunked", and never
// with a Content-Length; chunk sizes are hex digits only. Every line and the
// head as a whole have a limit, so a request's memory is bounded before its
// end is known.
#include "dvmovie_cli_serve_http.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dvcli::http {

namespace {

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also finds the terminating NUL of its set, so without the test for 0 a NUL byte would
    // pass as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes only characters that is_hex accepted: the last return assumes A to F without a check.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// "HTTP/" DIGIT "." DIGIT
bool is_http_version(const std::string &v) {
    // Parts a well-formed but unsupported version from a malformed one: "HTTP/2.0" passes and gets
    // 505, while "HTTP/2" has six characters, fails and gets 400.
    return v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 && v[5] >= '0' && v[5] <= '9' &&
           v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

// For the log: at most this many bytes of each word of a refused request line.
constexpr size_t seen_at_most = 2048;

constexpr size_t chunk_line_at_most = 1024;
constexpr size_t inflate_step = 16 * 1024;
constexpr size_t body_kept_at_most = 64 * 1024;  // capacity kept between requests

}  // namespace

Reader::~Reader() {
    // Deleting the z_stream would not free what zlib allocated behind it; inflateEnd does.
    if (inflater_) inflateEnd(inflater_.get());
}

// Must run between two requests, since read() goes on returning done or refused until the stage
// and the refusal are cleared. The caller's input buffer is left alone, so bytes of a following
// request stay there.
void Reader::reset() {
    stage_ = Stage::request_line;
    started_ = false;
    scanned_ = head_bytes_ = fields_ = 0;
    hosts_ = lengths_ = codings_ = encodings_ = 0;
    close_asked_ = keep_alive_asked_ = false;
    transfer_coding_.clear();
    content_coding_.clear();
    length_text_.clear();
    left_ = wire_ = 0;
    head_ = Head{};
    body_.clear();
    // A large body's memory goes back once it has been answered.
    if (body_.capacity() > body_kept_at_most) std::string().swap(body_);
    refusal_ = Refusal{};
    method_seen_.clear();
    target_seen_.clear();
    // A body refused partway leaves its inflater open, so it is ended here rather than at the end
    // of the body.
    if (inflater_) {
        inflateEnd(inflater_.get());
        inflater_.reset();
    }
    inflated_end_ = false;
}

// Stores the refusal as well as returning the step; read() looks at it first, so a refused request
// stays refused however many bytes follow.
Step Reader::refuse(int status, std::string text) {
    refusal_ = Refusal{status, std::move(text)};
    return Step::refused;
}

// Returns true with one line, its CRLF removed, taken off the front of `in`; `step` is then
// untouched. On false, `step` says why: more when the LF has not come, refused when a rule is
// broken, and `in` is left as it was.
bool Reader::take_line(std::string &in, size_t limit, int too_long, std::string &line,
                       Step &step) {
    // Trailers count against the head's byte limit too; chunk size lines have only their own
    // limit.
    const bool in_head = stage_ == Stage::request_line || stage_ == Stage::fields ||
                         stage_ == Stage::trailers;
    // Starts where the last search gave up, so a line that trickles in is not searched again from
    // its beginning at each read.
    const size_t lf = in.find('\n', scanned_);
    const size_t length = lf == std::string::npos ? in.size() : lf;
    // A line may be one byte longer than the limit while its CR waits for the LF.
    if (length > limit + 1 || (lf != std::string::npos && length > limit)) {
        step = refuse(too_long, too_long == 414 ? "request line too long"
                                : too_long == 431 ? "header field line too long"
                                                  : "chunk size line too long");
        return false;
    }
    // Without an LF, `length` is all that has arrived, so an endless line is refused here before
    // its end is seen. The 1 stands for the LF.
    if (in_head && head_bytes_ + length + 1 > limits_.head_bytes) {
        step = refuse(431, "request header fields too large");
        return false;
    }
    if (lf == std::string::npos) {
        scanned_ = in.size();
        step = Step::more;
        return false;
    }
    // The test for 0 comes first because in[lf - 1] would otherwise index before the buffer.
    if (lf == 0 || in[lf - 1] != '\r') {
        step = refuse(400, "a line ends in a bare LF");
        return false;
    }
    // Leaves out the one CR that belongs to the line end; a second one, as in "a\r\r\n", stays in
    // the line and is caught below.
    line.assign(in, 0, lf - 1);
    if (line.find('\r') != std::string::npos) {
        step = refuse(400, "a bare CR in a line");
        return false;
    }
    in.erase(0, lf + 1);
    // The buffer now begins with the next line, so an old offset could skip over its LF.
    scanned_ = 0;
    head_bytes_ += lf + 1;
    return true;
}

Step Reader::request_line(const std::string &line) {
    // Empty lines before a request are allowed (RFC 9112, 2.2).
    if (line.empty()) return Step::more;
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // Kept before any check, so that a refused line can still be logged. For "GET /a HTTP/1.1",
    // sp1 is 3 and sp2 is 6, which gives a target of 6 - 3 - 1 = 2 bytes. If a space is not found,
    // npos makes the length huge and min() cuts it to the cap.
    method_seen_ = line.substr(0, std::min(sp1, seen_at_most));
    if (sp1 != std::string::npos)
        target_seen_ = line.substr(sp1 + 1, std::min(sp2 - sp1 - 1, seen_at_most));
    // Exactly two spaces are allowed, so a doubled space between words is refused as a third one.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
        return refuse(400, "bad request line");
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                version = line.substr(sp2 + 1);
    if (!is_token(method)) return refuse(400, "bad method");
    if (target.empty()) return refuse(400, "bad request target");
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            c == '#')
            return refuse(400, "bad byte in the request target");
    // Refuses the other target forms, such as a full URL or "*", so that what follows can count on
    // a leading slash.
    if (target[0] != '/') return refuse(400, "the request target must be a path");
    if (version == "HTTP/1.1")
        head_.http11 = true;
    else if (version == "HTTP/1.0")
        head_.http11 = false;
    else if (is_http_version(version))
        return refuse(505, "HTTP version not supported");
    else
        return refuse(400, "bad HTTP version");
    head_.method = std::move(method);
    head_.target = std::move(target);
    stage_ = Stage::fields;
    return Step::more;
}

// Serves header and trailer lines alike; the empty line ends the section, leading to
// head_complete() for headers and to body_complete() for trailers.
Step Reader::field_line(const std::string &line, bool trailer) {
    if (line.empty()) return trailer ? body_complete() : head_complete();
    if (line[0] == ' ' || line[0] == '\t') return refuse(400, "folded or indented field line");
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return refuse(400, "field line without a colon");
    std::string name = line.substr(0, colon);
    // Also refuses a space before the colon, since a space is no token character, and an empty
    // name.
    if (!is_token(name)) return refuse(400, "bad field name");
    size_t b = colon + 1, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    std::string value = line.substr(b, e - b);
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
        // as unsigned they are accepted.
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return refuse(400, "bad byte in a field value");
    }
    if (++fields_ > limits_.fields) return refuse(431, "too many header fields");
    // Trailers pass the same syntax checks but stop here, so a Content-Length or Connection among
    // them cannot alter a head already decided.
    if (trailer) return Step::more;  // read and ignored

    name = lower(std::move(name));
    if (name == "host") {
        // Repeats are only counted here and judged in head_complete(), once all the header lines
        // are in.
        ++hosts_;
        if (value.find_first_of(" \t") != std::string::npos) return refuse(400, "bad Host");
    } else if (name == "content-length") {
        ++lengths_;
        length_text_ = value;
    } else if (name == "transfer-encoding") {
        ++codings_;
        transfer_coding_ = lower(value);
    } else if (name == "content-encoding") {
        ++encodings_;
        content_coding_ = lower(value);
    } else if (name == "connection") {
        // A comma-separated list that may also be spread over several Connection lines; the flags
        // add up. In "keep-alive, close" the pieces end at 10 and 17, both flags are set, and
        // close wins later.
        std::string tokens = lower(value);
        size_t start = 0;
        while (start <= tokens.size()) {
            size_t comma = tokens.find(',', start);
            if (comma == std::string::npos) comma = tokens.size();
            size_t tb = start, te = comma;
            while (tb < te && (tokens[tb] == ' ' || tokens[tb] == '\t')) ++tb;
            while (te > tb && (tokens[te - 1] == ' ' || tokens[te - 1] == '\t')) --te;
            const std::string token = tokens.substr(tb, te - tb);
            if (token == "close") close_asked_ = true;
            if (token == "keep-alive") keep_alive_asked_ = true;
            start = comma + 1;
        }
    } else if (name == "expect") {
        if (lower(value) != "100-continue") return refuse(417, "expectation not supported");
        head_.expect_continue = true;
    }
    return Step::more;
}

// Settles how the body is framed from the counts and values that field_line() gathered, then
// either finishes the request or sets up the body stage.
Step Reader::head_complete() {
    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may have none.
    if (head_.http11 ? hosts_ != 1 : hosts_ > 1) return refuse(400, "a request needs one Host");
    if (lengths_ > 1) return refuse(400, "more than one Content-Length");
    if (codings_ > 1) return refuse(400, "more than one Transfer-Encoding");
    // Each would put the end of the body in a place of its own, so neither is preferred over the
    // other.
    if (codings_ && lengths_) return refuse(400, "both Transfer-Encoding and Content-Length");
    if (codings_) {
        if (!head_.http11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
        // The whole value is compared, so a list such as "gzip, chunked" is refused too.
        if (transfer_coding_ != "chunked") return refuse(501, "transfer coding not supported");
        head_.chunked = true;
    }
    if (lengths_) {
        // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot
        // overflow. Leading zeros count as digits.
        if (length_text_.empty() || length_text_.size() > 18) return refuse(400, "bad Content-Length");
        uint64_t n = 0;
        for (char c : length_text_) {
            if (c < '0' || c > '9') return refuse(400, "bad Content-Length");
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        // Refuses on the declared size, before any of the body is read. For a compressed body this
        // limits the encoded bytes; body_bytes() limits the decoded ones.
        if (n > limits_.body) return refuse(413, "request body too large");
        head_.length = n;
    }
    if (encodings_ > 1) return refuse(415, "more than one Content-Encoding");
    if (encodings_ && content_coding_ != "identity") {
        if (content_coding_ != "gzip" && content_coding_ != "x-gzip" &&
            content_coding_ != "deflate")
            return refuse(415, "content coding not supported");
        head_.compressed = true;
    }
    // HTTP/1.1 keeps the connection unless asked to close, HTTP/1.0 only when asked to keep it;
    // close wins if both were given.
    head_.keep_alive = !close_asked_ && (head_.http11 || keep_alive_asked_);
    if (!head_.chunked && head_.length == 0) {
        head_.expect_continue = false;  // nothing to continue with
        // A compressed request with no body bytes is refused in there, since its stream never
        // reached an end.
        return body_complete();
    }
    if (head_.compressed) {
        inflater_ = std::make_unique<z_stream>();
        // Null allocator fields make zlib use its own allocator; they must be set before
        // inflateInit2 reads them.
        std::memset(inflater_.get(), 0, sizeof(z_stream));
        // 15 + 32: a gzip or a zlib stream, told apart by its header.
        if (inflateInit2(inflater_.get(), 15 + 32) != Z_OK) {
            // Dropped before the throw, so that inflater_ is set only while an initialised stream
            // stands behind it and inflateEnd is never owed for a failed one.
            inflater_.reset();
            throw std::bad_alloc();
        }
    }
    stage_ = head_.chunked ? Stage::chunk_size : Stage::length_body;
    left_ = head_.length;
    return Step::more;
}

// Adds one run of body bytes to body_, inflating it if need be. The zlib state lives on between
// calls, so a compressed stream may be split anywhere, across reads or chunks.
Step Reader::body_bytes(const char *data, size_t n) {
    if (!head_.compressed) {
        if (body_.size() + n > limits_.body) return refuse(413, "request body too large");
        body_.append(data, n);
        return Step::more;
    }
    if (inflated_end_) return n ? refuse(400, "bytes after the compressed body") : Step::more;
    z_stream *z = inflater_.get();
    z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z->avail_in = static_cast<uInt>(n);
    do {
        const size_t old = body_.size();
        // One byte past the limit is enough to know that it is past.
        const size_t room = std::min<uint64_t>(inflate_step, limits_.body + 1 - old);
        body_.resize(old + room);
        z->next_out = reinterpret_cast<Bytef *>(&body_[old]);
        z->avail_out = static_cast<uInt>(room);
        const int rc = inflate(z, Z_NO_FLUSH);
        // Cuts the buffer back to what inflate really wrote, so body_.size() is again the count of
        // decoded bytes.
        body_.resize(old + room - z->avail_out);
        if (body_.size() > limits_.body) return refuse(413, "decoded request body too large");
        if (rc == Z_STREAM_END) {
            inflated_end_ = true;
            // The stream ends with its first gzip member, so a second member joined to it is
            // refused as well.
            if (z->avail_in) return refuse(400, "bytes after the compressed body");
            break;
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        // Comes up when the last pass used all the input and exactly filled the output: the loop
        // tries once more, and finding nothing left is no error.
        if (rc == Z_BUF_ERROR && z->avail_in == 0) break;
        if (rc != Z_OK) return refuse(400, "bad compressed body");
    } while (z->avail_in > 0 || z->avail_out == 0);
    return Step::more;
}

Step Reader::body_complete() {
    // The framing can be complete while the compressed stream inside it is cut short; only the
    // stream's own end mark proves it whole.
    if (head_.compressed && !inflated_end_) return refuse(400, "the compressed body ends early");
    stage_ = Stage::done;
    return Step::done;
}

// Advances as far as the bytes in `in` allow and removes what it uses; bytes after the request's
// end stay for the next one. Call it again with more bytes appended while it returns more.
Step Reader::read(std::string &in, bool at_eof) {
    if (stage_ == Stage::done) return Step::done;
    if (!refusal_.text.empty() || refusal_.status) return Step::refused;
    // Line ends alone do not start a request, so a connection closed after stray empty lines is
    // not reported as cut off.
    if (!started_ && in.find_first_not_of("\r\n") != std::string::npos) started_ = true;
    Step step = Step::more;
    std::string line;
    // In the switch, `continue` means progress was made and the loop tests `step` again; `break`
    // leads to the break below the switch, with `step` saying whether bytes are missing or the
    // request was refused.
    while (step == Step::more) {
        switch (stage_) {
        case Stage::request_line:
            if (!take_line(in, limits_.request_line, 414, line, step)) break;
            step = request_line(line);
            continue;
        case Stage::fields:
            if (!take_line(in, limits_.field_line, 431, line, step)) break;
            step = field_line(line, false);
            continue;
        case Stage::trailers:
            if (!take_line(in, limits_.field_line, 431, line, step)) break;
            step = field_line(line, true);
            continue;
        case Stage::length_body:
        case Stage::chunk_data: {
            if (in.empty()) break;
            // Takes no more than is left of the body or chunk, so that the chunk's CRLF or the
            // next request is not read as data.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
            step = body_bytes(in.data(), n);
            in.erase(0, n);
            left_ -= n;
            if (step == Step::more && left_ == 0) {
                if (stage_ == Stage::length_body)
                    step = body_complete();
                else
                    stage_ = Stage::chunk_end;
            }
            continue;
        }
        case Stage::chunk_size: {
            if (!take_line(in, chunk_line_at_most, 400, line, step)) break;
            size_t digits = 0;
            uint64_t size = 0;
            while (digits < line.size() && is_hex(line[digits])) {
                // At most 15 hex digits, or 60 bits, so the multiplication cannot overflow;
                // leading zeros count. "1a;x" gives 1 * 16 + 10 = 26.
                if (digits == 15) return refuse(400, "bad chunk size");
                size = size * 16 + hex_value(line[digits]);
                ++digits;
            }
            // Chunk extensions follow a ';' at once, and are ignored.
            if (digits == 0 || (digits < line.size() && line[digits] != ';'))
                return refuse(400, "bad chunk size");
            if (size == 0) {
                stage_ = Stage::trailers;
                // The trailers get a fresh allowance of bytes and fields instead of what the head
                // left over.
                head_bytes_ = fields_ = 0;
                continue;
            }
            // Adds up the declared chunk sizes, so a chunk that would pass the limit is refused
            // before its data arrives, compressed or not.
            if (wire_ + size > limits_.body) return refuse(413, "request body too large");
            wire_ += size;
            left_ = size;
            stage_ = Stage::chunk_data;
            continue;
        }
        case Stage::chunk_end:
            // Waits for both bytes, as the CR and the LF may come in separate reads.
            if (in.size() < 2) break;
            if (in[0] != '\r' || in[1] != '\n')
                return refuse(400, "chunk data longer than its size");
            in.erase(0, 2);
            stage_ = Stage::chunk_size;
            continue;
        case Stage::done: return Step::done;
        }
        break;  // more bytes are needed
    }
    if (step == Step::refused && stage_ == Stage::request_line && method_seen_.empty()) {
        // A request line refused before it ended: its words as far as they came.
        const size_t sp1 = in.find(' ');
        // A line that take_line refused is still at the front of `in`, which is why its words can
        // be read from there.
        method_seen_ = in.substr(0, std::min(sp1, seen_at_most));
        if (sp1 != std::string::npos)
            target_seen_ = in.substr(sp1 + 1, std::min(in.find(' ', sp1 + 1) - sp1 - 1,
                                                       seen_at_most));
    }
    // An end of input before a request has begun gives more, not a refusal, so an idle connection
    // can close without an error.
    if (step == Step::more && at_eof && (started_ || stage_ != Stage::request_line))
        return refuse(400, "the request ended early");
    return step;
}

}  // namespace dvcli::http
