/*
 * Each function here copies its input from left to right into a new string and replaces what the
 * target format would read as syntax. The two workflow functions share one percent-encoder and
 * differ only in the characters they hand it. Only xmlText looks at whole UTF-8 sequences; the
 * others go byte by byte, which leaves multi-byte characters intact because the characters they
 * look for are all ASCII.
 */
#include "cli/ci_escaping.h"

#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// '%' has to be among the special characters: otherwise a literal "%0A" in the text would be
// decoded into a line break.
std::string percentEncoded(std::string_view text, std::string_view special) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    // A plain char may be negative, and shifting it would give an index outside kHex. For LF,
    // 0x0a, the two halves 0 and 10 give "%0A".
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

bool xmlAllows(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xfffe && c != 0xffff;
}

}  // namespace

std::string workflowData(std::string_view text) { return percentEncoded(text, "%\r\n"); }

std::string workflowProperty(std::string_view text) { return percentEncoded(text, "%\r\n:,"); }

std::string markdownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Headings, lists and block quotes only begin a line.
  if (!text.empty() && std::string_view("#+-.!=").find(text.front()) != std::string_view::npos) out += '\\';
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n':
      case '\r': out += ' '; break;
      default:
        // This set and the one for the first character have nothing in common, so no character
        // gets two backslashes: "#a_b" becomes "\#a\_b".
        if (std::string_view("\\`*_{}[]()|~^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
  }
  return out;
}

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    auto c = static_cast<char32_t>(static_cast<unsigned char>(text[at]));
    // A length of 0 means that no valid sequence starts here. The loop then replaces this one byte
    // and tries again at the next, so it moves forward on malformed input too.
    size_t length = c < 0x80 ? 1 : util::multiByteSequence(text, at, c);
    if (length == 0 || !xmlAllows(c)) {
      out += kReplacement;
      at += length == 0 ? 1 : length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace quarnctl::cli
