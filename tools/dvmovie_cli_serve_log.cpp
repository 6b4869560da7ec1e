// dvmovie serve: what the request log may show (see the header).
#include "dvmovie_cli_serve_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace dvcli::serve_log {

namespace {

// Shown as '?' although valid: they change how the rest of a line is shown.
bool hidden(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 ||
           cp == 0x2029;
}

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t sequence(const std::string &s, size_t i, uint32_t &cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = b(0);
    size_t n = 0;
    uint32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2, cp = lead & 0x1fu, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3, cp = lead & 0x0fu, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return n;
}

}  // namespace

std::string printable(const std::string &bytes) {
    if (bytes.empty()) return "-";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = sequence(bytes, i, cp);
        if (n == 0) {
            out += '?';
            ++i;
        } else {
            if (hidden(cp))
                out += '?';
            else
                out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

void line(const std::string &text) {
    std::string whole = text + "\n";
    size_t done = 0;
    while (done < whole.size()) {
        ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to: serving goes on
        done += static_cast<size_t>(n);
    }
}

}  // namespace dvcli::serve_log
