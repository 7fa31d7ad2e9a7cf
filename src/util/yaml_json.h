// YAML (and therefore JSON) documents read into JSON values, with a bound on
// how many nodes aliases may expand to.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quarnctl::util {

struct YamlLimits {
  size_t maxNodes = 2'000'000;  // total JSON values produced, aliases expanded
  size_t maxDepth = 256;
};

// Every document of a multi-document stream, in order; an empty document reads
// as null.
Result<std::vector<nlohmann::json>> parseYamlStream(std::string_view text, YamlLimits limits = {});
// Exactly one document (an empty text gives null).
Result<nlohmann::json> parseYaml(std::string_view text, YamlLimits limits = {});

}  // namespace quarnctl::util
