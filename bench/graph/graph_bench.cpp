// Graph operations at 1,000 and 10,000 nodes, in long chains and wide fans,
// and the memory held per stored object against its JSON size; changes of
// readiness one at a time at 5,000 and 50,000 objects (the cost of a change
// should not grow with the graph) and a burst of 15,000 objects turning
// ready at once.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "flux/flux_decoder.h"
#include "graph/dependency_graph.h"

// Live heap bytes, counted by the global allocation functions of this program.
static std::atomic<long long> gLiveBytes{0};

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  gLiveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quarnctl::graph {
namespace {

using namespace quarnctl::flux;

using nlohmann::json;

enum Shape { kChain = 0, kFan = 1 };

std::string name(int i) { return "k" + std::to_string(i); }

// A Kustomization as the cluster serves it, managed fields included.
json kustomization(const std::string& n, const std::vector<std::string>& dependsOn) {
  json deps = json::array();
  for (const auto& d : dependsOn) deps.push_back({{"name", d}});
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata",
           {{"name", n},
            {"namespace", "flux-system"},
            {"uid", "5b1c3a0e-8d53-4f0e-9d5e-2f1a7e0c9b11"},
            {"resourceVersion", "48213"},
            {"generation", 3},
            {"creationTimestamp", "2026-12-01T09:00:00Z"},
            {"labels", {{"kustomize.toolkit.fluxcd.io/name", "flux-system"}}},
            {"annotations",
             {{"quarnctl/reconcileStartedAt.3.aB3xYz", "2026-12-15T10:00:00"},
              {"quarnctl/reconcileCompletedAt.3.aB3xYz", "2026-12-15T10:00:07"}}},
            {"managedFields", json::array({{{"manager", "kustomize-controller"},
                                            {"operation", "Update"},
                                            {"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
                                            {"fieldsType", "FieldsV1"},
                                            {"fieldsV1",
                                             {{"f:status",
                                               {{"f:conditions", json::object()},
                                                {"f:inventory", json::object()},
                                                {"f:lastAppliedRevision", json::object()}}}}}}})}}},
          {"spec",
           {{"interval", "10m"},
            {"path", "./apps/" + n},
            {"prune", true},
            {"dependsOn", deps},
            {"sourceRef", {{"kind", "GitRepository"}, {"name", "flux-system"}}}}},
          {"status",
           {{"observedGeneration", 3},
            {"lastAppliedRevision", "main@sha1:4e1243bd22c66e76c2ba9eddc1f91394e57f9f83"},
            {"lastAttemptedRevision", "main@sha1:4e1243bd22c66e76c2ba9eddc1f91394e57f9f83"},
            {"conditions",
             json::array({{{"type", "Ready"},
                           {"status", "True"},
                           {"observedGeneration", 3},
                           {"lastTransitionTime", "2026-12-15T10:00:05Z"},
                           {"reason", "ReconciliationSucceeded"},
                           {"message", "Applied revision: main@sha1:4e1243bd22c66e76c2ba9eddc1f91394e57f9f83"}},
                          {{"type", "Healthy"},
                           {"status", "True"},
                           {"observedGeneration", 3},
                           {"lastTransitionTime", "2026-12-15T10:00:05Z"},
                           {"reason", "Succeeded"},
                           {"message", "Health check passed"}}})}}}};
}

// The same object as a live cluster typically serves it: several field
// managers and an inventory of the objects the Kustomization applied.
json typicalKustomization(const std::string& n, const std::vector<std::string>& dependsOn) {
  json object = kustomization(n, dependsOn);
  json entries = json::array();
  for (int i = 0; i < 20; ++i) {
    entries.push_back({{"id", "apps_" + n + "-" + std::to_string(i) + "_apps_Deployment"}, {"v", "v1"}});
  }
  object["status"]["inventory"] = {{"entries", entries}};
  object["metadata"]["finalizers"] = json::array({"finalizers.fluxcd.io"});
  json managers = json::array();
  for (const char* manager : {"flux-client-side-apply", "kustomize-controller", "gotk-sync"}) {
    managers.push_back(
        {{"manager", manager},
         {"operation", "Update"},
         {"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
         {"time", "2026-12-15T10:00:05Z"},
         {"fieldsType", "FieldsV1"},
         {"fieldsV1",
          {{"f:metadata", {{"f:finalizers", {{".", json::object()}, {"v:\"finalizers.fluxcd.io\"", json::object()}}}}},
           {"f:spec",
            {{"f:interval", json::object()},
             {"f:path", json::object()},
             {"f:prune", json::object()},
             {"f:sourceRef", {{".", json::object()}, {"f:kind", json::object()}, {"f:name", json::object()}}}}},
           {"f:status",
            {{"f:conditions", json::object()},
             {"f:inventory", {{".", json::object()}, {"f:entries", json::object()}}},
             {"f:lastAppliedRevision", json::object()},
             {"f:observedGeneration", json::object()}}}}}});
  }
  object["metadata"]["managedFields"] = managers;
  return object;
}

json gitRepository() {
  return {{"apiVersion", "source.toolkit.fluxcd.io/v1"},
          {"kind", "GitRepository"},
          {"metadata", {{"name", "flux-system"}, {"namespace", "flux-system"}, {"generation", 1}}},
          {"status",
           {{"observedGeneration", 1},
            {"conditions", json::array({{{"type", "Ready"},
                                         {"status", "True"},
                                         {"observedGeneration", 1},
                                         {"reason", "Succeeded"},
                                         {"message", "stored artifact"}}})}}}};
}

// Chain: k_i depends on k_(i-1). Fan: k_1..k_(n-3) depend on k_0 and k_(n-2)
// depends on all of them. Dependencies come first in the returned order.
std::vector<FluxAdapter> adapters(Shape shape, int n) {
  std::vector<FluxAdapter> out;
  out.push_back(decodeFluxAdapter(FluxKind::GitRepository, gitRepository()).adapter);
  const int kustomizations = n - 1;
  for (int i = 0; i < kustomizations; ++i) {
    std::vector<std::string> deps;
    if (shape == kChain && i > 0) deps.push_back(name(i - 1));
    if (shape == kFan && i > 0 && i < kustomizations - 1) deps.push_back(name(0));
    if (shape == kFan && i == kustomizations - 1) {
      for (int j = 1; j < i; ++j) deps.push_back(name(j));
    }
    out.push_back(decodeFluxAdapter(FluxKind::Kustomization, kustomization(name(i), deps)).adapter);
  }
  return out;
}

std::string topName(int n) { return "Kustomization/flux-system/" + name(n - 2); }

ObjectMapPtr buildGraph(const std::vector<FluxAdapter>& list) {
  ObjectMapPtr graph = ObjectMap::New();
  for (const auto& a : list) {
    FluxObjectPtr obj = NewFluxObject(a, "flux-system");
    StoreResult r = graph->Store(obj, true);
    obj->computeStatus(r.previous.get());
  }
  graph->ProcessReadyWithDeps();
  return graph;
}

const std::vector<FluxAdapter>& cached(Shape shape, int n) {
  static std::map<std::pair<int, int>, std::vector<FluxAdapter>> cache;
  auto& v = cache[{shape, n}];
  if (v.empty()) v = adapters(shape, n);
  return v;
}

void setLabel(benchmark::State& state) { state.SetLabel(state.range(0) == kChain ? "chain" : "fan"); }

// Live events: every object arrives after its dependencies.
void BM_StoreAll(benchmark::State& state) {
  const auto& list = cached(Shape(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    ObjectMapPtr graph = ObjectMap::New();
    for (const auto& a : list) benchmark::DoNotOptimize(graph->Store(NewFluxObject(a, "flux-system"), true));
  }
  setLabel(state);
  state.SetItemsProcessed(state.iterations() * int64_t(list.size()));
}

// Live events in the worst order: every object arrives before its
// dependencies, which then link their waiting dependents. In the fan the
// aggregating top still comes last: a node that lists thousands of missing
// dependencies is re-linked whole each time one of them arrives.
void BM_StoreAllDependentsFirst(benchmark::State& state) {
  std::vector<FluxAdapter> list = cached(Shape(state.range(0)), int(state.range(1)));
  std::reverse(list.begin(), list.end());
  if (state.range(0) == kFan) std::rotate(list.begin(), list.begin() + 1, list.end());
  for (auto _ : state) {
    ObjectMapPtr graph = ObjectMap::New();
    for (const auto& a : list) benchmark::DoNotOptimize(graph->Store(NewFluxObject(a, "flux-system"), true));
  }
  setLabel(state);
  state.SetItemsProcessed(state.iterations() * int64_t(list.size()));
}

// Start-up: the initial listing in random order without re-linking, then
// one re-resolution of every node.
void BM_StartupListing(benchmark::State& state) {
  std::vector<FluxAdapter> list = cached(Shape(state.range(0)), int(state.range(1)));
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  for (auto _ : state) {
    ObjectMapPtr graph = ObjectMap::New();
    for (const auto& a : list) benchmark::DoNotOptimize(graph->Store(NewFluxObject(a, "flux-system"), false));
    benchmark::DoNotOptimize(graph->ResolveAll());
    graph->ProcessReadyWithDeps();
  }
  setLabel(state);
  state.SetItemsProcessed(state.iterations() * int64_t(list.size()));
}

void BM_ProcessReadyWithDeps(benchmark::State& state) {
  ObjectMapPtr graph = buildGraph(cached(Shape(state.range(0)), int(state.range(1))));
  for (auto _ : state) graph->ProcessReadyWithDeps();
  setLabel(state);
}

// One spinner refresh of a watch without target.
void BM_Refresh(benchmark::State& state) {
  ObjectMapPtr graph = buildGraph(cached(Shape(state.range(0)), int(state.range(1))));
  for (auto _ : state) {
    std::vector<TreeNodePtr> items = graph->FilterDependencies("")->SortDependencies()->Items();
    benchmark::DoNotOptimize(items.data());
  }
  setLabel(state);
}

// The target's tree (here the whole graph hangs below the target).
void BM_FilterDependenciesTarget(benchmark::State& state) {
  const int n = int(state.range(1));
  ObjectMapPtr graph = buildGraph(cached(Shape(state.range(0)), n));
  for (auto _ : state) benchmark::DoNotOptimize(graph->FilterDependencies(topName(n)));
  setLabel(state);
}

// One refresh of a watch with a target: filter, sort, list.
void BM_RefreshTarget(benchmark::State& state) {
  const int n = int(state.range(1));
  ObjectMapPtr graph = buildGraph(cached(Shape(state.range(0)), n));
  for (auto _ : state) {
    std::vector<TreeNodePtr> items = graph->FilterDependencies(topName(n))->SortDependencies()->Items();
    benchmark::DoNotOptimize(items.data());
  }
  setLabel(state);
}

// Heap bytes held per stored object (adapter, object, node, graph entry)
// against the size of the JSON the cluster sent for it: a minimal object
// (range 0 = 0) and a typical one (1).
void BM_MemoryPerObject(benchmark::State& state) {
  const int n = int(state.range(1));
  auto make = state.range(0) == 0 ? &kustomization : &typicalKustomization;
  state.SetLabel(state.range(0) == 0 ? "minimal" : "typical");
  double perObject = 0, jsonFull = 0, jsonLean = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long long before = gLiveBytes.load();
    size_t fullBytes = 0, leanBytes = 0;
    ObjectMapPtr graph = ObjectMap::New();
    for (int i = 0; i < n; ++i) {
      FluxAdapter a;
      {
        json doc = make(name(i), i > 0 ? std::vector<std::string>{name(i - 1)} : std::vector<std::string>{});
        fullBytes += doc.dump().size();
        a = decodeFluxAdapter(FluxKind::Kustomization, doc).adapter;
        leanBytes += a.JSON().size();
      }
      FluxObjectPtr obj = NewFluxObject(std::move(a), "flux-system");
      StoreResult r = graph->Store(obj, true);
      obj->computeStatus(r.previous.get());
    }
    graph->ProcessReadyWithDeps();
    long long held = gLiveBytes.load() - before;
    perObject = double(held) / n;
    jsonFull = double(fullBytes) / n;
    jsonLean = double(leanBytes) / n;
    state.ResumeTiming();
  }
  state.counters["bytes_per_object"] = perObject;
  state.counters["json_bytes"] = jsonFull;
  state.counters["json_bytes_no_managed"] = jsonLean;
  state.counters["ratio"] = perObject / jsonFull;
  state.counters["ratio_no_managed"] = perObject / jsonLean;
}

// Objects as a large cluster holds them: every Kustomization built from the
// one repository, in short dependsOn chains of ten.
std::vector<FluxAdapter> clusterLike(int n, bool ready) {
  std::vector<FluxAdapter> out;
  out.push_back(decodeFluxAdapter(FluxKind::GitRepository, gitRepository()).adapter);
  for (int i = 0; i + 1 < n; ++i) {
    std::vector<std::string> deps;
    if (i % 10 != 0) deps.push_back(name(i - 1));
    json object = kustomization(name(i), deps);
    if (!ready) {
      json& c = object["status"]["conditions"][0];
      c["status"] = "False";
      c["reason"] = "ReconciliationFailed";
      c["message"] = "apply failed";
    }
    out.push_back(decodeFluxAdapter(FluxKind::Kustomization, object).adapter);
  }
  return out;
}

// Stores the object the way the informer does: its status computed first.
StoreResult storeLive(ObjectMap& graph, const FluxAdapter& adapter) {
  FluxObjectPtr obj = NewFluxObject(adapter, "flux-system");
  TreeNodePtr held = graph.Get(obj->QualifiedName());
  obj->computeStatus(held ? held->GetObject().get() : nullptr);
  return graph.Store(std::move(obj), true);
}

// One change of readiness after another, each object flipping in turn, on a
// graph whose verdicts are live: what one watch event costs the graph.
void BM_ChangeOneAtATime(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::vector<FluxAdapter> ready = clusterLike(n, true), failing = clusterLike(n, false);
  ObjectMapPtr graph = buildGraph(ready);
  std::vector<bool> isReady(ready.size(), true);
  size_t next = 1;
  for (auto _ : state) {
    const size_t i = next;
    next = next + 7919 < ready.size() ? next + 7919 : (next + 7919) % (ready.size() - 1) + 1;
    isReady[i] = !isReady[i];
    benchmark::DoNotOptimize(storeLive(*graph, isReady[i] ? ready[i] : failing[i]));
  }
  state.SetItemsProcessed(state.iterations());
}

// 15,000 objects failing, then every one of them turning ready, one event
// each: the graph's share of a cluster-wide upgrade.
void BM_BurstAllTurnReady(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::vector<FluxAdapter> ready = clusterLike(n, true), failing = clusterLike(n, false);
  for (auto _ : state) {
    state.PauseTiming();
    ObjectMapPtr graph = buildGraph(failing);
    state.ResumeTiming();
    for (const auto& a : ready) benchmark::DoNotOptimize(storeLive(*graph, a));
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int shape : {kChain, kFan}) {
    for (int n : {1000, 10000}) b->Args({shape, n});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StoreAll)->Apply(shapes);
BENCHMARK(BM_StoreAllDependentsFirst)->Apply(shapes);
BENCHMARK(BM_StartupListing)->Apply(shapes);
BENCHMARK(BM_ProcessReadyWithDeps)->Apply(shapes);
BENCHMARK(BM_Refresh)->Apply(shapes);
BENCHMARK(BM_FilterDependenciesTarget)->Apply(shapes);
BENCHMARK(BM_RefreshTarget)->Apply(shapes);
BENCHMARK(BM_ChangeOneAtATime)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BurstAllTurnReady)->Arg(15000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerObject)->Args({0, 10000})->Args({1, 10000})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnctl::graph

BENCHMARK_MAIN();
