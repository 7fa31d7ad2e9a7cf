// Text that comes from a cluster (names, messages, event notes) is shown on a
// terminal: control characters in it are made visible instead of being
// interpreted, so that an object cannot move the cursor, recolour or retitle
// the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::inventory {

// C0 controls, DEL and C1 controls (U+0080..U+009F) become "\xNN" / "\uNNNN";
// line feeds stay when `keepLineFeeds` (multi-line messages print on several
// lines), else they become "\x0a" too. Tabs are always escaped: they would
// split table cells.
std::string neutralise(std::string_view text, bool keepLineFeeds = false);

}  // namespace quarnctl::inventory
