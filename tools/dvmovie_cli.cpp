// dvmovie: a command-line client of libdvmovie, an example of using it, and a
// tool for integrators.
//
// Each fetching command makes one library call and prints what the library
// holds afterwards (dvmovie_cli_output.cpp). `serve` answers the service's
// endpoints over HTTP from the canned backend (dvmovie_cli_serve.cpp), so that
// an application's own network code can be tried against them. This file reads
// and checks the command line, sets up the backend and runs the command.
#include "dvmovie.h"
#include "dvmovie_cli.h"
#ifdef DVMOVIE_HAVE_HTTP
#include "dvmovie_http.h"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    "Backends:\n"
    "  --canned DIR     answer from the canned JSON files in DIR\n"
    "                   (default: the sample data installed with dvmovie)\n"
    "  --stub           the stub backend: every request fails\n"
    "  --host URL       ask the service at URL over the network (http:// or https://;\n"
    "                   https:// is assumed without a scheme)\n"
    "  --ca-file FILE   with --host: also trust the CA certificates in FILE (PEM)\n"
    "  --timeout SECONDS\n"
    "                   with --host: give up on a request after SECONDS (default 30)\n"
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
    "  per title. serve prints the base URL it listens on as its first line, such\n"
    "  as http://127.0.0.1:8080, and logs one line per answer on standard error\n"
    "  once it is delivered: method, path, status, body bytes, milliseconds; an\n"
    "  answer not delivered whole says how much of it was and why not.\n"
    "\n"
    "Exit status:\n"
    "  0   success (serve: stopped by SIGINT or SIGTERM)\n"
    "  1   the client failed (sample data not found, network backend not set up,\n"
    "      output not written; serve could not listen, or could not start for\n"
    "      want of memory or a thread)\n"
    "  2   bad command line\n"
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
    std::vector<std::string> ids;
    std::optional<std::string> canned, lang, sections, part1, part2, host, ca_file, timeout;
    std::optional<std::string> listen, max_body, max_ids, max_connections, cert, key;
    bool stub = false, pretty = false, exported = false, help = false, version = false;
    uint32_t mask = 0;  // 0: all sections
    int32_t timeout_ms = 0;  // 0: the backend's default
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
    {"--listen", &Args::listen, serve},
    {"--max-body", &Args::max_body, serve},
    {"--max-ids", &Args::max_ids, serve},
    {"--max-connections", &Args::max_connections, serve},
    {"--cert", &Args::cert, serve},
    {"--key", &Args::key, serve},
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
        if (options_done || arg.empty() || arg[0] != '-')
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

Checked check_timeout(const std::string &timeout, int32_t &timeout_ms) {
    char *end = nullptr;
    double seconds = std::strtod(timeout.c_str(), &end);
    if (timeout.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400)
        return UsageError{"--timeout needs a number of seconds above 0, at most 86400: " +
                          timeout};
    timeout_ms = static_cast<int32_t>(std::ceil(seconds * 1000));
    return std::nullopt;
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
    if (a.timeout) return check_timeout(*a.timeout, a.timeout_ms);
    return std::nullopt;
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

// A whole number from 1 to `most`.
Checked check_count(const char *option, const std::string &text, uint64_t most, uint64_t &n) {
    const UsageError bad{std::string(option) + " needs a whole number from 1 to " +
                         std::to_string(most) + ": " + text};
    if (text.empty() || text.size() > 7) return bad;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return bad;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < 1 || v > most) return bad;
    n = v;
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
        if (auto err = check_count("--max-ids", *a.max_ids, 1000000, o.max_ids)) return err;
    if (a.max_connections)
        if (auto err = check_count("--max-connections", *a.max_connections, 1000000,
                                   o.max_connections))
            return err;
    if (a.timeout)
        if (auto err = check_timeout(*a.timeout, o.timeout_ms)) return err;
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
    return check_backend(a);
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

SetupFailure canned_backend(const Args &a, dravik_io &io) {
    std::string dir;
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
    io = dravik_io_fake(dir.c_str());
    return std::nullopt;
}

#ifdef DVMOVIE_HAVE_HTTP
SetupFailure network_backend(const Args &a, dravik_io &io) {
    dvmovie_http_options opts;
    dvmovie_http_options_init(&opts);
    if (a.ca_file) opts.ca_file = a.ca_file->c_str();
    if (a.timeout_ms > 0) opts.total_timeout_ms = a.timeout_ms;
    io = dravik_io_http(&opts);
    if (!io.get) {
        std::fprintf(stderr, "dvmovie: the network backend could not be set up\n");
        return exit_client;
    }
    dvmovie_set_host(a.host->c_str());
    return std::nullopt;
}
#endif

SetupFailure choose_backend(const Args &a, dravik_io &io) {
    if (a.stub) {
        io = dravik_io_stub();
        return std::nullopt;
    }
#ifdef DVMOVIE_HAVE_HTTP
    if (a.host) return network_backend(a, io);
#endif
    return canned_backend(a, io);
}

// The backend installed in the library while the command runs. The library
// lets go of it before the network backend's connection is released.
class Installed {
public:
    explicit Installed(const dravik_io &io) : io_(io) { dvmovie_set_io(&io_); }
    ~Installed() {
        dvmovie_shutdown();
#ifdef DVMOVIE_HAVE_HTTP
        dravik_io_http_free(&io_);  // leaves any other table alone
#endif
    }
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;

private:
    dravik_io io_;
};

// --- running a command ---------------------------------------------------------

// The one library call of the command; is-movie's answer goes to movie.
int32_t call_library(const Args &a, int32_t &movie) {
    std::vector<const char *> ids;
    for (const auto &id : a.ids) ids.push_back(id.c_str());
    const char *lang = a.lang ? a.lang->c_str() : nullptr;
    switch (a.command->command) {
    case is_movie: return dvmovie_is_movie(ids[0], &movie);
    case basic: return dvmovie_get_basic(ids[0], lang);
    case basics: return dvmovie_get_basics(ids.data(), ids.size());
    case detail: return dvmovie_get_detail(ids[0], lang, a.mask);
    case details: return dvmovie_get_details(ids.data(), ids.size(), nullptr, a.mask);
    case translations:
        return dvmovie_get_translations(ids.data(), ids.size(),
                                        a.part1 ? a.part1->c_str() : nullptr,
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

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (auto err = parse(argc, argv, a)) {
        std::fprintf(stderr, "dvmovie: %s\nTry 'dvmovie --help' for more information.\n",
                     err->message.c_str());
        return exit_usage;
    }
    if (a.help || a.version) return print_about(a);
    dravik_io io{};
    if (a.command->command == serve) {
        // The canned table's callbacks are called directly, never through
        // the library, which is not used at all.
        if (SetupFailure failed = canned_backend(a, io)) return *failed;
        return run_server(a, io);
    }
    if (SetupFailure failed = choose_backend(a, io)) return *failed;
    Installed installed(io);
    int32_t movie = 0;
    int32_t code = call_library(a, movie);
    bool printed = print_results(a, code, movie);
    return exit_status(code, printed);
}
