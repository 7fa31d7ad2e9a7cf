/*
 * Rewrites text so that control characters and stray bytes show as escapes while other characters
 * pass through. multiByteSequence is the decoder that both appendNeutralised and isValidUtf8 step
 * through the text with; the remaining functions wrap appendNeutralised.
 */
#include "util/neutralise.h"

#include <fmt/format.h>

namespace quarnctl::util {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t multiByteSequence(std::string_view text, size_t at, char32_t& codePoint) {
  // No bounds check here: `at` must lie inside the text, and later bytes are read only after the
  // length test below.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    // Likewise F0 below 90 is overlong, and F4 above 8F passes U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return length;
}

void appendNeutralised(std::string& out, std::string_view text, NeutraliseOptions options) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Printable ASCII, nearly all there is, is copied a run at a time.
    size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      if (run == text.size()) break;
      i = run;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if ((c == '\n' && options.keepLineFeeds) || (c == '\t' && options.keepTabs)) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (char32_t codePoint = 0; size_t length = multiByteSequence(text, i, codePoint)) {
      if (codePoint <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(codePoint));
      } else {
        out.append(text.substr(i, length));
      }
      // The loop's own ++i steps over the last byte.
      i += length - 1;
    } else {
      // Only this byte is escaped; the scan resumes at the next one, so a valid character after a
      // broken lead survives.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

std::string neutralise(std::string_view text, NeutraliseOptions options) {
  std::string out;
  out.reserve(text.size());
  appendNeutralised(out, text, options);
  return out;
}

std::string neutraliseLogLine(std::string_view line) {
  bool finalLineFeed = line.ends_with('\n');
  // Set aside first, as the default options would turn it into "\x0a".
  if (finalLineFeed) line.remove_suffix(1);
  std::string out = neutralise(line);
  if (finalLineFeed) out += '\n';
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    char32_t codePoint = 0;
    size_t length = multiByteSequence(text, at, codePoint);
    // A length of 0 must end the loop, which would otherwise never advance.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace quarnctl::util
