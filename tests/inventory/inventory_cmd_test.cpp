#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/inventory_cmd.h"
#include "cli/timeout_summary.h"
#include "e2e_support.h"

using namespace quarnctl;
using namespace quarnctl::inventory::testing;
using nlohmann::json;

namespace {

class InventoryCommand : public ClusterTest {
 protected:
  cli::ConnectionFlags flags() {
    cli::ConnectionFlags f;
    f.kubeconfig = kubeconfigPath;
    return f;
  }
};

constexpr const char* kObjects = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: demo}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: demo}
spec: {replicas: 2}
status: {replicas: 2, updatedReplicas: 2, readyReplicas: 1, availableReplicas: 1}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 1m}
status:
  conditions: [{type: Ready, status: "False", reason: HealthCheckFailed, message: "health check failed"}]
  inventory:
    entries:
    - {id: demo_settings__ConfigMap, v: v1}
    - {id: demo_web_apps_Deployment, v: v1}
---
apiVersion: helm.toolkit.fluxcd.io/v2beta2
kind: HelmRelease
metadata: {name: apps, namespace: flux-system}
spec: {interval: 1m}
status:
  conditions: [{type: Ready, status: "Unknown", message: "waiting"}]
---
apiVersion: helm.toolkit.fluxcd.io/v2beta2
kind: HelmRelease
metadata: {name: other, namespace: flux-system}
spec: {interval: 1m}
status:
  conditions: [{type: Ready, status: "Unknown", message: "still waiting"}]
)";

}  // namespace

TEST_F(InventoryCommand, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "You should provide a resource identifier as argument"},
           {{"Kustomization/a/b", "HelmRelease/a/b"}, "You should provide a resource identifier as argument"},
           {{"Kustomization/flux-system"}, "Resource identifier should be provided as Kind/namespace/name"},
           {{"Kustomization/flux-system/apps/extra"}, "Resource identifier should be provided as Kind/namespace/name"},
       }) {
    auto f = flags();
    EXPECT_EXIT(
        {
          util::setLogSink(nullptr);
          (void)cli::inventoryCmdRun(c.args, f);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(InventoryCommand, ReturnedErrors) {
  load(kObjects);
  struct Case {
    std::string arg;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"kustomization/flux-system/apps",
            "\"kustomization\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease"},
           {"Kustomization/flux-system/none",
            "failed to get Kustomization flux-system/none: kustomizations.kustomize.toolkit.fluxcd.io \"none\" not "
            "found"},
           {"HelmRelease/flux-system/none",
            "failed to get HelmRelease flux-system/none: helmreleases.helm.toolkit.fluxcd.io \"none\" not found"},
       }) {
    auto st = cli::inventoryCmdRun({c.arg}, flags());
    ASSERT_FALSE(st) << c.arg;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // With unusable connection options the connection failure comes first,
  // even for an invalid kind.
  auto f = flags();
  f.kubeconfig = (dir / "missing-kubeconfig").string();
  auto st = cli::inventoryCmdRun({"Widget/a/b"}, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("is not a valid Kind"), std::string::npos) << st.error().message();
}

TEST_F(InventoryCommand, PrintsEveryRow) {
  load(kObjects);
  ::testing::internal::CaptureStdout();
  auto st = cli::inventoryCmdRun({"Kustomization/flux-system/apps"}, flags());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out,
            "IDENTIFIER                     STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/apps InProgress        health check failed\n"
            "├┄╴ConfigMap/demo/settings     Ready             Resource is always ready\n"
            "╰┄╴Deployment/demo/web         InProgress        Available: 1/2\n");
}

TEST_F(InventoryCommand, TimeoutSummary) {
  load(kObjects);
  auto obj = [&](const char* apiVersion, const char* kind, const char* name) {
    return object(apiVersion, kind, "flux-system", name);
  };
  std::vector<cli::ProgressRecord> progress = {
      {"Kustomization/apps", "health check failed", "Kustomization", "flux-system", "apps",
       obj("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "apps")},
      {"HelmRelease/apps", "waiting", "HelmRelease", "flux-system", "apps",
       obj("helm.toolkit.fluxcd.io/v2beta2", "HelmRelease", "apps")},
      {"HelmRelease/other", "still waiting", "HelmRelease", "flux-system", "other",
       obj("helm.toolkit.fluxcd.io/v2beta2", "HelmRelease", "other")},
  };
  auto summary = [&](int result, const std::vector<cli::ProgressRecord>& p, bool skip) {
    ::testing::internal::CaptureStdout();
    cli::timeoutSummary(result, settings(), p, skip);
    return ::testing::internal::GetCapturedStdout();
  };

  EXPECT_EQ(summary(2, progress, true),
            "Timed-out waiting for the following resources to be ready:\n"
            "    * Kustomization/apps: health check failed\n"
            "    * HelmRelease/apps: waiting\n"
            "    * HelmRelease/other: still waiting\n");

  // The HelmRelease named like a waiting Kustomization is left to it; only
  // what is not ready is shown.
  EXPECT_EQ(summary(3, progress, false),
            "Following resources were not ready when exit condition matched:\n"
            "IDENTIFIER                     STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/apps InProgress        health check failed\n"
            "╰┄╴Deployment/demo/web         InProgress        Available: 1/2\n"
            "HelmRelease/flux-system/other  InProgress        still waiting\n"
            "╰┄╴┬┄┄[Conditions]\n"
            "   ╰┄╴Ready                    Unknown           still waiting\n");

  // Without the Kustomization the HelmRelease goes to the printer.
  std::string alone = summary(2, {progress[1]}, false);
  EXPECT_NE(alone.find("HelmRelease/flux-system/apps"), std::string::npos) << alone;

  EXPECT_EQ(summary(2, {}, false),
            "Timed-out waiting for the following resources to be ready:\n"
            "IDENTIFIER STATUS REASON MESSAGE\n");
  EXPECT_EQ(summary(1, {}, true), "");
}
