/*
 * Converts between clock instants and zone-less text through the C library's broken-down time.
 * Parsing shares parseDateTimePrefix and toTm, then differs only in the last call: mktime reads
 * the fields as local time, timegm as UTC.
 */
#include "util/local_time.h"

#include <time.h>

#include <fmt/core.h>

#include "util/rfc3339.h"

namespace quarnctl::util {

std::string formatLocalTimestamp(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatUTCOffset(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  long minutes = tm.tm_gmtoff / 60;
  char sign = minutes < 0 ? '-' : '+';
  // The sign is kept apart, so that an offset of -19800 seconds, -330 minutes, divides as 330 and
  // prints "-05:30".
  minutes = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::optional<SystemTime> parseLocalTimestamp(std::string_view text) {
  auto fields = parseDateTimePrefix(text);
  // The prefix parser ignores what follows, so the length test refuses a fraction or zone.
  if (text.size() != 19 || !fields) return std::nullopt;
  std::tm tm = toTm(*fields);
  // With toTm's 0, summer times would be read as standard time; -1 lets mktime decide.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<SystemTime> parseUTCTimestamp(std::string_view text) {
  auto fields = parseDateTimePrefix(text);
  if (text.size() != 19 || !fields) return std::nullopt;
  std::tm tm = toTm(*fields);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace quarnctl::util
