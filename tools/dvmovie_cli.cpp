// dvmovie: a command-line client of libdvmovie, an example of using it, and a
// tool for integrators.
//
// Each fetching command makes one library call (a batch command one for each
// slice of its ids) and prints what the library holds afterwards
// (dvmovie_cli_output.cpp). The backend and its layers are made in
// dvmovie_cli_backend.cpp, id lists are read in dvmovie_cli_ids.cpp. `serve`
// answers the service's endpoints over HTTP from the canned backend
// (dvmovie_cli_serve.cpp), so that an application's own network code can be
// tried against them. This file reads and checks the command line, sets up the
// backend and runs the command.
#include "dvmovie.h"
#include "dvmovie_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifndef DVMOVIE_CANNED_REL
#define DVMOVIE_CANNED_REL "../share/dvmovie/canned"
#endif
#ifndef DVMOVIE_CANNED_INSTALLED
#define DVMOVIE_CANNED_INSTALLED "/usr/local/share/dvmovie/canned"
#endif

namespace {

using dvcli::exit_client;
using dvcli::exit_library;
using dvcli::exit_ok;
using dvcli::exit_usage;

// The whole of --help, and the source of the man page (help2man): sections are
// the lines that end in ':', options the indented lines that start with '-'.
constexpr char usage_text[] =
    "Usage: dvmovie [--canned DIR | --stub | --host URL] [OPTION]... COMMAND ID...\n"
    "  or:  dvmovie serve [--canned DIR] [--listen ADDR:PORT] [SERVING OPTION]...\n"
    "Fetch titles through libdvmovie and print what it holds, or answer the\n"
    "service's endpoints from canned data for an application to try its own\n"
    "network code against.\n"
    "\n"
    "Commands:\n"
    "  is-movie ID                  print true or false\n"
    "  basic ID [--lang L]          the basic record of one title\n"
    "  detail ID [--lang L] [--sections LIST]\n"
    "                               the detail record of one title\n"
    "  basics ID...                 the basic records of many titles\n"
    "  details ID... [--sections LIST]\n"
    "                               the detail records of many titles\n"
    "  translations ID... [--part1 X] [--part2 Y]\n"
    "                               the translations of many titles (default zh, CN)\n"
    "  serve                        an HTTP server answering every endpoint the\n"
    "                               library calls from the canned data, until\n"
    "                               SIGINT or SIGTERM\n"
    "\n"
    "Lists of ids:\n"
    "  The ids of basics, details and translations may also come one a line from\n"
    "  standard input (an ID of -) or from a file (@FILE), as many as there are:\n"
    "  a # starts a comment to the end of its line; blank lines, comments and the\n"
    "  white space around an id are skipped; a line holds at most 256 bytes\n"
    "  before its comment and an id no comma, white space or control character.\n"
    "  The ids are read, fetched and printed 24 x N at a time (N the requests in\n"
    "  flight, 16 unless --parallel says), so memory does not grow with the\n"
    "  lists. A file that cannot be opened is refused before anything is\n"
    "  fetched; a bad line found later is refused when it is reached, as a\n"
    "  usage error, with the records of the ids before its call printed.\n"
    "\n"
    "Backends:\n"
    "  --canned DIR     answer from the canned JSON files in DIR\n"
    "                   (default: the sample data installed with dvmovie)\n"
    "  --stub           the stub backend: every request fails\n"
    "  --host URL       ask the service at URL over the network (http:// or https://;\n"
    "                   https:// is assumed without a scheme), the requests of a\n"
    "                   batch command side by side\n"
    "  --ca-file FILE   with --host: also trust the CA certificates in FILE (PEM)\n"
    "  --timeout SECONDS\n"
    "                   with --host: give up on a request after SECONDS (default 30)\n"
    "  --parallel N     with --host: at most N requests in flight at once, from 1\n"
    "                   to 64 (default 16)\n"
    "\n"
    "Requests:\n"
    "  --rate N[/BURST] send at most N requests a second (a number above 0), and\n"
    "                   at most BURST at once (default 1)\n"
    "  --retry N        send a request again, up to N times (0 to 10), after a\n"
    "                   transport failure or an answer 429, 502, 503 or 504: when\n"
    "                   its Retry-After says, else after a growing back-off\n"
    "  --deadline SECONDS\n"
    "                   give the requests sent together SECONDS: one that could\n"
    "                   only start later, waiting for --rate or --breaker, fails\n"
    "                   at once, and a retry that would start later is not made\n"
    "  --breaker N[/SECONDS]\n"
    "                   after N consecutive failures (transport failures, 5xx),\n"
    "                   or at once after a 401 or 403, fail every request at once\n"
    "                   for SECONDS (default 30), then let one through to probe\n"
    "\n"
    "Answer store:\n"
    "  --store FILE     keep the answers in the file FILE, made when missing, and\n"
    "                   answer from it while they are fresh; a stored answer\n"
    "                   stands in when its request fails\n"
    "  --offline        with --store: send no request; answer from FILE, fresh or\n"
    "                   stale, or fail\n"
    "  --max-stale SECONDS\n"
    "                   with --store: how far past its lifetime a stored answer\n"
    "                   may stand in for a failure, 0 for never (default 604800,\n"
    "                   7 days)\n"
    "  --store-ttl SECONDS\n"
    "                   with --store: the lifetime of the answers this run stores\n"
    "                   that do not give their own (default 86400 for is-movie\n"
    "                   and basic records, 21600 for details and translations)\n"
    "\n"
    "Options:\n"
    "  --lang L         language of the answer (default en-US)\n"
    "  --sections LIST  detail lists to read, comma-separated: cast, pictures,\n"
    "                   providers, videos, or all (default all)\n"
    "  --export         print records as the library's compact export\n"
    "                   (dvmovie_basic_to_json, dvmovie_detail_to_json)\n"
    "  --pretty         indent the JSON output\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Serving:\n"
    "  --listen ADDR:PORT\n"
    "                   the address to listen on (default 127.0.0.1:8080; IPv6 as\n"
    "                   [::1]:8080); port 0 picks a free one\n"
    "  --max-body BYTES answer larger request bodies with 413, also once decoded\n"
    "                   (default 1M; K, M and G count 1024, 1024^2, 1024^3)\n"
    "  --max-ids N      answer a basic or detail batch of more than N ids with 413\n"
    "                   (default 24, the service's batch ceiling)\n"
    "  --max-connections N\n"
    "                   keep at most N connections open; when full, idle ones are\n"
    "                   closed first (default 4096)\n"
    "  --timeout SECONDS\n"
    "                   close a connection whose TLS handshake and request headers\n"
    "                   are not in within SECONDS of its start or of its last\n"
    "                   answer (408 once a request has begun), whose body takes as\n"
    "                   long again, or whose answer makes no progress for as long\n"
    "                   (default 10)\n"
    "  --cert FILE      with --key: serve HTTPS with this certificate chain (PEM)\n"
    "  --key FILE       the certificate's private key (PEM)\n"
    "  --latency MS     hold each answer MS milliseconds (0 to 60000) once it is\n"
    "                   ready, while other connections are served on\n"
    "  --fail-rate P    answer the share P (0 to 1) of the requests with 503 and\n"
    "                   Retry-After 1 instead, spread evenly and the same on every\n"
    "                   run: request k (from 1, in the order read) fails when\n"
    "                   floor(k*P) > floor((k-1)*P), so 0.5 fails every second\n"
    "  --down           accept every connection and close it at once, without\n"
    "                   reading it or answering: a transport failure to clients\n"
    "\n"
    "Output:\n"
    "  Records are printed one per line, whole: every field the library's\n"
    "  accessors read, named as in dv_basic and dv_detail, lists as arrays of\n"
    "  their entries. Absent texts and an absent rating are null, is_tv is true,\n"
    "  false or null, other numbers are printed as the accessors return them (an\n"
    "  absent year is -1). For example (shortened):\n"
    "    {\"imdb_id\":\"tt0111161\",...,\"year\":1994,...,\"genres\":[\"Drama\"],...}\n"
    "  With --export, as the library exports them (list sizes, not entries):\n"
    "    {\"imDbId\":\"tt0111161\",...,\"startYear\":1994,...,\"nCasts\":3,...}\n"
    "  is-movie prints true or false; translations one {\"imDbId\",\"items\"} object\n"
    "  per title. With --store, records that came from stale answers are printed\n"
    "  as any others, and standard error says so after each call, as\n"
    "    dvmovie: stale answer, stored 86410 s ago, 10 s past its lifetime\n"
    "  or, for several, dvmovie: 3 stale answers, the stalest stored ...\n"
    "  A batch command of more than one call shows its progress on standard\n"
    "  error while that is a terminal: titles done, of how many when no list is\n"
    "  read, and titles a second (384/1000 titles, 1520/s).\n"
    "  serve prints the base URL it listens on as its first line, such as\n"
    "  http://127.0.0.1:8080, and logs one line per answer on standard error\n"
    "  once it is delivered: method, path, status, body bytes,\n"
    "  milliseconds; an answer not delivered whole says how much of it was and\n"
    "  why not. A fault injected is named at the end, as in\n"
    "    ... 503 30 bytes 250.3 ms, injected: 503 by --fail-rate, held 250 ms by --latency\n"
    "  and with --down each connection is logged as\n"
    "    - - closed at once without an answer, injected: --down\n"
    "\n"
    "Exit status:\n"
    "  0   success (serve: stopped by SIGINT or SIGTERM)\n"
    "  1   the client failed (sample data not found, network backend not set up,\n"
    "      the store not usable, output not written; serve could not listen, or\n"
    "      could not start for want of memory or a thread)\n"
    "  2   bad command line, or a list of ids that cannot be read or is refused\n"
    "  11  transport failure (result code 1)\n"
    "  12  HTTP status outside 200-299 (result code 2)\n"
    "  13  unreadable answer (result code 3)\n"
    "  14  no usable payload (result code 4)\n"
    "  16  required argument missing (result code 6)\n"
    "  17  no backend installed (result code 7)\n"
    "  18  out of memory (result code 8)\n";

// Commands are bits, so that each option says which commands it applies to.
enum Command : unsigned {
    is_movie = 1u << 0,
    basic = 1u << 1,
    detail = 1u << 2,
    basics = 1u << 3,
    details = 1u << 4,
    translations = 1u << 5,
    serve = 1u << 6,
};
constexpr unsigned records = basic | detail | basics | details;
constexpr unsigned fetching = is_movie | records | translations;
constexpr unsigned any_command = fetching | serve;

enum class Ids { none, one, many };

struct CommandInfo {
    const char *name;
    Command command;
    Ids ids;
};

constexpr CommandInfo commands[] = {
    {"is-movie", is_movie, Ids::one},     {"basic", basic, Ids::one},
    {"detail", detail, Ids::one},         {"basics", basics, Ids::many},
    {"details", details, Ids::many},      {"translations", translations, Ids::many},
    {"serve", serve, Ids::none},
};

struct Section {
    const char *name;
    uint32_t bit;
};
constexpr Section sections[] = {
    {"cast", DV_DETAIL_CAST},           {"pictures", DV_DETAIL_PICTURES},
    {"providers", DV_DETAIL_PROVIDERS}, {"videos", DV_DETAIL_VIDEOS},
    {"all", DV_DETAIL_ALL},
};

struct Args {
    const CommandInfo *command = nullptr;
    std::vector<std::string> ids;          // as the command line gives them
    std::unique_ptr<dvcli::IdStream> list;  // of a batch command: its ids, read as it runs
    std::optional<std::string> canned, lang, sections, part1, part2, host, ca_file, timeout;
    std::optional<std::string> parallel, rate, retry, deadline, breaker;
    std::optional<std::string> store, max_stale, store_ttl;
    std::optional<std::string> listen, max_body, max_ids, max_connections, cert, key;
    std::optional<std::string> latency, fail_rate;
    bool stub = false, pretty = false, exported = false, help = false, version = false;
    bool offline = false, down = false;
    uint32_t mask = 0;  // 0: all sections
    dvcli::BackendOptions backend;
    dvcli::ServeOptions serve;
};

struct UsageError {
    std::string message;
};
using Checked = std::optional<UsageError>;  // none: the command line is good so far

struct Valued {
    const char *name;
    std::optional<std::string> Args::*field;
    unsigned applies_to;
};
constexpr Valued valued_options[] = {
    {"--canned", &Args::canned, any_command},
    {"--lang", &Args::lang, basic | detail},
    {"--sections", &Args::sections, detail | details},
    {"--part1", &Args::part1, translations},
    {"--part2", &Args::part2, translations},
    {"--host", &Args::host, fetching},
    {"--ca-file", &Args::ca_file, fetching},
    {"--timeout", &Args::timeout, fetching | serve},
    {"--parallel", &Args::parallel, fetching},
    {"--rate", &Args::rate, fetching},
    {"--retry", &Args::retry, fetching},
    {"--deadline", &Args::deadline, fetching},
    {"--breaker", &Args::breaker, fetching},
    {"--store", &Args::store, fetching},
    {"--max-stale", &Args::max_stale, fetching},
    {"--store-ttl", &Args::store_ttl, fetching},
    {"--listen", &Args::listen, serve},
    {"--max-body", &Args::max_body, serve},
    {"--max-ids", &Args::max_ids, serve},
    {"--max-connections", &Args::max_connections, serve},
    {"--cert", &Args::cert, serve},
    {"--key", &Args::key, serve},
    {"--latency", &Args::latency, serve},
    {"--fail-rate", &Args::fail_rate, serve},
};

struct Flag {
    const char *name;
    bool Args::*field;
    unsigned applies_to;
};
constexpr Flag flag_options[] = {
    {"--stub", &Args::stub, fetching},       {"--pretty", &Args::pretty, fetching},
    {"--export", &Args::exported, records},  {"--help", &Args::help, any_command},
    {"-h", &Args::help, any_command},        {"--version", &Args::version, any_command},
    {"--offline", &Args::offline, fetching}, {"--down", &Args::down, serve},
};

// Commands, sections and options are looked up by name in their tables.
template <typename Entry, size_t N>
const Entry *find_named(const Entry (&table)[N], const std::string &name) {
    for (const auto &e : table)
        if (name == e.name) return &e;
    return nullptr;
}

std::optional<uint32_t> parse_sections(const std::string &list) {
    uint32_t mask = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const Section *found = find_named(sections, list.substr(start, end - start));
        if (!found) return std::nullopt;
        mask |= found->bit;
        start = end + 1;
    }
    return mask;
}

