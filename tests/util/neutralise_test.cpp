/*
 * Checks how text is made harmless to show on a terminal or in a log: control characters and bytes
 * that are not valid UTF-8 become visible escapes, and other text passes unchanged. Options let
 * line feeds and tabs through. The log functions build on the same notation but keep one final
 * line feed.
 */
#include <gtest/gtest.h>

#include "util/neutralise.h"

using namespace quarnctl::util;

TEST(Neutralise, ShowsEveryControlInOneNotation) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain text ✓ Größe", "plain text ✓ Größe"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"bell\a del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7f nul\\x00"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"c1 \xc2\x80 \xc2\x9f nbsp \xc2\xa0", "c1 \\u0080 \\u009f nbsp \xc2\xa0"},
      {"tab\there", "tab\\x09here"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      // Bytes that are not UTF-8 could be read as 8-bit controls.
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},
      {"lone lead \xc2", "lone lead \\xc2"},
      {"overlong \xc0\x9b", "overlong \\xc0\\x9b"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralise(c.text), c.shown) << c.text;
}

TEST(Neutralise, KeepsLineFeedsAndTabsOnlyWhenAsked) {
  std::string text = "a\tb\nc\x1b";
  EXPECT_EQ(neutralise(text, {.keepLineFeeds = true}), "a\\x09b\nc\\x1b");
  EXPECT_EQ(neutralise(text, {.keepLineFeeds = true, .keepTabs = true}), "a\tb\nc\\x1b");
  std::string appended = "> ";
  appendNeutralised(appended, text, {.keepTabs = true});
  // Text already in the target is left as it was.
  EXPECT_EQ(appended, "> a\tb\\x0ac\\x1b");
}

TEST(Neutralise, LogLineStaysOneLine) {
  EXPECT_EQ(neutraliseLogLine("object x\nfake line\n"), "object x\\x0afake line\n");
  // Of two trailing line feeds the last ends the line and the one before it is escaped.
  EXPECT_EQ(neutraliseLogLine("no final\n\n"), "no final\\x0a\n");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logSafe("Failed to get {}: {}", "evil\x1b]0;title\a", "x");
  // The sink refers to the local vector, so it must be removed before the test returns.
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Failed to get evil\\x1b]0;title\\x07: x\n")) << lines[0];
}
