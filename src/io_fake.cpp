// The canned-response backend: answers requests from JSON files in a local
// directory, so that the whole library runs without a network.
//
// Paths are built only from the application's directory and an id made of
// ASCII letters and digits, so no URL or request body can name a file outside
// that directory ("..", "/" and "%" end an id). What the directory holds is
// another matter: a symlink in it may lead anywhere, and a FIFO would hold the
// request forever. So only a regular file whose real path lies inside the
// directory is served.
#include "dvmovie_internal.h"
#include "dvmovie_util_text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using dvm::endpoint;

// The one canned directory of the process: every table's ctx points here, so
// a new dravik_io_fake() redirects the tables made before it.
char fc[512];

constexpr size_t path_size = 1024;
constexpr size_t id_size = 32;
constexpr size_t assembly_initial = 4096;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alnum(char c) noexcept {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies the run of ASCII letters and digits at s (at most 31) into id.
void take_id(const char *s, char (&id)[id_size]) noexcept {
    size_t n = 0;
    while (n < id_size - 1 && is_alnum(s[n])) {
        id[n] = s[n];
        ++n;
    }
    id[n] = '\0';
}

// The id of a GET URL: the first "tt" followed by a digit, anywhere in the
// URL (the "tt" of "http" is passed over because a letter follows it).
void id_from_url(const char *url, char (&id)[id_size]) noexcept {
    id[0] = '\0';
    for (const char *p = std::strstr(url, "tt"); p; p = std::strstr(p + 1, "tt")) {
        if (is_digit(p[2])) {
            take_id(p, id);
            return;
        }
    }
}

bool answers_movie(std::string_view id) noexcept {
    if (id.empty() || id == "tt9999999") return false;
    return !(id.size() >= 11 && id.substr(0, 3) == "tt9");
}

void set_error(char **error_out, const char *message) noexcept {
    if (error_out) *error_out = dvm::copy_text(message);
}

// Whether the file open on fd lies inside the directory dir, both taken at
// their real paths. The descriptor's own path is judged, as the kernel gives
// it, not the name it was opened by: a symlink swapped in after the open
// changes nothing. Only without /proc is the name resolved instead. 1 inside,
// 0 outside, -1 when either real path cannot be had.
int inside_dir(const char *dir, const char *path, int fd) noexcept {
    char root[PATH_MAX], real[PATH_MAX];
    if (!realpath(dir, root)) return -1;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // A link cut short by the buffer keeps its beginning, which is all that
    // is compared: a cut path counts as inside only if the whole one is.
    const ssize_t n = readlink(link, real, sizeof real - 1);
    if (n >= 0)
        real[n] = '\0';
    else if (!realpath(path, real))
        return -1;
    size_t len = std::strlen(root);
    if (len == 1) len = 0;  // the directory is "/", and its "/" the separator
    return std::strncmp(real, root, len) == 0 && real[len] == '/' ? 1 : 0;
}

// The whole file as a NUL-terminated heap text, or none. The status says why:
// 404 when it cannot be opened or lies outside the directory dir, as if it
// were missing; 500 when it is no regular file or cannot be read whole.
char *read_file(const char *dir, const char *path, int64_t *status) noexcept {
    // O_NONBLOCK lets a FIFO open at once even without a writer, and a device
    // without waiting for its line, to be refused below; O_NOCTTY keeps a tty
    // from becoming the controlling one. The flag stays for the read: Linux
    // ignores it for regular files, but for a mandatory lock, which it turns
    // from a wait into a failed read (500, and no hang).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *status = 404;
        return nullptr;
    }
    // Only a regular file has a size to read: a directory opens, but seeking
    // to its end reports a nominal size (up to LONG_MAX on some file systems)
    // that would be asked of the allocator; a FIFO or a device has none.
    const int inside = inside_dir(dir, path, fd);
    struct stat st;
    if (inside != 1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *status = inside == 0 ? 404 : 500;
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        *status = 500;
        return nullptr;
    }
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        *status = 500;
        return nullptr;
    }
    // end <= LONG_MAX, so size + 1 cannot wrap.
    size_t size = static_cast<size_t>(end);
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) {
        std::fclose(f);
        *status = 500;
        return nullptr;
    }
    if (std::fread(text, 1, size, f) != size) {
        std::free(text);
        std::fclose(f);
        *status = 500;
        return nullptr;
    }
    text[size] = '\0';
    std::fclose(f);
    *status = 200;
    return text;
}

// Tries the file-name templates in order ("%s" directory, "%s" id); the status
// is the one of the last attempt.
template <size_t N>
char *read_first(const char *const (&templates)[N], const char *dir, const char *id,
                 int64_t *status) noexcept {
    for (const char *tmpl : templates) {
        char path[path_size];
        std::snprintf(path, sizeof path, tmpl, dir, id);
        if (char *text = read_file(dir, path, status)) return text;
    }
    return nullptr;
}

// Serves the first readable candidate, or fails with the message and the
// status of the last attempt.
int32_t serve(char *text, const char *missing, char **body_out, int64_t *status_out,
              char **error_out) noexcept {
    if (!text) {
        set_error(error_out, missing);
        return -1;
    }
    *body_out = text;
    *status_out = 200;
    return 0;
}