// --- reading the command line -------------------------------------------------

// One option, with its value: after '=' in the same word or, for an option
// that takes one, the next word (i then moves past it).
Checked read_option(const std::string &arg, int argc, char **argv, int &i, Args &a) {
    std::string name = arg;
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
    if (const Flag *f = find_named(flag_options, name)) {
        if (value) return UsageError{"option " + name + " takes no value"};
        a.*(f->field) = true;
    } else if (const Valued *v = find_named(valued_options, name)) {
        if (!value && i + 1 >= argc) return UsageError{"option " + name + " needs a value"};
        a.*(v->field) = value ? *value : argv[++i];
    } else {
        return UsageError{"unknown option " + arg};
    }
    return std::nullopt;
}

// Options may come before or after the command, and a later option wins over
// an earlier one. Everything that is not an option goes to words, in order.
Checked read_words(int argc, char **argv, Args &a, std::vector<std::string> &words) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-")
            words.push_back(arg);
        else if (arg == "--")
            options_done = true;
        else if (auto err = read_option(arg, argc, argv, i, a))
            return err;
    }
    return std::nullopt;
}

// --- checking it ----------------------------------------------------------------

// The command, its ids, and the options that go with it.
Checked check_command(const std::vector<std::string> &words, Args &a) {
    if (words.empty()) return UsageError{"no command given"};
    a.command = find_named(commands, words[0]);
    if (!a.command) return UsageError{"unknown command " + words[0]};
    a.ids.assign(words.begin() + 1, words.end());
    const CommandInfo &c = *a.command;
    const std::string name = c.name;
    if (c.ids == Ids::none && !a.ids.empty()) return UsageError{name + " takes no IMDb id"};
    if (c.ids != Ids::none && a.ids.empty()) return UsageError{name + " needs an IMDb id"};
    if (c.ids == Ids::one && a.ids.size() > 1)
        return UsageError{name + " takes exactly one IMDb id"};
    if (c.ids == Ids::one && dvcli::names_a_list(a.ids[0]))
        return UsageError{"ids from - or @FILE are for basics, details and translations"};
    auto refuse = [&](const char *option) {
        return UsageError{std::string("option ") + option + " does not apply to " + name};
    };
    for (const Valued &v : valued_options)
        if (a.*(v.field) && !(v.applies_to & c.command)) return refuse(v.name);
    for (const Flag &f : flag_options)
        if (a.*(f.field) && !(f.applies_to & c.command)) return refuse(f.name);
    if (a.sections) {
        auto mask = parse_sections(*a.sections);
        if (!mask) return UsageError{"bad --sections list: " + *a.sections};
        a.mask = *mask;
    }
    return std::nullopt;
}

