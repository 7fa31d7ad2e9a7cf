/*
 * Parses timestamps in stages, each giving nullopt on failure. parseDateTimePrefix checks the
 * fixed 19 characters, parseRFC3339 then reads an optional fraction and a required offset, and
 * toTm with timegm turns the fields into an instant.
 */
#include "util/rfc3339.h"

#include <time.h>

#include <cstdint>

namespace quarnctl::util {

namespace {

// Needs exactly n digits and fails where the text ends early. `out` is overwritten even on
// failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// So 2000 is a leap year and 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table and must be 1 to 12; the caller tests the month first.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The offset "Z" or "+HH:MM"/"-HH:MM" in seconds east of UTC.
std::optional<long> parseOffset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  int hours = 0, minutes = 0;
  // The size test comes first, so that the fixed positions can be indexed.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' || !digits(text, 1, 2, hours) ||
      !digits(text, 4, 2, minutes) || hours > 23 || minutes > 59) {
    return std::nullopt;
  }
  long seconds = hours * 3600L + minutes * 60L;
  // "-05:30" gives 18000 + 1800 = 19800, returned as -19800.
  return text[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::optional<DateTime> parseDateTimePrefix(std::string_view s) {
  DateTime t;
  if (s.size() < 19) return std::nullopt;
  if (!digits(s, 0, 4, t.year) || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' || !digits(s, 8, 2, t.day) ||
      s[10] != 'T' || !digits(s, 11, 2, t.hour) || s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !digits(s, 17, 2, t.second)) {
    return std::nullopt;
  }
  // A second of 60 is refused, so leap seconds do not parse.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month) || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return std::nullopt;
  }
  return t;
}

std::tm toTm(const DateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return tm;
}

std::optional<Rfc3339Time> parseRFC3339(std::string_view text) {
  auto fields = parseDateTimePrefix(text);
  if (!fields) return std::nullopt;
  std::string_view rest = text.substr(19);
  std::chrono::microseconds fraction{0};
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    // The first digit counts 100000 microseconds: ".25" adds 200000 and 50000. From the seventh
    // digit on the scale is 0, so digits are still checked but add nothing.
    int64_t scale = 100000;
    size_t n = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      fraction += std::chrono::microseconds((rest[n] - '0') * scale);
      scale /= 10;
    }
    // A point without digits is refused.
    if (n == 0) return std::nullopt;
    rest.remove_prefix(n);
  }
  auto offset = parseOffset(rest);
  if (!offset) return std::nullopt;
  std::tm tm = toTm(*fields);
  // Local time east of UTC runs ahead, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
  return Rfc3339Time(std::chrono::seconds(timegm(&tm) - *offset)) + fraction;
}

}  // namespace quarnctl::util
