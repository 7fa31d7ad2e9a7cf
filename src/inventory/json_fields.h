// Lenient reads of JSON objects that come from a cluster: a missing field, or
// one of another type than expected, reads as empty instead of throwing.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quarnctl::inventory {

// The text at `path` ("metadata", "name"), or "" when absent or not text.
std::string stringAt(const nlohmann::json& object, std::initializer_list<const char*> path);

}  // namespace quarnctl::inventory
