// Text that comes from a cluster (names, messages, event notes) is shown on a
// terminal and written to logs: control characters in it are made visible
// instead of being interpreted, so that an object cannot move the cursor,
// recolour or retitle the user's terminal, nor fake lines of output.
//
// One notation everywhere: C0 controls and DEL become "\xNN" (ESC is "\x1b"),
// C1 controls U+0080..U+009F become "\uNNNN" (the 8-bit CSI is "\u009b"), and
// a byte that is not part of valid UTF-8 becomes "\xNN" so that a terminal
// cannot read it as an 8-bit control either.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/logger.h"

namespace quarnctl::util {

struct NeutraliseOptions {
  // Multi-line messages print on several lines where the format allows it.
  bool keepLineFeeds = false;
  // Tabs are escaped by default: they would split table cells.
  bool keepTabs = false;
};

void appendNeutralised(std::string& out, std::string_view text, NeutraliseOptions options = {});
// Whether every byte of `text` belongs to a valid UTF-8 sequence (overlong
// forms and surrogates are not valid), as JSON and YAML text must be.
bool isValidUtf8(std::string_view text);
std::string neutralise(std::string_view text, NeutraliseOptions options = {});
// The length of the valid UTF-8 sequence of two or more bytes at `at` and its
// code point, or 0 when the bytes there are no such sequence (overlong forms,
// surrogates and values above U+10FFFF included).
size_t multiByteSequence(std::string_view text, size_t at, char32_t& codePoint);

// A log line that carries cluster text: every control character, line feeds
// included, is made visible so that one line stays one line; a single final
// line feed is kept.
std::string neutraliseLogLine(std::string_view line);

// Formats a log line whose arguments may carry cluster text.
template <class... Args>
void logSafe(fmt::format_string<Args...> format, Args&&... args) {
  logLine(neutraliseLogLine(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace quarnctl::util
