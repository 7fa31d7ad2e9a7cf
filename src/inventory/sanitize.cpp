/*
 * Copies text byte by byte, writing control characters out as escapes; the log variant sets one
 * final line feed aside, escapes the rest and puts it back.
 */
#include "inventory/sanitize.h"

#include <fmt/format.h>

namespace quarnctl::inventory {

std::string neutralise(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, bytes from 0x80 up would be negative and pass the c < 0x20 test.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && keepLineFeeds) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string neutraliseLogLine(std::string_view line) {
  bool finalLineFeed = line.ends_with('\n');
  if (finalLineFeed) line.remove_suffix(1);
  std::string out = neutralise(line, false);
  if (finalLineFeed) out += '\n';
  return out;
}

}  // namespace quarnctl::inventory
