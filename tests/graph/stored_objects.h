// Graph helpers for the tests: objects stored the way the informer stores
// them, and the names of a node list.
#pragma once

#include <string>
#include <vector>

#include "flux/objects.h"
#include "graph/dependency_graph.h"

namespace quarnctl::graph::testing {

using flux::testing::json;

// Stores a fresh object the way the informer does: its status computed first,
// from the version it replaces.
inline StoreResult storeObject(ObjectMap& graph, const json& object, bool resolveMissing,
                               const std::string& defaultNamespace = "") {
  flux::FluxObjectPtr obj = flux::testing::makeObject(object, defaultNamespace);
  TreeNodePtr held = graph.Get(obj->QualifiedName());
  obj->computeStatus(held ? held->GetObject().get() : nullptr);
  return graph.Store(obj, resolveMissing);
}

inline std::vector<std::string> names(const std::vector<TreeNodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->QualifiedName());
  return out;
}

}  // namespace quarnctl::graph::testing
