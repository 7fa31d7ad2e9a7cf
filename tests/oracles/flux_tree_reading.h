// The tree reading of a Flux object: the object parsed whole by the JSON
// library, then read field by field. Slow and plainly right, it is what the
// program's one-pass decoder is held to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flux/flux_adapters.h"

namespace quarnctl::oracles {

struct TreeRecord {
  std::shared_ptr<flux::FluxRecord> record;  // without its text
  // "path: expected a string, got number", one per field of an unexpected type.
  std::vector<std::string> problems;
};

TreeRecord treeFluxRecord(flux::FluxKind kind, const nlohmann::json& object);

// Whether two records hold the same fields: their texts compared, not where
// they are kept; the whole-object text left out.
bool sameRecordFields(const flux::FluxRecord& a, const flux::FluxRecord& b);

}  // namespace quarnctl::oracles
