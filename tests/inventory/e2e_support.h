// Shared set-up of the inventory tests that run against the test cluster.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/config.h"
#include "testcluster/cluster.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/logger.h"

namespace quarnctl::inventory::testing {

// A Helm storage Secret as Helm writes it: the release record (gzip when
// asked), Base64 text of it, delivered by the API Base64-encoded once more.
inline nlohmann::json helmStorageSecret(const std::string& ns, const std::string& release, int version,
                                        const std::string& manifest, bool compressed) {
  // Both helpers unwrap the compression result with value(), so a failed compression ends the test
  // with an exception instead of yielding a half-built Secret.
  std::string record = nlohmann::json{{"name", release}, {"version", version}, {"manifest", manifest}}.dump();
  std::string helmText = util::base64Encode(compressed ? util::gzipCompress(record).value() : record);
  // The object name joins release and version, so release "apps" at version 3 becomes
  // "sh.helm.release.v1.apps.v3", while the labels carry the release name alone.
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", "sh.helm.release.v1." + release + ".v" + std::to_string(version)},
            {"namespace", ns},
            {"labels", {{"owner", "helm"}, {"name", release}}}}},
          {"type", "helm.sh/release.v1"},
          {"data", {{"release", util::base64Encode(helmText)}}}};
}

// Values are passed in plain text and encoded here, as a Secret's data field requires. When a key
// occurs twice, the later value wins.
inline nlohmann::json secretWithData(const std::string& ns, const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& data) {
  // Starting from an explicit object makes an empty list serialize as {} and not as null.
  nlohmann::json d = nlohmann::json::object();
  for (const auto& [k, v] : data) d[k] = util::base64Encode(v);
  return {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"data", d}};
}

// A test cluster with a kubeconfig file for it, and the log lines written.
class ClusterTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, yet TearDown still runs, so it has
  // to cope with a partly finished set-up.
  void SetUp() override {
    auto started = testcluster::Cluster::start({});
    ASSERT_TRUE(started) << started.error().message();
    cluster = std::move(*started);
    // The process id separates test binaries running in parallel, and the counter separates
    // fixtures within one process.
    dir = std::filesystem::temp_directory_path() /
          ("quarnctl-inventory-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    kubeconfigPath = (dir / "kubeconfig").string();
    ASSERT_TRUE(cluster->writeKubeconfig(kubeconfigPath));
    // The sink captures this fixture, so TearDown must unset it before the fixture is destroyed.
    // It shares logMutex with logText, which keeps the vector from growing while it is being read.
    util::setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    util::setLogSink(nullptr);
    // With an error code, remove_all reports a failed removal without throwing, so a leftover
    // directory does not fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A null cluster means the fixture's own. The assertion returns from this helper alone, so the
  // calling test carries on after a failure.
  void load(const std::string& yaml, testcluster::Cluster* on = nullptr) {
    auto st = (on ? on : cluster.get())->load(yaml);
    ASSERT_TRUE(st) << st.error().message();
  }
  void create(nlohmann::json obj, testcluster::Cluster* on = nullptr) {
    auto got = (on ? on : cluster.get())->create(std::move(obj));
    ASSERT_TRUE(got) << got.error().message();
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and a default Config
  // is returned.
  kube::Config settings() {
    kube::ConnectionOptions o;
    o.kubeconfig = kubeconfigPath;
    auto c = kube::loadConfig(o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : kube::Config{};
  }
  nlohmann::json object(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                        std::string_view name) {
    auto o = cluster->get(apiVersion, kind, ns, name);
    EXPECT_TRUE(o) << kind << " " << name;
    return o ? *o : nlohmann::json();
  }
  // The log lines without their time headers.
  std::string logText() {
    std::lock_guard lock(logMutex);
    std::string out;
    // A line of 27 characters or fewer is kept whole, which also keeps substr within its range.
    for (const auto& l : logs) out += l.size() > 27 ? l.substr(27) : l;
    return out;
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::unique_ptr<testcluster::Cluster> cluster;
  std::filesystem::path dir;
  std::string kubeconfigPath;
  std::mutex logMutex;
  std::vector<std::string> logs;
};

}  // namespace quarnctl::inventory::testing