Checked check_host(std::string &host) {
#ifndef DVMOVIE_HAVE_HTTP
    (void)host;
    return UsageError{"--host: this dvmovie was built without the network backend"};
#else
    // The library keeps at most 255 bytes of the base URL and appends
    // "/api/...": a longer one would silently name another service.
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty()) return UsageError{"--host needs a URL"};
    if (host.size() > 255) return UsageError{"--host: the URL is longer than 255 bytes"};
    return std::nullopt;
#endif
}

// A number of seconds above 0, at most a day, in whole milliseconds.
Checked check_seconds(const char *option, const std::string &text, int32_t &ms) {
    char *end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400)
        return UsageError{std::string(option) +
                          " needs a number of seconds above 0, at most 86400: " + text};
    ms = static_cast<int32_t>(std::ceil(seconds * 1000));
    return std::nullopt;
}

// A whole number from `least` to `most`, in decimal digits only.
Checked check_whole(const char *option, const std::string &text, uint64_t least, uint64_t most,
                    uint64_t &n) {
    const UsageError bad{std::string(option) + " needs a whole number from " +
                         std::to_string(least) + " to " + std::to_string(most) + ": " + text};
    if (text.empty() || text.size() > 12) return bad;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return bad;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < least || v > most) return bad;
    n = v;
    return std::nullopt;
}

