// Small text helpers shared by the parsers and printers.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarnctl::util {

// Every part between separators, empty ones included: "a,,b" gives "a", "",
// "b" and "" gives one empty part. The parts view into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// Without leading and trailing white space (space, tab, line breaks).
std::string_view trim(std::string_view text);

// ASCII letters lowered; other bytes (UTF-8 included) as they are.
std::string toLower(std::string_view text);

// Terminal columns taken by UTF-8 text, counted as one per code point (wide
// and combining characters are not told apart).
size_t displayWidth(std::string_view text);

// The whole text as a decimal integer of type T; nullopt for anything else
// (signs the type cannot hold, trailing text, overflow).
template <class T>
std::optional<T> parseInteger(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quarnctl::util
