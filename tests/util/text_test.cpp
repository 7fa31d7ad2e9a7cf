/*
 * Checks the small text helpers at their edges: empty parts, blank input, characters of several
 * bytes and numbers that do not fit.
 */
#include <gtest/gtest.h>

#include "util/text.h"

using namespace quarnctl::util;

TEST(Text, SplitKeepsEmptyParts) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(split("a,b,c", ','), (Parts{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b,", ','), (Parts{"a", "", "b", ""}));
  // Empty input has one empty part, not none.
  EXPECT_EQ(split("", ','), (Parts{""}));
  EXPECT_EQ(split("no separator", ','), (Parts{"no separator"}));
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  // Letters outside ASCII keep their case.
  EXPECT_EQ(toLower("HelmRelease-Ä"), "helmrelease-Ä");
}

TEST(Text, DisplayWidthCountsCodePoints) {
  EXPECT_EQ(displayWidth(""), 0u);
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("✓ ok"), 4u);
  EXPECT_EQ(displayWidth("Größe"), 5u);
}

TEST(Text, ParseIntegerTakesOnlyTheWholeText) {
  EXPECT_EQ(parseInteger<int64_t>("-42"), -42);
  EXPECT_EQ(parseInteger<uint64_t>("18446744073709551615"), UINT64_MAX);
  // The last value exceeds int64; the others carry something besides digits and a leading minus,
  // or nothing.
  for (const char* bad : {"", " 1", "1 ", "1x", "+1", "0x10", "99999999999999999999"}) {
    EXPECT_FALSE(parseInteger<int64_t>(bad)) << bad;
  }
  EXPECT_FALSE(parseInteger<uint64_t>("-1"));
  EXPECT_FALSE(parseInteger<int>("3000000000"));
}
