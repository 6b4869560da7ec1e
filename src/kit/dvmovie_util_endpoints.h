// The internal kit (see dvmovie_util_memory.h): the service's endpoints,
// written once. The fetches build their URLs from these paths, the canned
// backend routes a request by the names, and `dvmovie serve` dispatches on the
// paths.
#ifndef DVMOVIE_UTIL_ENDPOINTS_H
#define DVMOVIE_UTIL_ENDPOINTS_H

#include <cstddef>
#include <string_view>

namespace dvm {

enum class endpoint { is_movie, basic, detail, basics, details, translations };

struct endpoint_info {
    endpoint id;
    const char *name;  // the path's last part, as the canned backend routes by it
    const char *path;  // under the base URL
    bool post;         // POST of a comma-separated id list; otherwise GET
};

// In the order of `endpoint`.
constexpr endpoint_info endpoints[] = {
    {endpoint::is_movie, "IsMovie", "/api/AAA/IsMovie", false},
    {endpoint::basic, "GetMovieBasic", "/api/AAA/GetMovieBasic", false},
    {endpoint::detail, "GetMovieDetail", "/api/AAA/GetMovieDetail", false},
    {endpoint::basics, "GetMovieBasics", "/api/AAA/GetMovieBasics", true},
    {endpoint::details, "GetMovieDetails", "/api/AAA/GetMovieDetails", true},
    {endpoint::translations, "GetMovieTranslations", "/api/AAA/GetMovieTranslations", true},
};

constexpr const endpoint_info &endpoint_of(endpoint e) noexcept {
    return endpoints[static_cast<size_t>(e)];
}

// Every row in its place, and each path its prefix and its name.
constexpr bool endpoints_in_order() noexcept {
    for (size_t i = 0; i < sizeof endpoints / sizeof endpoints[0]; ++i) {
        if (static_cast<size_t>(endpoints[i].id) != i) return false;
        const std::string_view path = endpoints[i].path, name = endpoints[i].name;
        if (path.substr(0, 9) != "/api/AAA/" || path.substr(9) != name) return false;
    }
    return true;
}
static_assert(endpoints_in_order(), "one row per endpoint, in the enum's order");

}  // namespace dvm

#endif