template <typename T>
Checked check_whole_as(const char *option, const std::string &text, uint64_t least,
                       uint64_t most, T &out) {
    uint64_t n = 0;
    if (auto err = check_whole(option, text, least, most, n)) return err;
    out = static_cast<T>(n);
    return std::nullopt;
}

// What comes before and after the first '/' of a text, the second part none
// when there is no '/'.
std::pair<std::string, std::optional<std::string>> split_slash(const std::string &text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return {text, std::nullopt};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

// --rate N[/BURST]: N requests a second, a number above 0.
Checked check_rate(const std::string &text, dvcli::BackendOptions &o) {
    const auto [rate, burst] = split_slash(text);
    char *end = nullptr;
    const double n = std::strtod(rate.c_str(), &end);
    if (rate.empty() || *end != '\0' || !std::isfinite(n) || n <= 0 || n > 1000000)
        return UsageError{"--rate needs N[/BURST], N requests a second above 0 and at most "
                          "1000000, BURST a whole number: " + text};
    o.rate = n;
    if (burst) return check_whole_as("--rate's BURST", *burst, 1, 1000000, o.burst);
    return std::nullopt;
}

// --breaker N[/SECONDS]
Checked check_breaker(const std::string &text, dvcli::BackendOptions &o) {
    const auto [failures, seconds] = split_slash(text);
    if (auto err = check_whole_as("--breaker", failures, 1, 1000, o.breaker)) return err;
    if (seconds) return check_seconds("--breaker's SECONDS", *seconds, o.breaker_cooldown_ms);
    return std::nullopt;
}

// The layers: the request policy over any backend, the answer store over it.
Checked check_layers(Args &a) {
    dvcli::BackendOptions &o = a.backend;
    if (a.parallel && !a.host) return UsageError{"option --parallel needs --host"};
    if (a.parallel)
        if (auto err = check_whole("--parallel", *a.parallel, 1, 64, o.parallel)) return err;
    if (a.rate)
        if (auto err = check_rate(*a.rate, o)) return err;
    if (a.retry)
        if (auto err = check_whole_as("--retry", *a.retry, 0, 10, o.retry)) return err;
    if (a.deadline)
        if (auto err = check_seconds("--deadline", *a.deadline, o.deadline_ms)) return err;
    if (a.breaker)
        if (auto err = check_breaker(*a.breaker, o)) return err;
    const std::pair<const char *, bool> store_options[] = {
        {"--offline", a.offline},
        {"--max-stale", a.max_stale.has_value()},
        {"--store-ttl", a.store_ttl.has_value()},
    };
    for (const auto &[name, given] : store_options)
        if (given && !a.store) return UsageError{std::string("option ") + name + " needs --store"};
    if (!a.store) return std::nullopt;
#ifndef DVMOVIE_HAVE_STORE
    return UsageError{"--store: this dvmovie was built without the answer store (SQLite)"};
#else
    // Ten years: the most any lifetime or staleness may say.
    constexpr uint64_t longest_s = uint64_t{10} * 365 * 86400;
    if (a.store->empty()) return UsageError{"--store needs a file"};
    o.store = *a.store;
    o.offline = a.offline;
    if (a.max_stale)
        if (auto err = check_whole_as("--max-stale", *a.max_stale, 0, longest_s, o.max_stale_s))
            return err;
    if (a.store_ttl)
        if (auto err = check_whole_as("--store-ttl", *a.store_ttl, 0, longest_s, o.store_ttl_s))
            return err;
    return std::nullopt;
#endif
}

// One backend, and the network options only with the network backend.
Checked check_backend(Args &a) {
    if ((a.stub ? 1 : 0) + (a.canned ? 1 : 0) + (a.host ? 1 : 0) > 1)
        return UsageError{"choose one backend: --canned, --stub or --host"};
    if (a.ca_file && !a.host) return UsageError{"option --ca-file needs --host"};
    if (a.timeout && !a.host) return UsageError{"option --timeout needs --host"};
    if (a.host)
        if (auto err = check_host(*a.host)) return err;
    if (a.ca_file && a.ca_file->empty()) return UsageError{"--ca-file needs a file"};
    dvcli::BackendOptions &o = a.backend;
    if (a.timeout)
        if (auto err = check_seconds("--timeout", *a.timeout, o.timeout_ms)) return err;
    o.kind = a.stub   ? dvcli::BackendOptions::Kind::stub
             : a.host ? dvcli::BackendOptions::Kind::host
                      : dvcli::BackendOptions::Kind::canned;
    o.host = a.host.value_or("");
    o.ca_file = a.ca_file.value_or("");
    return check_layers(a);
}

#ifdef DVMOVIE_HAVE_SERVE
// ADDR:PORT, the address in brackets when it holds colons (IPv6).
Checked check_listen(const std::string &listen, dvcli::ServeOptions &o) {
    const UsageError bad{"--listen needs ADDR:PORT, such as 127.0.0.1:8080: " + listen};
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon + 1 == listen.size() || colon + 6 < listen.size())
        return bad;
    std::string address = listen.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find_first_of("[]:") != std::string::npos)
        return bad;
    if (address.empty()) return bad;
    long port = 0;
    for (size_t k = colon + 1; k < listen.size(); ++k) {
        if (listen[k] < '0' || listen[k] > '9') return bad;
        port = port * 10 + (listen[k] - '0');
    }
    if (port > 65535) return bad;
    o.address = address;
    o.port = static_cast<int>(port);
    return std::nullopt;
}

