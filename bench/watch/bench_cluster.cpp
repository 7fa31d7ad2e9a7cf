/*
 * Starts a test cluster, writes a kubeconfig for it into a temporary directory and creates the
 * generated objects in it one at a time. An error at any step throws, so a constructed
 * BenchCluster is fully loaded. The command line it hands out relies on that kubeconfig, which
 * lives in the struct's own directory.
 */
#include "watch/bench_cluster.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnctl::bench {

BenchCluster::BenchCluster(size_t objects, size_t notReadyEvery, quarnctl::testcluster::ReadPaths readPaths) {
  quarnctl::testcluster::Options options;
  options.readPaths = readPaths;
  auto started = quarnctl::testcluster::Cluster::start(options);
  if (!started) throw std::runtime_error("test cluster: " + started.error().message());
  cluster = std::move(*started);
  kubeconfig = dir.file("kubeconfig");
  if (auto st = cluster->writeKubeconfig(kubeconfig); !st) throw std::runtime_error(st.error().message());
  // Taken before makePopulation(), so the printed load time covers generating the objects as well
  // as creating them.
  auto t0 = std::chrono::steady_clock::now();
  population = makePopulation(objects, notReadyEvery);
  for (const auto& object : population.objects) {
    if (auto created = cluster->create(object); !created) {
      throw std::runtime_error("create: " + created.error().message());
    }
  }
  const auto& p = population;
  fmt::print(
      "cluster: {} objects ({} Kustomizations, {} HelmReleases, {} HelmCharts, {} sources; {} not ready), "
      "loaded in {:.2f} s\n",
      p.objects.size(), p.kustomizations, p.helmReleases, p.helmCharts, p.sources, p.notReady,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Has to follow the summary above, which still reads objects.size().
  population.objects.clear();  // the cluster holds them now
  population.objects.shrink_to_fit();
}

std::vector<std::string> BenchCluster::quarnctlWatch(const std::string& quarnctl) const {
  return {quarnctl, "--kubeconfig", kubeconfig, "watch", "--log"};
}

}  // namespace quarnctl::bench
