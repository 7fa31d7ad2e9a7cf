/*
 * Small helpers for text. split and trim return views into the caller's text, which must outlive
 * them, while toLower returns a copy.
 */
#include "util/text.h"

namespace quarnctl::util {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(separator, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  // The rest is added even when empty: "a," gives "a" and "", and an empty text gives one empty
  // part.
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale, so multi-byte characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t displayWidth(std::string_view text) {
  size_t columns = 0;
  // Continuation bytes (10xxxxxx) belong to the code point before them.
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  return columns;
}

}  // namespace quarnctl::util
