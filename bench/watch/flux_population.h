// A cluster-sized population of Flux objects for the watch benchmarks:
// Kustomizations in dependency chains, HelmReleases with their HelmCharts and
// a few sources per namespace, with the labels, annotations, conditions and
// inventories that real controllers leave on them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnctl::bench {

struct ObjectRef {
  std::string apiVersion;
  std::string kind;
  std::string ns;
  std::string name;
};

struct Population {
  std::vector<nlohmann::json> objects;
  // Ready Kustomizations and HelmReleases, spread over the graph: the ones
  // whose status the steady-state benchmark changes.
  std::vector<ObjectRef> changeable;
  // The Kustomizations still progressing, which the burst benchmark turns ready.
  std::vector<ObjectRef> progressing;
  size_t kustomizations = 0;
  size_t helmReleases = 0;
  size_t helmCharts = 0;
  size_t sources = 0;
  size_t notReady = 0;
};

// `total` objects: one namespace per 1,000, a GitRepository and a
// HelmRepository in each, a fifth HelmReleases, a fifth HelmCharts and the
// rest Kustomizations. With `notReadyEvery` > 0, every such Kustomization
// (counted from the first) is still progressing, which keeps a watch going.
Population makePopulation(size_t total, size_t notReadyEvery = 0);

// Merge patch that keeps an object ready but changes its Ready message, so
// that its status text changes (a visible change for the watch).
nlohmann::json readyMessagePatch(const std::string& reason, const std::string& message);
// Merge patch that makes a progressing Kustomization ready.
nlohmann::json readyPatch();

}  // namespace quarnctl::bench