// A whole number of bytes, or of KiB, MiB or GiB with K, M or G after it.
Checked check_max_body(const std::string &text, uint64_t &bytes) {
    const UsageError bad{"--max-body needs a number of bytes, such as 65536 or 4M: " + text};
    constexpr uint64_t most = uint64_t{1} << 40;
    size_t digits = 0;
    uint64_t n = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        n = n * 10 + static_cast<uint64_t>(text[digits] - '0');
        if (n > most) return bad;
        ++digits;
    }
    if (digits == 0 || text.size() > digits + 1) return bad;
    int shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: return bad;
        }
    }
    if (n > most >> shift) return bad;
    bytes = n << shift;
    return std::nullopt;
}

// --fail-rate P: a share from 0 to 1, kept in millionths.
Checked check_fail_rate(const std::string &text, uint32_t &ppm) {
    char *end = nullptr;
    const double p = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(p) || p < 0 || p > 1)
        return UsageError{"--fail-rate needs a share from 0 to 1, such as 0.25: " + text};
    ppm = static_cast<uint32_t>(std::llround(p * 1000000));
    return std::nullopt;
}
#endif

Checked check_serve(Args &a) {
#ifndef DVMOVIE_HAVE_SERVE
    (void)a;
    return UsageError{"serve is not available: this dvmovie was built without OpenSSL or zlib"};
#else
    dvcli::ServeOptions &o = a.serve;
    if (a.listen)
        if (auto err = check_listen(*a.listen, o)) return err;
    if (a.max_body)
        if (auto err = check_max_body(*a.max_body, o.max_body)) return err;
    if (a.max_ids)
        if (auto err = check_whole("--max-ids", *a.max_ids, 1, 1000000, o.max_ids)) return err;
    if (a.max_connections)
        if (auto err = check_whole("--max-connections", *a.max_connections, 1, 1000000,
                                   o.max_connections))
            return err;
    if (a.timeout)
        if (auto err = check_seconds("--timeout", *a.timeout, o.timeout_ms)) return err;
    if (a.latency)
        if (auto err = check_whole_as("--latency", *a.latency, 0, 60000, o.latency_ms)) return err;
    if (a.fail_rate)
        if (auto err = check_fail_rate(*a.fail_rate, o.fail_ppm)) return err;
    o.down = a.down;
    if (a.cert.has_value() != a.key.has_value())
        return UsageError{a.cert ? "option --cert needs --key" : "option --key needs --cert"};
    if (a.cert && (a.cert->empty() || a.key->empty()))
        return UsageError{"--cert and --key need a file each"};
    o.cert = a.cert.value_or("");
    o.key = a.key.value_or("");
    return std::nullopt;
#endif
}

