// Shared by the canned-backend fuzz targets: a directory of answers made once
// per process (and removed at exit), and what the backend's routing and id
// rules say about a request, written out independently of its code.
#pragma once

#include "fuzz_common.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace fuzz {

class CannedDir {
public:
    // name -> contents; the texts are what the library sees (up to a NUL).
    explicit CannedDir(const std::map<std::string, std::string> &files) {
        char tmpl[] = "/tmp/dvmovie-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl));
        path_ = tmpl;
        for (const auto &f : files) {
            std::string p = path_ + "/" + f.first;
            std::FILE *out = std::fopen(p.c_str(), "wb");
            FUZZ_CHECK(out);
            FUZZ_CHECK(std::fwrite(f.second.data(), 1, f.second.size(), out) == f.second.size());
            std::fclose(out);
            names_.push_back(p);
        }
    }
    ~CannedDir() {
        for (const auto &p : names_) unlink(p.c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> names_;
};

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
