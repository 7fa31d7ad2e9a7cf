// The report's data as JSON text that can be placed verbatim inside an HTML
// <script> element.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quarnctl::report {

// The objects as a JSON array indented by one space per level, with "<", ">",
// "&", U+2028 and U+2029 written as \u escapes so that no string can close
// the script element or end a line of script.
util::Result<std::string> encodeObjects(const std::vector<nlohmann::json>& objects);
// One value on one line, escaped the same way; invalid UTF-8 becomes U+FFFD.
std::string encodeValue(const nlohmann::json& value);

}  // namespace quarnctl::report
