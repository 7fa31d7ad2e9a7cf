// The inventory tree for pipelines: nested objects instead of table rows,
// as JSON or YAML (the schema is in the README).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tree/tree.h"

namespace quarnctl::inventory {

// One object per cluster object: kind, apiVersion, namespace, name, status,
// reason, message, conditions and events (of objects that are not ready),
// children (the objects it owns) and, for Kustomizations and HelmReleases,
// inventory (the objects they applied).
nlohmann::json inventoryJson(const tree::Tree& tree);

// Block-style YAML of a JSON value, one document.
std::string toYaml(const nlohmann::json& value);

}  // namespace quarnctl::inventory
