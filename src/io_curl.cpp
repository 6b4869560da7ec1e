// The entry point reserved for a network backend. The library carries no
// network transport of its own: the platform installs its own table, so this
// one is empty and the request wrappers reject it ("no IO backend set").
#include "dvmovie_internal.h"

extern "C" {

DVMOVIE_API dravik_io dravik_io_curl(void) { return dravik_io{}; }

}  // extern "C"
