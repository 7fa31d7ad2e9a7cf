// One refresh of the spinner-mode display for a fleet of 2,000 Flux objects:
// the target's tree rebuilt (FilterDependencies, SortDependencies), every
// line updated from its node, and one frame drawn into a buffer. This is the
// work done on every informer event and every one-second tick.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/spinner_view.h"
#include "flux/flux_adapters.h"
#include "flux/flux_decoder.h"
#include "flux/flux_object.h"
#include "graph/dependency_graph.h"
#include "spinner/manager.h"

using nlohmann::json;
using namespace quarnctl;

namespace {

constexpr int kGroups = 37;
constexpr int kUnitsPerGroup = 53;  // 1 repository + 1 root + 37 groups + 1961 units = 2,000
const std::string kRoot = "Kustomization/flux-system/cluster";

json status(int i) {
  // About two thirds ready, the rest in progress and a few stalled.
  bool ready = i % 3 != 0;
  json conditions =
      json::array({{{"type", "Ready"},
                    {"status", ready ? "True" : "Unknown"},
                    {"reason", ready ? "ReconciliationSucceeded" : "Progressing"},
                    {"message", ready ? "Applied revision: main@sha1:3f1c2e9d" : "Reconciliation in progress"},
                    {"observedGeneration", 1}}});
  if (i % 97 == 0) {
    conditions.push_back({{"type", "Stalled"},
                          {"status", "True"},
                          {"reason", "InvalidPath"},
                          {"message", "path not found"},
                          {"observedGeneration", 1}});
  }
  return {{"observedGeneration", 1}, {"conditions", conditions}};
}

json kustomization(const std::string& name, const std::vector<std::string>& dependsOn, int i) {
  json deps = json::array();
  for (const auto& d : dependsOn) deps.push_back({{"name", d}});
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", name}, {"namespace", "flux-system"}, {"generation", 1}}},
          {"spec", {{"dependsOn", deps}, {"sourceRef", {{"kind", "GitRepository"}, {"name", "fleet"}}}}},
          {"status", status(i)}};
}

void store(graph::ObjectMap& map, const json& object) {
  auto kind = flux::parseFluxKind(object["kind"].get<std::string>());
  auto fresh = flux::NewFluxObject(flux::decodeFluxAdapter(*kind, object).adapter, "");
  auto stored = map.Store(fresh, true);
  fresh->computeStatus(stored.previous.get());
}

// A root depending on 37 groups, each depending on 53 units.
graph::ObjectMapPtr fleet() {
  auto map = graph::ObjectMap::New();
  store(*map, {{"apiVersion", "source.toolkit.fluxcd.io/v1"},
               {"kind", "GitRepository"},
               {"metadata", {{"name", "fleet"}, {"namespace", "flux-system"}, {"generation", 1}}},
               {"spec", {{"url", "https://git.example.com/fleet"}}},
               {"status", status(1)}});
  std::vector<std::string> groups;
  int i = 1;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> units;
    for (int u = 0; u < kUnitsPerGroup; ++u) {
      units.push_back(fmt::format("unit-{:02}-{:02}", g, u));
      store(*map, kustomization(units.back(), {}, ++i));
    }
    groups.push_back(fmt::format("group-{:02}", g));
    store(*map, kustomization(groups.back(), units, ++i));
  }
  store(*map, kustomization("cluster", groups, ++i));
  map->ProcessReadyWithDeps();
  return map;
}

// Arg 0: the root as target; arg 1: no target (the whole graph).
void BM_Refresh2000Objects(benchmark::State& state) {
  auto map = fleet();
  std::string frame;
  spinner::spinnerManager display(
      util::Context::background(), [&](std::string_view s) { frame.assign(s); }, [] { return 0; });
  cli::RunSettings settings;
  settings.target = state.range(0) == 0 ? kRoot : "";
  settings.once = true;
  informer::ObjEventQueue events;
  util::Ticker ticks(std::chrono::hours(1));
  cli::LoopSources sources{util::Context::background(), map.get(), &events, &ticks};
  for (auto _ : state) {
    // With --once and work left the loop returns after exactly one refresh.
    int result = cli::updateSpinners(sources, display, settings).status();
    display.renderFrame(true);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["objects"] = static_cast<double>(map->Size());
  state.counters["lines"] = static_cast<double>(display.GetSpinners().size());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_Refresh2000Objects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
