// dvmovie serve: the request log on standard error, one whole line per answer,
// written once the answer is known to be delivered (or known not to be).
#pragma once

#include <string>

namespace dvcli::serve_log {

// The bytes as a log may show them: C0 and C1 controls, DEL, the characters
// that reorder or break a line when shown (bidirectional controls, U+2028 and
// U+2029) and every byte of invalid UTF-8 become '?'; an empty text is "-".
std::string printable(const std::string &bytes);

// One line, written with one write() so that it stays whole.
void line(const std::string &text);

}  // namespace dvcli::serve_log
