#include <gtest/gtest.h>

#include <regex>

#include "util/local_time.h"
#include "util/logger.h"
#include "util/random.h"
#include "util/rfc3339.h"

using namespace quarnctl::util;

TEST(LocalTime, RoundTripsAndRejectsOtherForms) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string text = formatLocalTimestamp(now);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << text;
  EXPECT_EQ(parseLocalTimestamp(text), now);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T10:00:00Z", "2026-13-01T00:00:00", "2026-02-30T00:00:00",
                          "2026-12-15 10:00:00", "abcd-12-15T10:00:00"}) {
    EXPECT_FALSE(parseLocalTimestamp(bad)) << bad;
  }
  EXPECT_EQ(parseUTCTimestamp("1970-01-01T00:01:00")->time_since_epoch(), std::chrono::seconds(60));
}

TEST(RFC3339, ReadsZonesAndFractions) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    microseconds sinceEpoch;
  } cases[] = {
      {"1970-01-01T00:00:00Z", seconds(0)},
      {"1970-01-01T01:00:00+01:00", seconds(0)},
      {"1969-12-31T23:30:00-00:30", seconds(0)},
      {"1970-01-01T00:00:01.5Z", milliseconds(1500)},
      {"1970-01-01T00:00:00.000001999z", microseconds(1)},
      {"2999-01-01T00:00:00Z", seconds(32472144000)},
      {"2024-02-29T12:00:00Z", seconds(1709208000)},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->time_since_epoch(), c.sinceEpoch) << c.text;
  }
}

TEST(RFC3339, RefusesFieldsOutOfRange) {
  for (const char* bad :
       {"", "2026-12-15T10:00:00", "2026-12-15T10:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T10:60:00Z",
        "2026-12-15T10:00:60Z", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00+1:00", "2026-12-15T10:00:00+24:00",
        "2026-12-15T10:00:00+01:60", "2026-12-15T10:00:00+0100", "2026-12-15T10:00:00Zjunk", "2026-12-15 10:00:00Z",
        "2026-1a-15T10:00:00Z", "+026-12-15T10:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Logger, HeadsEveryLineAndAddsTheMissingLineFeed) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logLine("hello");
  logLine("two\n");
  logf("{} {}", "a", 1);
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} hello\n)")));
  EXPECT_TRUE(lines[1].ends_with(" two\n"));
  EXPECT_FALSE(lines[1].ends_with("\n\n"));
  EXPECT_TRUE(lines[2].ends_with(" a 1\n"));
}

TEST(Random, DrawsFromTheAlphabet) {
  std::string a = RandomString(6), b = RandomString(6);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_TRUE(std::regex_match(a, std::regex("[a-zA-Z0-9]{6}")));
  EXPECT_NE(a + RandomString(20), b + RandomString(20));
}
