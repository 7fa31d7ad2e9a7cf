/*
 * Checks the time formats, the logger and the random strings. Timestamps are compared with fixed
 * instants or with values worked out through the C library. Logger tests catch lines either
 * through a sink, which sees them complete with header, or by pointing standard error at a
 * temporary file, which shows when a batch really writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "util/local_time.h"
#include "util/logger.h"
#include "util/random.h"
#include "util/rfc3339.h"

using namespace quarnctl::util;

TEST(LocalTime, RoundTripsAndRejectsOtherForms) {
  // The text form has no fraction, so the clock is cut to whole seconds or the round trip could
  // not match.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string text = formatLocalTimestamp(now);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << text;
  EXPECT_EQ(parseLocalTimestamp(text), now);
  // February 30 has the right shape but is no date, so matching the pattern is not enough.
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
    // The offset is taken away from the written time: 23:30 at -00:30 is midnight UTC. Digits past
    // microseconds are cut, not rounded, so 1999 ns gives 1. The year 2999 lies beyond 64-bit
    // nanoseconds, which end in 2262.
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
    // Among these, 2026-02-29 fails because 2026 is no leap year, whereas the same day in 2024 is
    // accepted above.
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
  // A line feed the caller supplied is not doubled.
  EXPECT_FALSE(lines[1].ends_with("\n\n"));
  EXPECT_TRUE(lines[2].ends_with(" a 1\n"));
}

TEST(Logger, HeaderMatchesTheLocalTimeAcrossSeconds) {
  using namespace std::chrono;
  // Starting on a whole second keeps the first two samples, at 7 and 999999 microseconds, within
  // the same second.
  time_point<system_clock, microseconds> base = floor<seconds>(system_clock::now());
  // The same second twice, then the next ones: the date part is reused
  // within a second and worked out anew after it.
  for (auto t : {base + microseconds(7), base + microseconds(999999), base + seconds(1),
                 base + seconds(86400) + microseconds(42)}) {
    time_t secs = system_clock::to_time_t(floor<seconds>(t));
    struct tm tm {};
    localtime_r(&secs, &tm);
    char date[32];
    strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
    auto micros = duration_cast<microseconds>(t - floor<seconds>(t)).count();
    char expected[48];
    // The fraction is padded to six digits, so 7 becomes 000007.
    std::snprintf(expected, sizeof expected, "%s.%06lld ", date, static_cast<long long>(micros));
    EXPECT_EQ(logHeader(t), expected);
  }
}

TEST(Logger, BatchWritesItsLinesTogetherWhenItEnds) {
  // Standard error goes to a file for the test.
  char path[] = "/tmp/quarnctl-log-XXXXXX";
  // mkstemp writes the chosen name over the X's, so path has to be a writable array.
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  // Gives the file's size. Standard error shares this descriptor's offset, so the seek must leave
  // it at the end, where the next write belongs.
  auto written = [&] { return static_cast<long>(lseek(file, 0, SEEK_END)); };
  long inBatch = -1, afterInner = -1;
  {
    LogBatch outer;
    logLine("first");
    {
      LogBatch inner;  // joins the outer batch
      logLine("second");
    }
    // Measured after the inner batch has ended but while the outer one is open.
    afterInner = written();
    logLine("third");
    inBatch = written();
  }
  long afterBatch = written();
  logLine("alone");
  long afterAlone = written();
  // Restores standard error before the checks, some of which can leave the test early.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(static_cast<size_t>(afterAlone), '\0');
  // pread takes its own position, so the offset left at the end does not matter.
  ASSERT_EQ(pread(file, text.data(), text.size(), 0), afterAlone);
  close(file);
  unlink(path);

  // Ending an inner batch must write nothing; the lines wait for the outermost one.
  EXPECT_EQ(afterInner, 0);
  EXPECT_EQ(inBatch, 0);
  EXPECT_GT(afterBatch, 0);
  // With no batch open, a line is written at once.
  EXPECT_GT(afterAlone, afterBatch);
  // Four headed lines and nothing else: batched lines keep their own headers.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (first|second|third|alone)\n){4})")))
      << text;
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_LT(text.find("second"), text.find("third"));
  EXPECT_LT(text.find("third"), text.find("alone"));
}

TEST(Random, DrawsFromTheAlphabet) {
  std::string a = RandomString(6), b = RandomString(6);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_TRUE(std::regex_match(a, std::regex("[a-zA-Z0-9]{6}")));
  // Two draws of six could match by chance; twenty more characters make that negligible.
  EXPECT_NE(a + RandomString(20), b + RandomString(20));
}
