// Sanitizer builds: their runtimes own malloc, so the injector is absent and
// the tests that need it skip. LeakSanitizer watches for leaks there instead.
#include "alloc_inject.h"

namespace dvt::alloc {

bool available() { return false; }
void arm(long) {}
void disarm() {}
long count() { return 0; }
bool tripped() { return false; }
long live() { return 0; }
int64_t live_bytes() { return 0; }
int64_t live_asked_bytes() { return 0; }
void forget() {}
Pause::Pause() {}
Pause::~Pause() {}
long each_failure(const std::function<void(long k)> &) { return 0; }

}  // namespace dvt::alloc
