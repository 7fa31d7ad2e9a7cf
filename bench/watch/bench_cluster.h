// A test cluster in this process holding one Flux population, with a
// kubeconfig for it: what the watch and start-up benchmarks run against.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "testcluster/cluster.h"
#include "watch/flux_population.h"

namespace quarnctl::bench {

struct BenchCluster {
  std::unique_ptr<quarnctl::testcluster::Cluster> cluster;
  quarnctl::testing::TempDir dir;
  std::string kubeconfig;
  Population population;  // its counts and changeable objects; the objects themselves live in the cluster

  // `objects` as makePopulation() makes them, served as `readPaths` say
  // (by default a server with its watch cache and a realistic etcd latency).
  BenchCluster(size_t objects, size_t notReadyEvery, quarnctl::testcluster::ReadPaths readPaths = {});

  // `quarnctl watch --log` against this cluster.
  std::vector<std::string> quarnctlWatch(const std::string& quarnctl) const;
};

}  // namespace quarnctl::bench
