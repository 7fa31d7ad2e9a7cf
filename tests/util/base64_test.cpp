/*
 * Checks base64 in both directions: known pairs and arbitrary bytes survive a round trip,
 * line-wrapped text decodes, and malformed text yields an error instead of partial data.
 */
#include <gtest/gtest.h>

#include "util/base64.h"

using namespace quarnctl::util;

TEST(Base64, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string data, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.data), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.data);
  }
  // Covers each byte value once, including NUL and those above 127 that are negative where char is
  // signed.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
}

TEST(Base64, SkipsLineBreaksOfWrappedText) { EXPECT_EQ(base64Decode("Zm9v\nYmFy\r\n Zg==\n").value(), "foobarf"); }

TEST(Base64, ReportsMalformedText) {
  // Among the bad inputs are a missing pad, data after padding, and `-`, which belongs to the
  // URL-safe alphabet only.
  for (const char* bad : {"Zm9", "Zm9v!", "Zg==Zg==", "Z===", "Zm-v", "Zg=a"}) {
    auto decoded = base64Decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().message().starts_with("illegal base64 data at input byte ")) << bad;
  }
}
