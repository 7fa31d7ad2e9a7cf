/*
 * Converts between bytes and Base64 text by regrouping bits: three bytes make 24 bits, which make
 * four 6-bit symbols. Encoding works on whole groups and then pads the remainder. Decoding runs
 * symbol by symbol through a reverse table built at compile time from the same alphabet, and
 * reports the byte offset of the first character it refuses.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace quarnctl::util {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to stand apart.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A single byte "M" (77) fills the top 8 of 24 bits, giving symbols 19 and 16, so the result
    // is "TQ==".
    uint32_t n = uint8_t(data[i]) << 16;
    if (rest == 2) n |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return fail(errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  size_t symbols = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isSpace(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      if (padding > 2) return illegal(i);
      continue;
    }
    int v = kDecodeTable[static_cast<unsigned char>(c)];
    if (padding > 0 || v < 0) return illegal(i);
    ++symbols;
    // At most 12 bits are pending here; older ones were already written out and may fall off the
    // top of acc.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (symbols % 4 != 0) return illegal(text.size());
  return out;
}

}  // namespace quarnctl::util
