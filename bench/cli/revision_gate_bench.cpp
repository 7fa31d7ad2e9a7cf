// One judgement of the revision gate (watch --revision) over fleets of 2,000
// and 20,000 Flux objects: 20 Git sources, each feeding Kustomizations and
// HelmReleases (through their charts), half of them at the expected revision.
// The judge asks the gate after every batch of changes, so this is the cost a
// batch adds to a run with --revision.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cli/revision_gate.h"
#include "flux/flux_adapters.h"
#include "flux/flux_decoder.h"
#include "flux/flux_object.h"
#include "graph/dependency_graph.h"

using nlohmann::json;
using namespace quarnctl;

namespace {

constexpr int kSources = 20;
const std::string kHash = "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";
const std::string kRev = "main@sha1:" + kHash;
const std::string kOld = "main@sha1:" + std::string(40, 'b');

json ready() {
  return json::array({{{"type", "Ready"},
                       {"status", "True"},
                       {"reason", "ReconciliationSucceeded"},
                       {"message", "Applied revision"},
                       {"observedGeneration", 1}}});
}

json object(const std::string& apiVersion, const std::string& kind, const std::string& name, json spec, json status) {
  status["observedGeneration"] = 1;
  status["conditions"] = ready();
  return {{"apiVersion", apiVersion},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "flux-system"}, {"generation", 1}}},
          {"spec", std::move(spec)},
          {"status", std::move(status)}};
}

void store(graph::ObjectMap& map, const json& o) {
  auto kind = flux::parseFluxKind(o["kind"].get<std::string>());
  auto fresh = flux::NewFluxObject(flux::decodeFluxAdapter(*kind, o).adapter, "");
  fresh->computeStatus(nullptr);
  map.Store(fresh, true);
}

graph::ObjectMapPtr fleet(int objects) {
  auto map = graph::ObjectMap::New();
  for (int s = 0; s < kSources; ++s) {
    store(*map, object("source.toolkit.fluxcd.io/v1", "GitRepository", "repo-" + std::to_string(s), json::object(),
                       {{"artifact", {{"revision", kRev}}}}));
  }
  for (int i = 0; kSources + i < objects; ++i) {
    std::string source = "repo-" + std::to_string(i % kSources);
    std::string applied = i % 2 == 0 ? kRev : kOld;
    if (i % 5 == 4) {
      std::string name = "web-" + std::to_string(i);
      store(*map, object("source.toolkit.fluxcd.io/v1", "HelmChart", "flux-system-" + name,
                         {{"sourceRef", {{"kind", "GitRepository"}, {"name", source}}}},
                         {{"artifact", {{"revision", "1.0.0+" + kHash.substr(0, 12)}}},
                          {"observedSourceArtifactRevision", kRev}}));
      store(*map, object("helm.toolkit.fluxcd.io/v2", "HelmRelease", name, json::object(),
                         {{"lastAttemptedRevision", "1.0.0+" + kHash.substr(0, 12)}}));
      ++i;
      continue;
    }
    store(*map, object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "app-" + std::to_string(i),
                       {{"sourceRef", {{"kind", "GitRepository"}, {"name", source}}}},
                       {{"lastAttemptedRevision", kRev}, {"lastAppliedRevision", applied}}));
  }
  map->ResolveAll();
  map->ProcessReadyWithDeps();
  return map;
}

void BM_RevisionGateJudge(benchmark::State& state) {
  auto map = fleet(static_cast<int>(state.range(0)));
  cli::RevisionGate gate(*flux::ExpectedRevision::Parse(kRev), "");
  size_t pending = 0;
  for (auto _ : state) {
    auto verdict = gate.Judge(*map);
    pending = verdict.pending.size();
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["objects"] = static_cast<double>(map->Size());
  state.counters["pending"] = static_cast<double>(pending);
}
BENCHMARK(BM_RevisionGateJudge)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
