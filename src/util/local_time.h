// Local timestamp text "YYYY-MM-DDTHH:MM:SS" (no fraction, no zone): the value
// of reconcile marks and of the report's end date.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::util {

using SystemTime = std::chrono::system_clock::time_point;

std::string formatLocalTimestamp(SystemTime t);
// The local zone's offset from UTC at that moment, "+01:00" or "-05:30".
std::string formatUTCOffset(SystemTime t);
// Reads the text in the host's local time zone; nullopt unless it is exactly
// of the form above with valid fields.
std::optional<SystemTime> parseLocalTimestamp(std::string_view text);
// Reads the same text as a UTC instant.
std::optional<SystemTime> parseUTCTimestamp(std::string_view text);

}  // namespace quarnctl::util