Checked parse(int argc, char **argv, Args &a) {
    std::vector<std::string> words;
    if (auto err = read_words(argc, argv, a, words)) return err;
    if (a.help || a.version) return std::nullopt;  // they need nothing else
    if (auto err = check_command(words, a)) return err;
    if (a.command->command == serve) return check_serve(a);
    if (auto err = check_backend(a)) return err;
    // The files of the lists are tried last, once the rest of the line is
    // known good; their lines are read as the command runs.
    if (a.command->ids == Ids::many) {
        a.list = std::make_unique<dvcli::IdStream>(std::move(a.ids));
        a.ids.clear();
        if (auto why = a.list->check()) return UsageError{*why};
    }
    return std::nullopt;
}

// --- the backend ------------------------------------------------------------------

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The bundled sample data: next to the executable in the build tree, else in
// the data directory of the installation the executable belongs to, else in
// the one it was configured for.
std::optional<std::string> bundled_canned() {
    std::vector<std::string> candidates;
    std::string dir = executable_dir();
    if (!dir.empty()) {
        candidates.push_back(dir + "/canned");
        candidates.push_back(dir + "/" DVMOVIE_CANNED_REL);
    }
    candidates.emplace_back(DVMOVIE_CANNED_INSTALLED);
    for (const auto &c : candidates)
        if (is_directory(c)) return c;
    return std::nullopt;
}

// A failure to set up the backend: the status to exit with, its message printed.
using SetupFailure = std::optional<int>;

