// A directory of its own under the system's temporary directory, removed with
// everything in it when the object goes: canned answers, a client's output.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace dvt {

class TempDir {
public:
    // The name is the prefix and six random characters. When the directory
    // cannot be made, path() is empty and nothing is removed.
    explicit TempDir(const char *prefix = "dvmovie") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Writes the file whole, making the directories on its way; false when
    // any of it could not be written.
    bool write(const std::string &name, const std::string &text) const {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path(), ec);
        std::ofstream out(file(name), std::ios::binary);
        out << text;
        out.close();
        return !out.fail();
    }

private:
    std::string path_;
};

}  // namespace dvt
