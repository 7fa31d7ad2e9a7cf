/*
 * Pins how durations are read from text, how they are printed, and how an option value is read on
 * top of that. Each test walks a table of cases. Failures are compared by message, so rewording an
 * error breaks these tests. Parsing and printing have separate tables; no case feeds the output of
 * one into the other.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using quarnctl::util::Duration;
using quarnctl::util::formatDuration;
using quarnctl::util::parseDuration;

TEST(Duration, ParsesValidTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},        {"-0", 0s},        {"1h30m", 90min},
      {"2.5m", 150s},   {"-1s", -1s},      {"+5s", 5s},
      {"500ms", 500ms}, {"1.5us", 1500ns}, {"1.5\xc2\xb5s", 1500ns},
      {"10ns", 10ns},   {".5s", 500ms},    {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"10m0s", 10min},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // Stops the test on a failed parse, because *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, RejectsMalformedTextsWithReadableErrors) {
  struct Case {
    const char* text;
    // A part of the message suffices: "1h-2m" leaves open which complaint comes first. The huge
    // hour count is about 3.6e22 ns, more than 64 bits of nanoseconds can hold.
    const char* fragment;
  } cases[] = {
      {"10", "missing unit in duration \"10\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"1h-2m", "in duration \"1h-2m\""},
      {".s", "invalid duration"},
      {"-", "invalid duration"},
      {"9999999999h", "invalid duration"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().message().find(c.fragment), std::string::npos) << c.text << " gave " << got.error().message();
  }
}

TEST(Duration, FormatsLikeTheCommandLineShowsThem) {
  struct Case {
    Duration d;
    // From a minute up, zero minutes and seconds are still printed, so 1h gives 1h0m0s. Below a
    // second a single unit carries the fraction: 1500ns gives 1.5µs.
    const char* want;
  } cases[] = {
      {0s, "0s"},          {10min, "10m0s"},         {1h, "1h0m0s"},        {90s, "1m30s"},
      {500ms, "500ms"},    {1500ns, "1.5\xc2\xb5s"}, {7ns, "7ns"},          {-1s, "-1s"},
      {5min + 1s, "5m1s"}, {1500ms, "1.5s"},         {26h + 3s, "26h0m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, OptionValuesNameTheOptionAndRefuseNegatives) {
  using quarnctl::util::parseDurationOption;
  EXPECT_EQ(parseDurationOption("--timeout", "90s").value(), 90s);
  EXPECT_EQ(parseDurationOption("--timeout", "0").value(), 0s);
  // A minus sign alone is no reason to refuse; the value has to be below zero, as with -5s.
  EXPECT_EQ(parseDurationOption("--timeout", "-0").value(), 0s);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"-5s", "--timeout: negative duration \"-5s\" (use a positive duration, or 0 for none)"},
      {"10", "--timeout: missing unit in duration \"10\" (use a unit such as s, m or h, e.g. 10s)"},
  };
  for (const auto& c : cases) {
    auto got = parseDurationOption("--timeout", c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}
