// RFC 3339 times from the cluster: a time that parses, printed with every
// field and its microseconds, parses to the same instant, and its calendar
// fields are in range.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fuzz/check.h"
#include "util/rfc3339.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzzText(data, size);
  if (auto fields = util::parseDateTimePrefix(text)) {
    FUZZ_CHECK(fields->month >= 1 && fields->month <= 12);
    FUZZ_CHECK(fields->day >= 1 && fields->day <= 31);
    FUZZ_CHECK(fields->hour >= 0 && fields->hour <= 23);
    FUZZ_CHECK(fields->minute >= 0 && fields->minute <= 59);
    FUZZ_CHECK(fields->second >= 0 && fields->second <= 60);
  }
  auto parsed = util::parseRFC3339(text);
  if (!parsed) return 0;
  auto days = std::chrono::floor<std::chrono::days>(*parsed);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{*parsed - days};
  if (int(date.year()) < 0 || int(date.year()) > 9999) return 0;  // an offset moved it out of four digits
  auto printed = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(date.year()), unsigned(date.month()),
                             unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                             clock.seconds().count(), clock.subseconds().count());
  auto again = util::parseRFC3339(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
