// dvmovie: a command-line client of libdvmovie, and an example of using it.
//
// Each command makes one library call and prints what the library holds
// afterwards: basic and detail records as the library's own JSON export, one
// record per line; translation sets as JSON objects built here with yyjson's
// writer, since the library has no export for them.
#include "dvmovie.h"
#ifdef DVMOVIE_HAVE_HTTP
#include "dvmovie_http.h"
#endif

#include <yyjson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Exit statuses. A failed library call exits with 10 + its result code.
constexpr int exit_ok = 0;
constexpr int exit_client = 1;  // the client itself failed: no data, no output
constexpr int exit_usage = 2;
constexpr int exit_library = 10;

constexpr char usage_text[] =
    "Usage: dvmovie [--canned DIR | --stub | --host URL] [--pretty] COMMAND ARGUMENTS...\n"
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
    "\n"
    "Backends:\n"
    "  --canned DIR     answer from the canned JSON files in DIR\n"
    "                   (default: the sample data installed with dvmovie)\n"
    "  --stub           the stub backend: every request fails\n"
    "  --host URL       ask the service at URL over the network (http:// or https://;\n"
    "                   https:// is assumed without a scheme)\n"
    "  --ca-file FILE   with --host: trust the CA certificates in FILE (PEM) instead of\n"
    "                   the system's\n"
    "  --timeout SECONDS\n"
    "                   with --host: give up on a request after SECONDS (default 30)\n"
    "\n"
    "Options:\n"
    "  --lang L         language of the answer (default en-US)\n"
    "  --sections LIST  detail lists to read, comma-separated: cast, pictures,\n"
    "                   providers, videos, or all (default all)\n"
    "  --pretty         indent the JSON output\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Records are printed one per line as compact JSON; is-movie prints true or false.\n"
    "\n"
    "Exit status:\n"
    "  0   success\n"
    "  1   the client failed (sample data not found, network backend not set up,\n"
    "      output not written)\n"
    "  2   bad command line\n"
    "  11  transport failure (result code 1)\n"
    "  12  HTTP status outside 200-299 (result code 2)\n"
    "  13  unreadable answer (result code 3)\n"
    "  14  no usable payload (result code 4)\n"
    "  16  required argument missing (result code 6)\n"
    "  17  no backend installed (result code 7)\n"
    "  18  out of memory (result code 8)\n";

enum class Command { is_movie, basic, detail, basics, details, translations };

struct CommandInfo {
    const char *name;
    Command command;
    bool many_ids;  // false: exactly one id
    bool lang, sections, parts;  // which options apply
};

constexpr CommandInfo commands[] = {
    {"is-movie", Command::is_movie, false, false, false, false},
    {"basic", Command::basic, false, true, false, false},
    {"detail", Command::detail, false, true, true, false},
    {"basics", Command::basics, true, false, false, false},
    {"details", Command::details, true, false, true, false},
    {"translations", Command::translations, true, false, false, true},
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
    bool stub = false, pretty = false, help = false, version = false;
    uint32_t mask = 0;  // 0: all sections
    int32_t timeout_ms = 0;  // 0: the backend's default
};

struct UsageError {
    std::string message;
};
using Checked = std::optional<UsageError>;  // none: the command line is good so far

struct Valued {
    const char *name;
    std::optional<std::string> Args::*field;
};
constexpr Valued valued_options[] = {
    {"--canned", &Args::canned}, {"--lang", &Args::lang},     {"--sections", &Args::sections},
    {"--part1", &Args::part1},   {"--part2", &Args::part2},   {"--host", &Args::host},
    {"--ca-file", &Args::ca_file}, {"--timeout", &Args::timeout}};

struct Flag {
    const char *name;
    bool Args::*field;
};
constexpr Flag flag_options[] = {{"--stub", &Args::stub},   {"--pretty", &Args::pretty},
                                 {"--help", &Args::help},   {"-h", &Args::help},
                                 {"--version", &Args::version}};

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
    if (a.ids.empty()) return UsageError{std::string(c.name) + " needs an IMDb id"};
    if (!c.many_ids && a.ids.size() > 1)
        return UsageError{std::string(c.name) + " takes exactly one IMDb id"};
    auto refuse = [&](const char *option) {
        return UsageError{std::string("option ") + option + " does not apply to " + c.name};
    };
    if (a.lang && !c.lang) return refuse("--lang");
    if (a.sections && !c.sections) return refuse("--sections");
    if (a.part1 && !c.parts) return refuse("--part1");
    if (a.part2 && !c.parts) return refuse("--part2");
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

