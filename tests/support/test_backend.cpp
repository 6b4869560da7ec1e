#include "test_backend.h"

#include <cstring>

namespace dvt {

void reset_library() {
    dvmovie_shutdown();
    // The many-request table and the requests in flight live outside g_dv.
    dvmovie_set_io(nullptr);
    dvmovie_set_parallel(0);
    std::memset(&g_dv, 0, sizeof g_dv);
}

}  // namespace dvt
