// Text that comes from a cluster (names, messages, event notes) is shown on a
// terminal: control characters in it are made visible instead of being
// interpreted, so that an object cannot move the cursor, recolour or retitle
// the user's terminal.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/logger.h"

namespace quarnctl::inventory {

// C0 controls, DEL and C1 controls (U+0080..U+009F) become "\xNN" / "\uNNNN";
// line feeds stay when `keepLineFeeds` (multi-line messages print on several
// lines), else they become "\x0a" too. Tabs are always escaped: they would
// split table cells.
std::string neutralise(std::string_view text, bool keepLineFeeds = false);

// A log line that carries cluster text: every control character, line feeds
// included, is made visible, so that one line stays one line; a single final
// line feed is kept.
std::string neutraliseLogLine(std::string_view line);

template <class... Args>
void logSafe(fmt::format_string<Args...> format, Args&&... args) {
  util::logLine(neutraliseLogLine(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace quarnctl::inventory
