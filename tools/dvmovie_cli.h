// What the units of the dvmovie client share: its exit statuses, the printing
// of what the library holds, and the server of `dvmovie serve`.
#pragma once

#include "dvmovie.h"

#include <cstdint>
#include <string>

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

// --- dvmovie serve (dvmovie_cli_serve*.cpp, built with OpenSSL and zlib) ----------

struct ServeOptions {
    std::string address = "127.0.0.1";  // as --listen gives it, without brackets
    int port = 8080;                    // 0: the system picks one
    uint64_t max_body = 1024 * 1024;    // larger request bodies get 413, decoded too
    uint64_t max_ids = 24;              // ids of one basic or detail batch, 413 beyond
    uint64_t max_connections = 4096;    // open at once; idle ones are closed first
    int32_t timeout_ms = 10000;         // for a request's headers, its body, each write
    std::string cert, key;              // both or neither: HTTPS with them
};

// Answers the service's endpoints from the canned backend `canned` until
// SIGINT or SIGTERM, and returns the exit status. The first line of standard
// output is the base URL it listens on; standard error gets one line per
// request.
int serve(const ServeOptions &options, const dravik_io &canned);

}  // namespace dvcli
