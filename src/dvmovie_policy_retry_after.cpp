// The request policy's reading of Retry-After: a number of seconds, or an
// HTTP date (the kit's reader, dvmovie_util_http_date.h).
#include "dvmovie_policy_engine.h"
#include "dvmovie_util_http_date.h"

namespace dvm::policy {

int64_t retry_after_ms(const char *text, int64_t epoch_now, int64_t too_long_ms) noexcept {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') ++text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    if (n == 0) return -1;
    bool digits = true;
    for (size_t i = 0; i < n; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) {
        int64_t seconds = 0;
        for (size_t i = 0; i < n; ++i) {
            seconds = seconds * 10 + (text[i] - '0');
            if (seconds * 1000 > too_long_ms) return too_long_ms;
        }
        return seconds * 1000;
    }
    // No date takes 64 bytes.
    int64_t when = 0;
    if (n >= 64 || !parse_http_date(text, n, epoch_now, when)) return -1;
    if (when <= epoch_now) return 0;
    const int64_t s = when - epoch_now;
    return s > too_long_ms / 1000 ? too_long_ms : s * 1000;
}

}  // namespace dvm::policy
