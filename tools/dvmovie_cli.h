// What the units of the dvmovie client share: its exit statuses, the printing
// of what the library holds, the ids of batch commands, the backend with its
// layers, and the server of `dvmovie serve`.
#pragma once

#include "dvmovie.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dvcli {

// Exit statuses. A failed library call exits with 10 + its result code.
constexpr int exit_ok = 0;
constexpr int exit_client = 1;  // the client itself failed: no data, no output
constexpr int exit_usage = 2;
constexpr int exit_library = 10;

// --- output (dvmovie_cli_output.cpp) ---------------------------------------------

enum class RecordList { basic, detail };

// Every record of the list, one JSON text per line: whole (every field its
// accessors read) or, with `exported`, as the library's own export. False when
// memory ran out; the records before stay printed.
bool print_records(RecordList list, bool exported, bool pretty);

// Every translation set, one JSON object per line; false when memory ran out.
bool print_translations(bool pretty);

// --- ids of batch commands (dvmovie_cli_ids.cpp) ------------------------------------

// The longest id line held: the bytes of a line before its comment, its line
// break aside.
constexpr size_t id_line_at_most = 256;

// "-" (standard input) or "@FILE": a word that names a list of ids.
bool names_a_list(const std::string &word);

// The ids of a batch command in their order, read a call's worth at a time:
// the words of the command line, each "-" standing for the lines of standard
// input and each "@FILE" for those of FILE, one id a line. A '#' starts a
// comment to the end of its line; blank lines, comments and the white space
// around an id are skipped; a line whose bytes before its comment are more
// than id_line_at_most, an id holding a comma, white space or a control
// character, or a source that cannot be read is refused, with a message that
// names the source and the line. However long the lists, what is held is
// one line and the ids asked for.
class IdStream {
public:
    explicit IdStream(std::vector<std::string> words);
    ~IdStream();
    IdStream(const IdStream &) = delete;
    IdStream &operator=(const IdStream &) = delete;

    // Before anything is read: every file named opens and is no directory.
    // Nothing when so, else the message of the first that does not.
    std::optional<std::string> check() const;

    // The next at most `n` ids, in place of what `ids` held; `ids` empty
    // once every list is read. Nothing when all went well, else the
    // message of the refusal (`ids` then holds no id to fetch).
    std::optional<std::string> next(size_t n, std::vector<std::string> &ids);

    // How many ids there are in all, when that is known before reading:
    // when no word names a list.
    std::optional<uint64_t> total() const { return total_; }

    struct Source;

private:
    std::vector<std::string> words_;
    size_t word_ = 0;                 // the word being read
    std::unique_ptr<Source> source_;  // its list, once opened
    std::optional<uint64_t> total_;
};

// --- the backend and its layers (dvmovie_cli_backend.cpp) ---------------------------

struct BackendOptions {
    enum class Kind { canned, stub, host };
    Kind kind = Kind::canned;
    std::string canned_dir;       // Kind::canned: an existing directory
    std::string host, ca_file;    // Kind::host; ca_file may be empty
    int32_t timeout_ms = 0;       // Kind::host, per request attempt; 0: the backend's
    uint64_t parallel = 0;        // Kind::host, requests in flight; 0: the library's
    // The request policy, installed when any of these is set.
    double rate = 0;              // requests a second; 0: no throttle
    int32_t burst = 0;            // 0: the policy's default, 1
    int32_t retry = 0;            // retries a request
    int32_t deadline_ms = 0;      // of each library request call
    int32_t breaker = 0;          // consecutive failures that open the breaker
    int32_t breaker_cooldown_ms = 0;
    // The answer store over the policy (or the backend), when a file is named.
    std::string store;
    bool offline = false;
    int64_t max_stale_s = -1;     // -1: the store's default
    int64_t store_ttl_s = -1;     // -1: each kind's default lifetime

    bool policy() const { return rate > 0 || retry > 0 || deadline_ms > 0 || breaker > 0; }
};

// The tables of one run, the outermost installed in the library: the
// observer(store(policy(backend))), each present when asked for. Released
// after dvmovie_shutdown(), outer first. Neither copied nor moved: the
// library and the layers hold pointers to its parts.
class Stack {
public:
    Stack();
    ~Stack();
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    // Makes the tables and installs them. Nothing when all went well, else
    // the exit status, with the message printed.
    std::optional<int> open(const BackendOptions &options);

    // What the store said about the answers since the last call, as lines
    // for standard error (each ending in a line break), or "": the answers
    // that were stale, and the first fault of the store's file.
    std::string take_notes();

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

// --- dvmovie serve (dvmovie_cli_serve*.cpp, built with OpenSSL and zlib) ----------

struct ServeOptions {
    std::string address = "127.0.0.1";  // as --listen gives it, without brackets
    int port = 8080;                    // 0: the system picks one
    uint64_t max_body = 1024 * 1024;    // larger request bodies get 413, decoded too
    uint64_t max_ids = 24;              // ids of one basic or detail batch, 413 beyond
    uint64_t max_connections = 4096;    // open at once; idle ones are closed first
    int32_t timeout_ms = 10000;         // for a request's headers, its body, each write
    std::string cert, key;              // both or neither: HTTPS with them
    // Faults to inject, for trying a client's resilience.
    int32_t latency_ms = 0;             // each answer held this long before it goes out
    uint32_t fail_ppm = 0;              // share of requests answered 503, in millionths
    bool down = false;                  // every connection closed at once, unanswered
};

// Answers the service's endpoints from the canned backend `canned` until
// SIGINT or SIGTERM, and returns the exit status. The first line of standard
// output is the base URL it listens on; standard error gets one line per
// request.
int serve(const ServeOptions &options, const dravik_io &canned);

}  // namespace dvcli
