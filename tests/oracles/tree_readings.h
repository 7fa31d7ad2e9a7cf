// The tree readings of a watch line: the text parsed whole by the JSON
// library, then read field by field. Slow and plainly right, they are what
// the program's one-pass readers are held to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/object_scan.h"
#include "util/error.h"

namespace quarnctl::oracles {

// Whether arrays and objects in `text` nest deeper than `maxDepth` levels
// ("[]" is one level), judged on the brackets alone.
bool nestedDeeperThan(std::string_view text, size_t maxDepth);

// An object's identity as the watch cache needs it.
util::Result<kube::Identity> identityOf(const nlohmann::json& object);

struct StreamLine {
  std::string type;  // "ADDED", ..., "ERROR"; empty for a Status
  nlohmann::json object;
};

// A watch line: an event, or a Status sent in place of the stream.
util::Result<StreamLine> decodeLine(std::string_view line);

// The object less its metadata.managedFields: what the kept text must read as.
nlohmann::json withoutManagedFields(nlohmann::json object);

}  // namespace quarnctl::oracles