// The canned directory: the one --canned names, else the bundled one.
SetupFailure canned_dir(const Args &a, std::string &dir) {
    if (a.canned) {
        dir = *a.canned;
        if (!is_directory(dir)) {
            std::fprintf(stderr, "dvmovie: --canned: no such directory: %s\n", dir.c_str());
            return exit_usage;
        }
    } else if (auto found = bundled_canned()) {
        dir = *found;
    } else {
        std::fprintf(stderr,
                     "dvmovie: the bundled sample data is missing (looked next to the "
                     "executable and in %s); name a directory with --canned DIR\n",
                     DVMOVIE_CANNED_INSTALLED);
        return exit_client;
    }
    // The library keeps at most 511 bytes of the directory; a longer path
    // would silently name another one.
    if (dir.size() > 511) {
        std::fprintf(stderr, "dvmovie: --canned: the path is longer than 511 bytes\n");
        return exit_usage;
    }
    return std::nullopt;
}

// --- running a command ---------------------------------------------------------

// One library call for `count` ids; is-movie's answer goes to movie.
int32_t call_library(const Args &a, const char *const *ids, size_t count, int32_t &movie) {
    const char *lang = a.lang ? a.lang->c_str() : nullptr;
    switch (a.command->command) {
    case is_movie: return dvmovie_is_movie(ids[0], &movie);
    case basic: return dvmovie_get_basic(ids[0], lang);
    case basics: return dvmovie_get_basics(ids, count);
    case detail: return dvmovie_get_detail(ids[0], lang, a.mask);
    case details: return dvmovie_get_details(ids, count, nullptr, a.mask);
    case translations:
        return dvmovie_get_translations(ids, count, a.part1 ? a.part1->c_str() : nullptr,
                                        a.part2 ? a.part2->c_str() : nullptr);
    case serve: break;  // makes no call of its own
    }
    return DVMOVIE_OK;
}

// Prints what the library holds after the call; false when memory ran out.
// A failed batch keeps the records of the batches before it, and they are
// printed.
bool print_results(const Args &a, int32_t code, int32_t movie) {
    switch (a.command->command) {
    case is_movie:
        if (code == DVMOVIE_OK) std::puts(movie ? "true" : "false");
        return true;
    case basic:
    case basics: return dvcli::print_records(dvcli::RecordList::basic, a.exported, a.pretty);
    case detail:
    case details: return dvcli::print_records(dvcli::RecordList::detail, a.exported, a.pretty);
    case translations: return dvcli::print_translations(a.pretty);
    case serve: break;
    }
    return true;
}

int report(int32_t code) {
    const char *message = dvmovie_last_error();
    std::string text = *message ? message
                       : code == DVMOVIE_EEMPTY ? "the answer holds no record"
                       : code == DVMOVIE_ENOMEM ? "out of memory"
                                                : "failed with result code " + std::to_string(code);
    // A canned or network backend's failure often comes with a status.
    if (code == DVMOVIE_ETRANSPORT && dvmovie_last_http_code() != 0)
        text += " (status " + std::to_string(dvmovie_last_http_code()) + ")";
    std::fprintf(stderr, "dvmovie: %s\n", text.c_str());
    return exit_library + code;
}

// The library's failure first, then the client's own; the output is flushed
// here so that a failed write still changes the status.
int exit_status(int32_t code, bool printed) {
    int status = exit_ok;
    if (code != DVMOVIE_OK) {
        status = report(code);
    } else if (!printed) {
        std::fprintf(stderr, "dvmovie: out of memory\n");
        status = exit_library + DVMOVIE_ENOMEM;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "dvmovie: cannot write the output\n");
        if (status == exit_ok) status = exit_client;
    }
    return status;
}

// A command line refused: what is wrong, and where to read more.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "dvmovie: %s\nTry 'dvmovie --help' for more information.\n",
                 message.c_str());
    return exit_usage;
}

// How far a batch command is, on standard error while that is a terminal:
// "384/1000 titles, 1520/s", or "384 titles, 1520/s" when lists make the
// total unknown ahead, written in place at most four times a second and gone
// again before anything else is written there (records too, when standard
// output is a terminal as well).
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    explicit Progress(std::optional<uint64_t> total)
        : on_(isatty(STDERR_FILENO) == 1), records_on_terminal_(isatty(STDOUT_FILENO) == 1),
          total_(total), start_(Clock::now()) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void show(uint64_t done) {
        if (!on_) return;
        const Clock::time_point now = Clock::now();
        if (written_ && now - last_ < std::chrono::milliseconds(250)) return;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[96];
        const int n =
            total_ ? std::snprintf(line, sizeof line, "\r%" PRIu64 "/%" PRIu64 " titles, %.0f/s",
                                   done, *total_, rate)
                   : std::snprintf(line, sizeof line, "\r%" PRIu64 " titles, %.0f/s", done, rate);
        if (n <= 1 || static_cast<size_t>(n) >= sizeof line) return;
        const size_t width = static_cast<size_t>(n) - 1;
        // Blanks over what is left of a longer line before.
        std::fprintf(stderr, "%s%*s", line, static_cast<int>(shown_ > width ? shown_ - width : 0),
                     "");
        shown_ = std::max(shown_, width);
        written_ = true;
        last_ = now;
    }
    // Before records are printed: out of their way when they go to the
    // same terminal.
    void make_room() {
        if (records_on_terminal_) clear();
    }
    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
        shown_ = 0;
    }

