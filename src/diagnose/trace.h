// Who applied a cluster object: up through its controller owners (Pod ->
// ReplicaSet -> Deployment) to the Flux object whose labels it carries, then
// to the Flux object that applied that one, with each object's computed
// status and, for Flux objects, the source and the revision they applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/object_ref.h"
#include "util/context.h"

namespace quarnctl::kube {
class Client;
}

namespace quarnctl::diagnose {

// The source a Kustomization or HelmRelease takes its manifests from.
struct TracedSource {
  kube::ObjectRef ref;
  std::string revision;       // the revision the applier last applied (or attempted, for a HelmRelease)
  std::optional<bool> ready;  // nullopt when the source could not be read
  std::string status;
};

struct TraceLink {
  std::string relation;  // empty for the object traced, else "owned by" or "applied by"
  std::string apiVersion;
  kube::ObjectRef ref;
  bool ready = false;
  std::string status;  // Current/InProgress/Failed/Terminating with its message, or a Flux status text
  std::optional<TracedSource> source;
};

struct Trace {
  std::vector<TraceLink> links;  // the object first
  bool managed = false;          // some Flux object applied it
  std::vector<std::string> notes;
};

// Follows `object` (whole, as read) upwards; owners and appliers that cannot
// be read end the trace with a note.
Trace traceObject(const util::ContextPtr& ctx, kube::Client& client, const nlohmann::json& object);

std::string renderTraceText(const Trace& trace);
nlohmann::json traceJson(const Trace& trace);

}  // namespace quarnctl::diagnose
