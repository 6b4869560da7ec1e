#include "test_backend.h"

#include <cstring>

namespace dvt {

void reset_library() {
    dvmovie_shutdown();
    std::memset(&g_dv, 0, sizeof g_dv);
}

}  // namespace dvt
