// Timestamps as the Kubernetes API writes them: RFC 3339 "2026-01-02T03:04:05Z",
// optionally with a fraction of a second or a UTC offset. Every field is
// checked (month 1-12, the day within its month, hours, minutes, seconds,
// offset), so that a malformed value is refused rather than read as some
// other instant.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace quarnctl::util {

// The calendar fields of "YYYY-MM-DDTHH:MM:SS", no zone attached.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads the first 19 characters of `text` as "YYYY-MM-DDTHH:MM:SS" with
// valid fields; what follows is left to the caller.
std::optional<DateTime> parseDateTimePrefix(std::string_view text);
// The fields as a broken-down time for timegm/mktime (tm_isdst 0).
std::tm toTm(const DateTime& t);

// Microseconds, Kubernetes' finest time resolution: unlike the system
// clock's nanoseconds, they hold every year up to 9999 (certificates and
// tokens are given far-off expiry dates).
using Rfc3339Time = std::chrono::sys_time<std::chrono::microseconds>;

// Fraction digits beyond microseconds are checked, then dropped.
std::optional<Rfc3339Time> parseRFC3339(std::string_view text);

}  // namespace quarnctl::util
