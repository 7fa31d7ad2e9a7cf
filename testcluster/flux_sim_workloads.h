// The cluster objects that simulated Flux objects apply: Deployments with
// their ReplicaSet and Pod (linked by ownerReferences), ConfigMaps, Services,
// Secrets, and events.k8s.io Events about the ones that are failing. Their
// statuses look like a real cluster's, healthy or not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testcluster/store.h"
#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster::fluxsim {

struct ObjectRef {
  std::string apiVersion;
  std::string kind;
  std::string ns;  // empty for cluster-scoped objects
  std::string name;
  bool operator==(const ObjectRef&) const = default;
};

// The API version the simulator uses for a kind it knows (workloads, core
// kinds, and the Flux kinds at the version `types` serves); empty for any
// other kind.
std::string apiVersionOfKind(const TypeRegistry& types, std::string_view kind);
// Kinds that writeWorkload creates.
bool isWorkloadKind(std::string_view kind);

// Creates or updates `object` (a workload kind) with `labels`, healthy or
// failing, plus what it owns and, when failing, Events about it. Every object
// written is appended to `written` (owners before what they own).
util::Status writeWorkload(Store& store, const TypeRegistry& types, const ObjectRef& object,
                           const nlohmann::json& labels, bool healthy, std::vector<ObjectRef>& written);

// The manifest text of a workload, as a chart would render it (no namespace,
// no status).
nlohmann::json workloadManifest(const ObjectRef& object, const nlohmann::json& labels);

// Deletes an object; one that is already gone is not an error.
util::Status removeObject(Store& store, const TypeRegistry& types, const ObjectRef& object);

}  // namespace quarnctl::testcluster::fluxsim
