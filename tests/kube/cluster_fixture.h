// A test cluster on a loopback port and a client kit Config pointing at it
// through a kubeconfig file, as a user would have it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/config.h"
#include "test_files.h"
#include "testcluster/cluster.h"

namespace quarnctl::kube::testing {

inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kKustomizations{"kustomize.toolkit.fluxcd.io", "v1", "kustomizations"};

inline nlohmann::json configMap(const std::string& ns, const std::string& name,
                                const nlohmann::json& labels = nlohmann::json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
          {"data", {{"k", "v"}}}};
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcluster::Cluster::start({});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cluster = std::move(*c);
  }

  // Loads a Config the way the command line would, from a kubeconfig file.
  Config load(const testcluster::KubeconfigOptions& kopts = {}, ConnectionOptions options = {}) {
    std::string path = dir.path() + "/kubeconfig";
    auto s = cluster->writeKubeconfig(path, kopts);
    EXPECT_TRUE(s.has_value());
    options.kubeconfig = path;
    auto config = loadConfig(options);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return config.value_or(Config{});
  }

  std::shared_ptr<Client> client(const Config& config) {
    auto c = Client::create(config);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  std::shared_ptr<Client> client() { return client(load()); }

  TempDir dir;
  std::unique_ptr<testcluster::Cluster> cluster;
  util::ContextPtr ctx = util::Context::background();
};

}  // namespace quarnctl::kube::testing
