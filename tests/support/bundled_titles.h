// The titles of a canned directory such as the bundled one: every id with a
// basic-<id>.json file there, in order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace dvt {

inline std::vector<std::string> bundled_titles(const std::string &dir) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        const std::string prefix = "basic-", suffix = ".json";
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            ids.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace dvt