// File-name templates: the directory, then the id (the batch files take none).
constexpr const char *detail_files[] = {"%s/detail-%s.json",
                                        "%s/sample-GetMovieDetail-%s-TRUNCATED.json",
                                        "%s/sample-GetMovieDetail-%s.json"};
constexpr const char *basic_files[] = {"%s/basic-%s.json", "%s/sample-GetMovieBasic-%s.json"};
// The detail batch leaves out the plain sample of the GET route.
constexpr const char *batch_detail_files[] = {"%s/detail-%s.json",
                                              "%s/sample-GetMovieDetail-%s-TRUNCATED.json"};
constexpr const char *basics_batch_files[] = {"%s/basics-batch.json",
                                              "%s/sample-GetMovieBasics-batch2.json"};

// A route is taken by a plain search for its endpoint's name anywhere in the
// URL, in the order the routes are listed.
bool names(const char *url, dvm::endpoint e) noexcept {
    return std::strstr(url, dvm::endpoint_of(e).name) != nullptr;
}

int32_t fake_get(void *ctx, const char *url, char **body_out, int64_t *status_out,
                 char **error_out) {
    *body_out = nullptr;
    *status_out = 0;
    if (error_out) *error_out = nullptr;
    const char *dir = static_cast<const char *>(ctx);
    char id[id_size];
    id_from_url(url, id);

    if (names(url, endpoint::is_movie)) {
        char *answer = dvm::copy_text(answers_movie(id) ? "true" : "false");
        // Without memory for the answer there is no answer: fail the request.
        if (!answer) return -1;
        *body_out = answer;
        *status_out = 200;
        return 0;
    }
    if (names(url, endpoint::detail))
        return serve(read_first(detail_files, dir, id, status_out), "fake: detail not found",
                     body_out, status_out, error_out);
    if (names(url, endpoint::basic))
        return serve(read_first(basic_files, dir, id, status_out), "fake: basic not found",
                     body_out, status_out, error_out);
    set_error(error_out, "fake: unknown GET");
    return -1;
}

// "[" + the per-id detail files joined with "," + "]"; ids with no readable
// file leave no trace. -1 when memory runs out, with nothing handed out.
int32_t assemble_details(const char *dir, const char *ids, char **body_out) noexcept {
    dvm::unique_block<char> list(dvm::copy_text(ids ? ids : ""));
    if (!list) return -1;
    // The first block is taken before any file is read; without it there is
    // no answer.
    dvm::dv_ms a(assembly_initial);
    dvm::dv_ms_lit(&a, "[");
    if (a.failed()) return -1;
    // An empty file counts as a text appended: the next one follows a ",".
    bool first = true;
    char *save = nullptr;
    for (char *tok = strtok_r(list.get(), ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        while (*tok == ' ') ++tok;
        char id[id_size];
        take_id(tok, id);
        int64_t ignored = 0;
        dvm::unique_block<char> text(read_first(batch_detail_files, dir, id, &ignored));
        if (!text) continue;
        if (!first) dvm::dv_ms_lit(&a, ",");
        dvm::dv_ms_puts(&a, text.get());
        if (a.failed()) return -1;
        first = false;
    }
    dvm::dv_ms_lit(&a, "]");
    *body_out = dvm::dv_ms_take(&a);
    return *body_out ? 0 : -1;
}

int32_t fake_post(void *ctx, const char *url, const char *body, const char * /*content_type*/,
                  char **body_out, int64_t *status_out, char **error_out) {
    *body_out = nullptr;
    *status_out = 0;
    if (error_out) *error_out = nullptr;
    const char *dir = static_cast<const char *>(ctx);

    if (names(url, endpoint::basics))
        return serve(read_first(basics_batch_files, dir, "", status_out),
                     "fake: basics batch not found", body_out, status_out, error_out);
    if (names(url, endpoint::details)) {
        if (assemble_details(dir, body, body_out) != 0) return -1;
        *status_out = 200;
        return 0;
    }
    if (names(url, endpoint::translations)) {
        char path[path_size];
        std::snprintf(path, sizeof path, "%s/translations-batch.json", dir);
        char *text = read_file(dir, path, status_out);
        // No translations file answers "no translations", never an error.
        if (!text) text = dvm::copy_text("[]");
        if (!text) {
            *status_out = 0;
            return -1;
        }
        *body_out = text;
        *status_out = 200;
        return 0;
    }
    set_error(error_out, "fake: unknown POST");
    return -1;
}

void fake_free(void * /*ctx*/, void *p) { std::free(p); }

}  // namespace

extern "C" {

DVMOVIE_API dravik_io dravik_io_fake(const char *dir) {
    // dir may be the directory of an earlier table (its ctx), which lives in
    // fc itself: moved into place before the rest is cleared.
    const char *src = dir ? dir : "canned";
    const size_t len = strnlen(src, sizeof fc - 1);
    std::memmove(fc, src, len);
    std::memset(fc + len, 0, sizeof fc - len);
    return dravik_io{fc, fake_get, fake_post, fake_free};
}

}  // extern "C"
