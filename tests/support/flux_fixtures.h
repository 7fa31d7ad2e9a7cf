// Real-looking Flux objects for end-to-end tests, and a test cluster with a
// kubeconfig pointing at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testcluster/cluster.h"

namespace quarnctl::testing {

using nlohmann::json;

struct ConditionSpec {
  std::string status = "True";  // of the Ready condition; empty: no conditions at all
  std::string reason = "ReconciliationSucceeded";
  std::string message = "Applied revision: main@sha1:1234";
};

json readyCondition(const ConditionSpec& c, int64_t generation = 1);
json gitRepository(const std::string& ns, const std::string& name, ConditionSpec c = {});
json kustomization(const std::string& ns, const std::string& name, const std::vector<std::string>& dependsOn,
                   ConditionSpec c = {}, const std::string& source = "repo");
json helmRelease(const std::string& ns, const std::string& name, ConditionSpec c = {});
json helmChart(const std::string& ns, const std::string& name, ConditionSpec c = {});
json helmRepository(const std::string& ns, const std::string& name, ConditionSpec c = {});

// A test cluster serving HTTPS with token auth and a kubeconfig for it.
struct ClusterFixture {
  std::unique_ptr<testcluster::Cluster> cluster;
  TempDir dir;
  std::string kubeconfig;

  explicit ClusterFixture(testcluster::Options options = {});
  void add(const json& object);
  // Sets the Ready condition (and the observed generation) of an object.
  void setReady(const std::string& apiVersion, const std::string& kind, const std::string& ns, const std::string& name,
                ConditionSpec c = {});
  json get(const std::string& apiVersion, const std::string& kind, const std::string& ns,
           const std::string& name) const;
  // quarnctl --kubeconfig <k> <args...>
  std::vector<std::string> quarnctl(std::vector<std::string> args) const;
};

// The messages of log lines, without their date and time header.
std::vector<std::string> logMessages(const std::string& err);
bool hasLine(const std::vector<std::string>& lines, const std::string& line);

}  // namespace quarnctl::testing
