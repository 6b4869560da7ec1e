// Shared by the canned-backend fuzz targets: a directory of answers made once
// per process (and removed at exit), what the backend's routing and id rules
// say about a request, written out independently of its code, and the check
// of a reply against it.
#pragma once

#include "fuzz_common.h"

#include "../tests/support/temp_dir.h"

#include <map>
#include <string>
#include <string_view>

namespace fuzz {

class CannedDir {
public:
    // name -> contents; the texts are what the library sees (up to a NUL).
    explicit CannedDir(const std::map<std::string, std::string> &files) : dir_("dvmovie-fuzz") {
        FUZZ_CHECK(!dir_.path().empty());
        for (const auto &f : files) FUZZ_CHECK(dir_.write(f.first, f.second));
    }
    const std::string &path() const { return dir_.path(); }

private:
    dvt::TempDir dir_;
};

// What the routing rules say a request gets.
struct Reply {
    int32_t rc = 0;
    int64_t status = 200;
    std::string body;               // when rc is 0
    const char *error = nullptr;    // the error text, or none
};

// The slots a request was given start as this, so that a slot the backend
// must write and did not shows.
inline char *const untouched = reinterpret_cast<char *>(1);

// Checks what a callback wrote against the rules and releases it. Without an
// error slot, err must be left as it was given.
inline void check_reply(const dravik_io &io, const Reply &want, int32_t rc, int64_t status,
                        char *body, char *err, bool error_slot) {
    FUZZ_CHECK(rc == want.rc);
    FUZZ_CHECK(status == want.status);
    if (want.rc == 0) {
        FUZZ_CHECK(body && std::string_view(body) == want.body);
    } else {
        FUZZ_CHECK(body == nullptr);
    }
    if (!error_slot) {
        FUZZ_CHECK(err == untouched);
    } else if (want.error) {
        FUZZ_CHECK(err && std::string_view(err) == want.error);
    } else {
        FUZZ_CHECK(err == nullptr);
    }
    if (body) io.free(io.ctx, body);
    if (error_slot && err) io.free(io.ctx, err);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The run of letters and digits at s, at most 31.
inline std::string take_id(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && n < 31 && is_alnum(s[n])) ++n;
    return std::string(s.substr(0, n));
}

// The id of a GET URL: the first "tt" that a digit follows.
inline std::string url_id(std::string_view url) {
    for (size_t p = url.find("tt"); p != std::string_view::npos; p = url.find("tt", p + 1))
        if (p + 2 < url.size() && is_digit(url[p + 2])) return take_id(url.substr(p));
    return "";
}

inline bool answers_movie(const std::string &id) {
    if (id.empty() || id == "tt9999999") return false;
    return !(id.size() >= 11 && id.compare(0, 3, "tt9") == 0);
}

// A file's text as the library measures it: up to its first NUL.
inline std::string as_text(const std::string &file) { return file.substr(0, file.find('\0')); }

}  // namespace fuzz
