// Fuzzes dvmovie_set_host: the base URL it stores must be exactly what the
// rules make of the text (the default for an empty one, the text itself after
// an exact "http://" or "https://", else "https://" in front), cut to 255
// bytes, always NUL-terminated inside its buffer; the lazy defaults come with
// it.
#include "fuzz_common.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Body text(data, size);
    std::memset(&g_dv, 0, sizeof g_dv);
    // An input that starts with a NUL also stands for none.
    const bool none = size > 0 && data[0] == 0;
    dvmovie_set_host(none ? nullptr : text.text);

    const std::string_view t(text.text);
    std::string want;
    if (none || t.empty())
        want = DVMOVIE_DEFAULT_HOST;
    else if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://")
        want = std::string(t);
    else
        want = "https://" + std::string(t);
    if (want.size() > 255) want.resize(255);

    FUZZ_CHECK(std::memchr(g_dv.host, '\0', sizeof g_dv.host) != nullptr);
    FUZZ_CHECK(std::string_view(g_dv.host) == want);
    FUZZ_CHECK(dvmovie_batch_ceiling() == 24);
    FUZZ_CHECK(g_dv.ttl_basic == 86400 && g_dv.ttl_detail == 21600);
    // Nothing else of the state changes.
    FUZZ_CHECK(g_dv.io_installed == 0 && g_dv.last_error[0] == '\0' && g_dv.header_count == 0);
    return 0;
}
