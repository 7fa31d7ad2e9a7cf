#include "kube/merge_patch.h"

#include <nlohmann/json.hpp>

namespace quarnctl::kube {

using nlohmann::json;

json createMergePatch(const json& base, const json& modified) {
  // Only objects merge member by member; anything else (including a change
  // between object and non-object) replaces the whole value.
  if (!base.is_object() || !modified.is_object()) return modified;
  json patch = json::object();
  for (const auto& [key, value] : base.items()) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  for (const auto& [key, value] : modified.items()) {
    auto it = base.find(key);
    if (it == base.end()) {
      patch[key] = value;
    } else if (*it != value) {
      if (it->is_object() && value.is_object()) {
        patch[key] = createMergePatch(*it, value);
      } else {
        patch[key] = value;
      }
    }
  }
  return patch;
}

}  // namespace quarnctl::kube
