// JSON merge patches (RFC 7386).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quarnctl::kube {

// The patch that turns `base` into `modified`: changed and added members
// with their new values, removed members as null, nested objects recursed
// into; arrays and scalars are replaced whole. Equal documents give {}.
nlohmann::json createMergePatch(const nlohmann::json& base, const nlohmann::json& modified);

// Applying a merge patch is nlohmann::json::merge_patch.

}  // namespace quarnctl::kube
