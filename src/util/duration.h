// Duration texts: an optional sign and number-unit pairs ("1h30m", "2.5m",
// "-1s", "500ms") or the bare "0"; printed as "1h0m0s", "10m0s", "500ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::util {

using Duration = std::chrono::nanoseconds;

Result<Duration> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

// A duration given with a command-line option: errors name the option, and a
// negative value, which no option gives a meaning to, is refused.
Result<Duration> parseDurationOption(std::string_view option, std::string_view text);

}  // namespace quarnctl::util
