// Flux objects for tests of the watch driver, its judge and its views: only
// the fields that matter to each case are named, and objects are stored in a
// graph the way the informer stores them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flux/flux_adapters.h"
#include "flux/flux_decoder.h"
#include "flux/flux_object.h"
#include "graph/dependency_graph.h"
#include "informer/flux_informer.h"

// Test objects name only the fields that matter to each case; the others keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quarnctl::testing::graph_fixture {

using nlohmann::json;

inline const std::string kNs = "flux-system";

struct Fields {
  std::vector<std::string> dependsOn;
  std::string ready = "True";  // status of the Ready condition
  std::string reason = "ReconciliationSucceeded";
  std::string message = "Applied revision: main@sha1:1";
  bool stalled = false;
  bool suspend = false;
  json annotations = json::object();
};

inline json status(const Fields& s) {
  json conditions = json::array({{{"type", "Ready"},
                                  {"status", s.ready},
                                  {"reason", s.reason},
                                  {"message", s.message},
                                  {"observedGeneration", 1}}});
  if (s.stalled) {
    conditions.push_back({{"type", "Stalled"},
                          {"status", "True"},
                          {"reason", "InvalidPath"},
                          {"message", "path not found"},
                          {"observedGeneration", 1}});
  }
  return {{"observedGeneration", 1}, {"conditions", conditions}};
}

inline json metadata(const std::string& name, const Fields& s) {
  json m = {{"name", name}, {"namespace", kNs}, {"generation", 1}};
  if (!s.annotations.empty()) m["annotations"] = s.annotations;
  return m;
}

inline json kustomization(const std::string& name, Fields s = {}) {
  json deps = json::array();
  for (const auto& d : s.dependsOn) deps.push_back({{"name", d}});
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", metadata(name, s)},
          {"spec",
           {{"dependsOn", deps}, {"suspend", s.suspend}, {"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}}},
          {"status", status(s)}};
}

inline json repo(Fields s = {}) {
  s.reason = "Succeeded";
  return {{"apiVersion", "source.toolkit.fluxcd.io/v1"},
          {"kind", "GitRepository"},
          {"metadata", metadata("repo", s)},
          {"spec", {{"url", "https://git.example.com/fleet"}}},
          {"status", status(s)}};
}

inline const Fields kProgressing{.ready = "Unknown", .reason = "Progressing", .message = "Reconciliation in progress"};
inline const Fields kFailed{.ready = "False", .reason = "ReconciliationFailed", .message = "kustomize build failed"};

// Stores a new version of an object the way the informer does (status
// computed, readiness recomputed) and, with `events`, reports the change.
inline flux::FluxObjectPtr put(graph::ObjectMap& map, const json& object, informer::ObjEventQueue* events = nullptr) {
  auto kind = flux::parseFluxKind(object.value("kind", ""));
  auto decoded = flux::decodeFluxAdapter(*kind, object);
  auto fresh = flux::NewFluxObject(decoded.adapter, kNs);
  const graph::TreeNodePtr held = map.Get(fresh->QualifiedName());
  fresh->computeStatus(held ? held->GetObject().get() : nullptr);
  map.Store(fresh, true);
  map.ProcessReadyWithDeps();
  if (events) events->push(fresh->QualifiedName(), {fresh, false});
  return fresh;
}

}  // namespace quarnctl::testing::graph_fixture