Checked parse(int argc, char **argv, Args &a) {
    std::vector<std::string> words;
    if (auto err = read_words(argc, argv, a, words)) return err;
    if (a.help || a.version) return std::nullopt;  // they need nothing else
    if (auto err = check_command(words, a)) return err;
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

// --- output ------------------------------------------------------------------

yyjson_write_flag write_flags(bool pretty) {
    // Texts are passed on byte for byte, as the library's export does.
    yyjson_write_flag f = YYJSON_WRITE_ALLOW_INVALID_UNICODE;
    if (pretty) f |= YYJSON_WRITE_PRETTY_TWO_SPACES;
    return f;
}

// Prints one compact JSON text, re-indented with --pretty.
void print_json(const char *json, bool pretty) {
    if (pretty) {
        yyjson_doc *doc = yyjson_read(json, std::strlen(json), YYJSON_READ_ALLOW_INVALID_UNICODE);
        char *text = doc ? yyjson_write(doc, write_flags(true), nullptr) : nullptr;
        yyjson_doc_free(doc);
        if (text) {
            std::puts(text);
            std::free(text);
            return;
        }
        // Not readable back: print it as the library made it.
    }
    std::puts(json);
}

bool print_records(int32_t count, char *(*to_json)(int32_t), bool pretty) {
    for (int32_t i = 0; i < count; ++i) {
        char *json = to_json(i);
        if (!json) return false;
        print_json(json, pretty);
        std::free(json);
    }
    return true;
}

void add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *text) {
    if (text)
        yyjson_mut_obj_add_strcpy(doc, obj, key, text);
    else
        yyjson_mut_obj_add_null(doc, obj, key);
}

// One translation set as {"imDbId":..., "items":[{...}, ...]}, with the item
// members named as the service names them.
bool print_translation(int32_t i, bool pretty) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return false;
    yyjson_mut_val *set = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, set);
    add_text(doc, set, "imDbId", dvmovie_trans_imdb_id(i));
    yyjson_mut_val *items = yyjson_mut_obj_add_arr(doc, set, "items");
    int32_t n = dvmovie_trans_items_count(i);
    for (int32_t j = 0; items && j < n; ++j) {
        yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, items);
        if (!item) break;
        add_text(doc, item, "title", dvmovie_trans_item_title(i, j));
        add_text(doc, item, "tagLine", dvmovie_trans_item_tagline(i, j));
        add_text(doc, item, "plot", dvmovie_trans_item_plot(i, j));
        add_text(doc, item, "iso_639_1", dvmovie_trans_item_lang(i, j));
        add_text(doc, item, "iso_3166_1", dvmovie_trans_item_region(i, j));
    }
    char *text = yyjson_mut_write(doc, write_flags(pretty), nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) return false;
    std::puts(text);
    std::free(text);
    return true;
}

// --- running a command ---------------------------------------------------------

// The one library call of the command; is-movie's answer goes to movie.
int32_t call_library(const Args &a, int32_t &movie) {
    std::vector<const char *> ids;
    for (const auto &id : a.ids) ids.push_back(id.c_str());
    const char *lang = a.lang ? a.lang->c_str() : nullptr;
    switch (a.command->command) {
    case Command::is_movie: return dvmovie_is_movie(ids[0], &movie);
    case Command::basic: return dvmovie_get_basic(ids[0], lang);
    case Command::basics: return dvmovie_get_basics(ids.data(), ids.size());
    case Command::detail: return dvmovie_get_detail(ids[0], lang, a.mask);
    case Command::details: return dvmovie_get_details(ids.data(), ids.size(), nullptr, a.mask);
    case Command::translations:
        return dvmovie_get_translations(ids.data(), ids.size(),
                                        a.part1 ? a.part1->c_str() : nullptr,
                                        a.part2 ? a.part2->c_str() : nullptr);
    }
    return DVMOVIE_OK;
}

// Prints what the library holds after the call; false when memory ran out.
bool print_results(const Args &a, int32_t code, int32_t movie) {
    switch (a.command->command) {
    case Command::is_movie:
        if (code == DVMOVIE_OK) std::puts(movie ? "true" : "false");
        return true;
    case Command::basic:
    case Command::basics:
        // A failed batch keeps the records of the batches before it.
        return print_records(dvmovie_basic_count(), dvmovie_basic_to_json, a.pretty);
    case Command::detail:
    case Command::details:
        return print_records(dvmovie_detail_count(), dvmovie_detail_to_json, a.pretty);
    case Command::translations:
        for (int32_t i = 0; i < dvmovie_trans_count(); ++i)
            if (!print_translation(i, a.pretty)) return false;
        return true;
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
        std::fprintf(stderr, "dvmovie: %s\n\n%s", err->message.c_str(), usage_text);
        return exit_usage;
    }
    if (a.help || a.version) return print_about(a);
    dravik_io io{};
    if (SetupFailure failed = choose_backend(a, io)) return *failed;
    Installed installed(io);
    int32_t movie = 0;
    int32_t code = call_library(a, movie);
    bool printed = print_results(a, code, movie);
    return exit_status(code, printed);
}
