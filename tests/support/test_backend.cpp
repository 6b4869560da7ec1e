#include "test_backend.h"

#include <cstring>

namespace dvt {

void reset_library() {
    dvmovie_shutdown();
    // The many-request table, the requests in flight and the cache's limit
    // live outside g_dv.
    dvmovie_set_io(nullptr);
    dvmovie_set_parallel(0);
    dvmovie_cache_set_limit(0, 0);
    std::memset(&g_dv, 0, sizeof g_dv);
}

}  // namespace dvt
