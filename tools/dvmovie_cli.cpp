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

const CommandInfo *find_command(const std::string &name) {
    for (const auto &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

std::optional<uint32_t> parse_sections(const std::string &list) {
    uint32_t mask = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        const Section *found = nullptr;
        for (const auto &s : sections)
            if (name == s.name) found = &s;
        if (!found) return std::nullopt;
        mask |= found->bit;
        start = end + 1;
    }
    return mask;
}

// Options may come before or after the command; "--name=value" and
// "--name value" are both accepted, and a later option wins over an earlier one.
std::optional<UsageError> parse(int argc, char **argv, Args &a) {
    struct Valued {
        const char *name;
        std::optional<std::string> Args::*field;
    };
    const Valued valued[] = {{"--canned", &Args::canned}, {"--lang", &Args::lang},
                             {"--sections", &Args::sections}, {"--part1", &Args::part1},
                             {"--part2", &Args::part2}, {"--host", &Args::host},
                             {"--ca-file", &Args::ca_file}, {"--timeout", &Args::timeout}};
    struct Flag {
        const char *name;
        bool Args::*field;
    };
    const Flag flags[] = {{"--stub", &Args::stub},   {"--pretty", &Args::pretty},
                          {"--help", &Args::help},   {"-h", &Args::help},
                          {"--version", &Args::version}};

    std::vector<std::string> words;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg, value;
        bool has_value = false;
        if (size_t eq = arg.find('='); eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        bool known = false;
        for (const auto &f : flags) {
            if (name != f.name) continue;
            if (has_value) return UsageError{"option " + name + " takes no value"};
            a.*(f.field) = true;
            known = true;
        }
        for (const auto &v : valued) {
            if (name != v.name) continue;
            if (!has_value) {
                if (i + 1 >= argc) return UsageError{"option " + name + " needs a value"};
                value = argv[++i];
            }
            a.*(v.field) = value;
            known = true;
        }
        if (!known) return UsageError{"unknown option " + arg};
    }
    if (a.help || a.version) return std::nullopt;

    if (words.empty()) return UsageError{"no command given"};
    a.command = find_command(words[0]);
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
    if ((a.stub ? 1 : 0) + (a.canned ? 1 : 0) + (a.host ? 1 : 0) > 1)
        return UsageError{"choose one backend: --canned, --stub or --host"};
    if (a.ca_file && !a.host) return UsageError{"option --ca-file needs --host"};
    if (a.timeout && !a.host) return UsageError{"option --timeout needs --host"};
    if (a.host) {
#ifndef DVMOVIE_HAVE_HTTP
        return UsageError{"--host: this dvmovie was built without the network backend"};
#endif
        // The library keeps at most 255 bytes of the base URL and appends
        // "/api/...": a longer one would silently name another service.
        while (!a.host->empty() && a.host->back() == '/') a.host->pop_back();
        if (a.host->empty()) return UsageError{"--host needs a URL"};
        if (a.host->size() > 255) return UsageError{"--host: the URL is longer than 255 bytes"};
    }
    if (a.ca_file && a.ca_file->empty()) return UsageError{"--ca-file needs a file"};
    if (a.timeout) {
        char *end = nullptr;
        double seconds = std::strtod(a.timeout->c_str(), &end);
        if (a.timeout->empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
            seconds > 86400)
            return UsageError{"--timeout needs a number of seconds above 0, at most 86400: " +
                              *a.timeout};
        a.timeout_ms = static_cast<int32_t>(std::ceil(seconds * 1000));
    }
    return std::nullopt;
}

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

int run(const Args &a) {
    std::vector<const char *> ids;
    for (const auto &id : a.ids) ids.push_back(id.c_str());
    const char *lang = a.lang ? a.lang->c_str() : nullptr;

    int32_t code = DVMOVIE_OK;
    bool printed = true;
    switch (a.command->command) {
    case Command::is_movie: {
        int32_t movie = 0;
        code = dvmovie_is_movie(ids[0], &movie);
        if (code == DVMOVIE_OK) std::puts(movie ? "true" : "false");
        break;
    }
    case Command::basic:
    case Command::basics:
        code = a.command->command == Command::basic ? dvmovie_get_basic(ids[0], lang)
                                                    : dvmovie_get_basics(ids.data(), ids.size());
        // A failed batch keeps the records of the batches before it.
        printed = print_records(dvmovie_basic_count(), dvmovie_basic_to_json, a.pretty);
        break;
    case Command::detail:
    case Command::details:
        code = a.command->command == Command::detail
                   ? dvmovie_get_detail(ids[0], lang, a.mask)
                   : dvmovie_get_details(ids.data(), ids.size(), nullptr, a.mask);
        printed = print_records(dvmovie_detail_count(), dvmovie_detail_to_json, a.pretty);
        break;
    case Command::translations:
        code = dvmovie_get_translations(ids.data(), ids.size(),
                                        a.part1 ? a.part1->c_str() : nullptr,
                                        a.part2 ? a.part2->c_str() : nullptr);
        for (int32_t i = 0; printed && i < dvmovie_trans_count(); ++i)
            printed = print_translation(i, a.pretty);
        break;
    }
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

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (auto err = parse(argc, argv, a)) {
        std::fprintf(stderr, "dvmovie: %s\n\n%s", err->message.c_str(), usage_text);
        return exit_usage;
    }
    if (a.help) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? exit_ok : exit_client;
    }
    if (a.version) {
        std::printf("dvmovie %s\n", DVMOVIE_VERSION_STRING);
        return std::fflush(stdout) == 0 ? exit_ok : exit_client;
    }

    dravik_io io{};
    if (a.stub) {
        io = dravik_io_stub();
    } else if (a.host) {
#ifdef DVMOVIE_HAVE_HTTP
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
#endif
    } else {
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
    }
    dvmovie_set_io(&io);
    int status = run(a);
    dvmovie_shutdown();
#ifdef DVMOVIE_HAVE_HTTP
    dravik_io_http_free(&io);  // leaves any other table alone
#endif
    return status;
}
