// Fuzzes the shared text functions against their rules: dv_url_encode of the
// input as a text, dv_join_ids of the input cut into ids at line breaks (a
// line holding only the byte 0x01 stands for a null entry), and dv_strndup of
// the whole input, NUL bytes included.
#include "fuzz_common.h"

#include <string>
#include <vector>

namespace {

bool unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string encoded(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            o += ch;
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Body text(data, size);

    char *enc = dv_url_encode(text.text);
    FUZZ_CHECK(enc);
    FUZZ_CHECK(std::string_view(enc) == encoded(text.text));
    std::free(enc);

    // Ids: the lines of the input, each a text (cut at a NUL).
    std::vector<std::string> lines;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    for (size_t pos = 0;;) {
        size_t nl = in.find('\n', pos);
        lines.emplace_back(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<const char *> ids;
    for (const auto &l : lines) ids.push_back(l == "\x01" ? nullptr : l.c_str());
    // The count is what the caller says: all of them, or the first half
    // (none at all for a single line).
    const size_t count = size % 3 == 0 ? ids.size() : ids.size() / 2;
    std::string want;
    for (size_t i = 0; i < count; ++i) {
        if (!ids[i]) continue;
        // A separator goes before an id only once something was written.
        if (!want.empty()) want += ',';
        want += ids[i];
    }
    char *joined = dv_join_ids(ids.data(), count);
    FUZZ_CHECK(joined);
    FUZZ_CHECK(std::string_view(joined) == want);
    std::free(joined);

    char *copy = dv_strndup(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(copy && copy[size] == '\0');
    FUZZ_CHECK(size == 0 || std::memcmp(copy, data, size) == 0);
    std::free(copy);
    return 0;
}