private:
    bool on_, records_on_terminal_;
    std::optional<uint64_t> total_;
    Clock::time_point start_, last_;
    bool written_ = false;
    size_t shown_ = 0;  // the width of the line on the terminal, 0 when there is none
};

// The ids of one call of a batch command: as many as the requests in flight
// fill, the batch ceiling times the requests in flight.
size_t ids_per_call(const dvcli::BackendOptions &o) {
    const uint64_t parallel = o.parallel > 0 ? o.parallel : dvmovie_parallel();
    return static_cast<size_t>(std::max<uint64_t>(1, dvmovie_batch_ceiling() * parallel));
}

// A batch command, a call at a time: its ids read, fetched and printed, then
// the next call's read, so that what is held stays bounded however long the
// lists. Nothing the library put in its cache is read again (a batch never
// reads it), so it is let go after each call. The first call that fails ends
// the command, as a failed batch ends a call; so does a bad line of a list,
// as a usage error, with the records of the calls before it printed.
int run_lists(const Args &a, dvcli::Stack &stack, size_t step, std::vector<std::string> &ids) {
    Progress progress(a.list->total());
    std::vector<const char *> pointers;
    uint64_t done = 0;
    for (;;) {
        pointers.clear();
        for (const auto &id : ids) pointers.push_back(id.c_str());
        int32_t movie = 0;
        const int32_t code = call_library(a, pointers.data(), pointers.size(), movie);
        progress.make_room();
        const bool printed = print_results(a, code, movie);
        dvmovie_cache_clear();
        done += ids.size();
        const std::string notes = stack.take_notes();
        if (!notes.empty()) progress.clear();
        std::fputs(notes.c_str(), stderr);
        if (code != DVMOVIE_OK || !printed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
            progress.clear();
            return exit_status(code, printed);
        }
        auto refused = a.list->next(step, ids);
        if (refused || ids.empty()) {
            progress.clear();
            return refused ? usage_error(*refused) : exit_status(DVMOVIE_OK, true);
        }
        progress.show(done);
    }
}

// is-movie, basic and detail: one call.
int run_one(const Args &a, dvcli::Stack &stack) {
    const char *id = a.ids[0].c_str();
    int32_t movie = 0;
    const int32_t code = call_library(a, &id, 1, movie);
    const bool printed = print_results(a, code, movie);
    std::fputs(stack.take_notes().c_str(), stderr);
    return exit_status(code, printed);
}

int run_server(const Args &a, const dravik_io &canned) {
#ifdef DVMOVIE_HAVE_SERVE
    return dvcli::serve(a.serve, canned);
#else
    (void)a;
    (void)canned;
    return exit_usage;  // refused while the command line was checked
#endif
}

int print_about(const Args &a) {
    if (a.help)
        std::fputs(usage_text, stdout);
    else
        std::printf("dvmovie %s\n", DVMOVIE_VERSION_STRING);
    return std::fflush(stdout) == 0 ? exit_ok : exit_client;
}

int run(int argc, char **argv) {
    Args a;
    if (auto err = parse(argc, argv, a)) return usage_error(err->message);
    if (a.help || a.version) return print_about(a);
    if (a.command->command == serve) {
        // The canned table's callbacks are called directly, never through
        // the library, which is not used at all.
        std::string dir;
        if (SetupFailure failed = canned_dir(a, dir)) return *failed;
        return run_server(a, dravik_io_fake(dir.c_str()));
    }
    if (a.backend.kind == dvcli::BackendOptions::Kind::canned)
        if (SetupFailure failed = canned_dir(a, a.backend.canned_dir)) return *failed;
    // A batch command's first call's ids are read before the backend is
    // made, so that a list refused in them leaves nothing behind (a new
    // --store file).
    std::vector<std::string> first;
    size_t step = 0;
    if (a.list) {
        step = ids_per_call(a.backend);
        if (auto refused = a.list->next(step, first)) return usage_error(*refused);
        if (first.empty()) return usage_error(std::string(a.command->name) + " needs an IMDb id");
    }
    dvcli::Stack stack;
    if (SetupFailure failed = stack.open(a.backend)) return *failed;
    return a.list ? run_lists(a, stack, step, first) : run_one(a, stack);
}

}  // namespace

int main(int argc, char **argv) {
    // Memory that runs out in the client's own code (the command line, the
    // lists of ids) ends it with the library's status for it.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("dvmovie: out of memory\n", stderr);
        return exit_library + DVMOVIE_ENOMEM;
    }
}
