// The Flux controller simulator, run in-process inside a test cluster at time
// scale 20: what a client of the API sees it do.
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inventory/helm_storage.h"
#include "inventory/inventory.h"
#include "testcluster/cluster.h"
#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_script.h"
#include "testcluster/flux_sim_timeline.h"
#include "testcluster/flux_sim_workloads.h"
#include "util/base64.h"
#include "util/yaml_json.h"

namespace quarnctl::testcluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs scenarios against an in-process cluster and checks the status, child objects and Helm
// records the simulated controllers write. The fixture's load() puts this header, with its two
// shared sources, before a test's own objects; the test then polls through eventually() and the
// null-tolerant getters. States that pass too quickly for polling are read from a ReadyLog, which
// must be created before load(). The sources' readiness drives the Kustomizations and HelmCharts,
// and the charts drive the HelmReleases. The tests at the end call the script, manifest and
// timeline helpers directly and need no cluster.
constexpr std::string_view kHeader = R"(
apiVersion: testcluster.quarnctl.io/v1
kind: Scenario
controllers: [flux]
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: GitRepository
metadata: {name: fleet, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 2s}}
spec: {interval: 1m, url: "https://example.com/fleet.git", ref: {branch: main}}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: HelmRepository
metadata: {name: charts, namespace: flux-system}
spec: {interval: 10m, url: "https://charts.example.com"}
)";

// Polls `done` until it holds; generous, because the machine may be loaded.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The limit is real time, not simulated time, so the cluster's time scale does not stretch or
  // shrink it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A slow `done` or the last sleep can run past the deadline, so the result is decided by one
  // more check.
  return done();
}

// Returns null when the object, its status or the condition is absent. Callers test for null to
// assert absence, and must do so before value(), which throws on null.
json condition(const json& obj, std::string_view type) {
  if (!obj.contains("status") || !obj["status"].contains("conditions")) return json();
  for (const auto& c : obj["status"]["conditions"]) {
    if (c.value("type", "") == type) return c;
  }
  return json();
}

// Every Ready state ("status reason: message") one object went through, in
// order, read from a store watch opened before the scenario loads.
class ReadyLog {
 public:
  // Watches the whole kind, across namespaces; states() picks out the one object by namespace and
  // name.
  ReadyLog(Cluster& cluster, std::string_view kind, std::string ns, std::string name)
      : ns_(std::move(ns)), name_(std::move(name)) {
    auto type = cluster.types().findKind(fluxsim::apiVersionOfKind(cluster.types(), kind), kind);
    watcher_ = cluster.store().watch(*type, {}).value();
  }
  // Takes the pending events without waiting for further ones, and keeps the list between calls.
  // Call it after a wait has succeeded, when the states of interest have already been written.
  const std::vector<std::string>& states() {
    while (auto e = watcher_->next(std::chrono::steady_clock::now())) {
      if (!(*e)->object || (*e)->object->ns != ns_ || (*e)->object->name != name_) continue;
      json ready = condition(json::parse((*e)->object->body), "Ready");
      // Writes made before the object has a Ready condition are not states of this log.
      if (ready.is_null()) continue;
      std::string state =
          ready.value("status", "") + " " + ready.value("reason", "") + ": " + ready.value("message", "");
      // Consecutive repeats collapse, so a write that leaves Ready alone does not lengthen the
      // log. Going from True to Unknown and back to True adds two entries, which tests use to
      // detect another reconciliation.
      if (states_.empty() || states_.back() != state) states_.push_back(state);
    }
    return states_;
  }
  // Matching by prefix lets a caller give the status and reason and leave out a message that
  // contains a revision. Each call drains new events first.
  bool saw(std::string_view prefix) {
    for (const auto& s : states()) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  std::string ns_, name_;
  WatcherPtr watcher_;
  std::vector<std::string> states_;
};

class FluxSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.tls = false;
    options.timeScale = 20;
    auto started = Cluster::start(options);
    // If the start fails, GoogleTest skips the test body, so cluster_ is set in every test that
    // runs.
    ASSERT_TRUE(started) << started.error().message();
    cluster_ = std::move(*started);
  }

  void load(std::string_view objects) {
    // kHeader ends in a newline, so the separator starts its own line and `objects` opens a new
    // YAML document.
    auto st = cluster_->load(std::string(kHeader) + "---\n" + std::string(objects));
    ASSERT_TRUE(st) << st.error().message();
  }

  // Looks up the API version for the kind in the cluster's type registry, so callers pass just the
  // kind. A failed lookup becomes null, which the deletion tests wait for.
  json get(std::string_view kind, std::string_view ns, std::string_view name) {
    return cluster_->get(fluxsim::apiVersionOfKind(cluster_->types(), kind), kind, ns, name).value_or(json());
  }

  // For kinds whose API version the caller states, such as Secrets, Deployments and objects named
  // in a manifest or an inventory.
  json getObj(std::string_view apiVersion, std::string_view kind, std::string_view ns, std::string_view name) {
    return cluster_->get(apiVersion, kind, ns, name).value_or(json());
  }

  // Gives status and reason joined by a space, such as "False UpgradeFailed", or "" while there is
  // no Ready condition.
  std::string readyOf(std::string_view kind, std::string_view ns, std::string_view name) {
    json c = condition(get(kind, ns, name), "Ready");
    return c.is_null() ? "" : c.value("status", "") + " " + c.value("reason", "");
  }

  // Accepts any reason, since it differs by kind: ChartPullSucceeded for a chart, InstallSucceeded
  // for a release.
  bool readyTrue(std::string_view kind, std::string_view ns, std::string_view name) {
    return readyOf(kind, ns, name).starts_with("True ");
  }

  // Changes metadata alone, so the object's generation stays the same and the controller must
  // react to the annotation itself.
  void annotate(std::string_view kind, std::string_view ns, std::string_view name, json annotations) {
    auto patched = cluster_->patch(fluxsim::apiVersionOfKind(cluster_->types(), kind), kind, ns, name,
                                   {{"metadata", {{"annotations", annotations}}}});
    ASSERT_TRUE(patched) << patched.error().message();
  }

  // Created for each test and destroyed with the fixture, after the logs in the test body, whose
  // watchers come from its store.
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(FluxSimTest, ReadinessFollowsSourcesAndDependencies) {
  // Both logs watch for a wait that is over by the time the objects are ready: `apps` is held up
  // by infra's 10s delay, the release by its chart.
  ReadyLog apps(*cluster_, "Kustomization", "flux-system", "apps");
  ReadyLog release(*cluster_, "HelmRelease", "apps", "podinfo");
  load(R"(
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: infra, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 10s}}
spec: {interval: 10m, path: ./infra, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec:
  interval: 10m
  path: ./apps
  dependsOn: [{name: infra}]
  sourceRef: {kind: GitRepository, name: fleet}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: orphan, namespace: flux-system}
spec:
  interval: 10m
  dependsOn: [{name: missing}]
  sourceRef: {kind: GitRepository, name: fleet}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: paused, namespace: flux-system}
spec: {interval: 10m, suspend: true, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: podinfo, namespace: apps}
spec:
  interval: 10m
  chart: {spec: {chart: podinfo, version: "6.5.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
)");
  ASSERT_TRUE(eventually([&] {
    return readyTrue("Kustomization", "flux-system", "apps") && readyTrue("HelmRelease", "apps", "podinfo");
  }));

  // apps waited for infra, and was never ready before infra was.
  EXPECT_TRUE(apps.saw("False DependencyNotReady: dependency 'flux-system/infra' is not ready"))
      << testing::PrintToString(apps.states());
  // These timestamps have a fixed width and end in Z, so comparing them as strings compares them
  // as times. They have whole seconds, so both objects can turn ready within the same one; hence
  // LE, not LT.
  json infraReady = condition(get("Kustomization", "flux-system", "infra"), "Ready");
  json appsReady = condition(get("Kustomization", "flux-system", "apps"), "Ready");
  EXPECT_LE(infraReady["lastTransitionTime"].get<std::string>(), appsReady["lastTransitionTime"].get<std::string>());
  EXPECT_TRUE(apps.saw("Unknown Progressing: Reconciliation in progress"));
  // regex_match has to match the whole message, so nothing may follow the 40 hex digits.
  EXPECT_TRUE(std::regex_match(appsReady["message"].get<std::string>(),
                               std::regex("Applied revision: main@sha1:[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(appsReady["lastTransitionTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  json appsObj = get("Kustomization", "flux-system", "apps");
  // The generation is recorded twice, on the condition and on the status, and both must name the
  // spec that was reconciled.
  EXPECT_EQ(appsReady["observedGeneration"], 1);
  EXPECT_EQ(appsObj["status"]["observedGeneration"], 1);
  // Reconciling is removed once the work is done, not kept with status False.
  EXPECT_TRUE(condition(appsObj, "Reconciling").is_null());

  // The release waited for its chart, which waited for the repository.
  EXPECT_TRUE(release.saw("False DependencyNotReady: HelmChart 'flux-system/apps-podinfo' is not ready"))
      << testing::PrintToString(release.states());
  // The chart lives in the namespace of its source, not of its release, so its name carries the
  // release's namespace to tell releases apart.
  EXPECT_EQ(readyOf("HelmChart", "flux-system", "apps-podinfo"), "True ChartPullSucceeded");

  // A dependency that does not exist shares its reason with one that is merely not ready; the
  // message tells them apart.
  json orphan = condition(get("Kustomization", "flux-system", "orphan"), "Ready");
  EXPECT_EQ(orphan.value("reason", ""), "DependencyNotReady");
  EXPECT_EQ(orphan.value("message", ""),
            "unable to get 'flux-system/missing' dependency: "
            "kustomizations.kustomize.toolkit.fluxcd.io \"missing\" not found");
  // A suspended object is left alone entirely: not even an empty status is written.
  EXPECT_FALSE(get("Kustomization", "flux-system", "paused").contains("status"));
}

TEST_F(FluxSimTest, HandlesRequestsAndNewGenerations) {
  ReadyLog log(*cluster_, "Kustomization", "flux-system", "apps");
  load(R"(
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 10m, path: ./apps, sourceRef: {kind: GitRepository, name: fleet}}
)");
  ASSERT_TRUE(eventually([&] { return readyTrue("Kustomization", "flux-system", "apps"); }));
  // The object is ready before and after the request, so the end state proves nothing; the growth
  // of the log shows that a reconciliation ran.
  size_t before = log.states().size();

  // The value is matched as plain text and need not be a time; another test uses "t1".
  annotate("Kustomization", "flux-system", "apps", {{"reconcile.fluxcd.io/requestedAt", "2026-12-15T10:00:00"}});
  // Both conditions must hold for the same wait, because the request can be acknowledged before
  // the object is ready again.
  ASSERT_TRUE(eventually([&] {
    json obj = get("Kustomization", "flux-system", "apps");
    return obj["status"].value("lastHandledReconcileAt", "") == "2026-12-15T10:00:00" &&
           readyTrue("Kustomization", "flux-system", "apps");
  }));
  // A new reconciliation ran for the request, on the same generation.
  EXPECT_GT(log.states().size(), before);
  // The request was an annotation, and annotations do not raise the generation. The spec patch
  // that follows does, to 2.
  EXPECT_EQ(get("Kustomization", "flux-system", "apps")["metadata"]["generation"], 1);

  auto patched = cluster_->patch("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps",
                                 {{"spec", {{"path", "./apps/v2"}}}});
  ASSERT_TRUE(patched);
  // Ready alone could still describe generation 1, so the wait also requires both
  // observedGeneration fields to have reached 2.
  ASSERT_TRUE(eventually([&] {
    json obj = get("Kustomization", "flux-system", "apps");
    return obj["status"].value("observedGeneration", 0) == 2 &&
           condition(obj, "Ready").value("observedGeneration", 0) == 2 &&
           readyTrue("Kustomization", "flux-system", "apps");
  }));
}

TEST_F(FluxSimTest, ScriptedFailureRecoversAfterRetry) {
  ReadyLog log(*cluster_, "HelmRelease", "apps", "redis");
  // With failTimes 1 the first install fails and the second succeeds, after the 4s retry interval.
  load(R"(
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata:
  name: redis
  namespace: apps
  annotations:
    sim.quarnctl.io/fail: "InstallFailed:install retries exhausted"
    sim.quarnctl.io/failTimes: "1"
    sim.quarnctl.io/retryInterval: 4s
spec:
  interval: 10m
  chart: {spec: {chart: redis, version: "18.6.1", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
)");
  ASSERT_TRUE(eventually([&] { return readyTrue("HelmRelease", "apps", "redis"); }));
  const auto& states = log.states();
  // The wait above sees just the recovered release; the failure it went through is found in the
  // log.
  auto failed = std::find(states.begin(), states.end(), "False InstallFailed: install retries exhausted");
  ASSERT_NE(failed, states.end()) << testing::PrintToString(states);
  // The release is v1 although this was the second attempt: the failed install was removed, so
  // numbering starts again.
  EXPECT_EQ(states.back(),
            "True InstallSucceeded: Helm install succeeded for release apps/redis.v1 with chart "
            "redis@18.6.1");
  json status = get("HelmRelease", "apps", "redis")["status"];
  EXPECT_EQ(status["history"].size(), 1u) << "the failed install is uninstalled before the retry";
  // A successful install resets the failure count.
  EXPECT_EQ(status["installFailures"], 0);
}

TEST_F(FluxSimTest, FailedReleaseRetriesAtOnceOnlyWhenForced) {
  ReadyLog log(*cluster_, "HelmRelease", "apps", "web");
  // Both intervals are 10h, which at time scale 20 is 30 minutes of real time. No timer can fire
  // within the test's waits, so a retry must come from a request.
  load(R"(
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata:
  name: web
  namespace: apps
  annotations:
    sim.quarnctl.io/fail: "UpgradeFailed:values don't meet the specifications of the schema"
    sim.quarnctl.io/failTimes: "1"
    sim.quarnctl.io/retryInterval: 10h
spec:
  interval: 10h
  chart: {spec: {chart: web, version: "1.2.3", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
)");
  ASSERT_TRUE(eventually([&] { return readyOf("HelmRelease", "apps", "web") == "False UpgradeFailed"; }));

  // A plain request is acknowledged but does not retry the release.
  annotate("HelmRelease", "apps", "web", {{"reconcile.fluxcd.io/requestedAt", "t1"}});
  // Waiting for the acknowledgement first gives the checks below their meaning: the request has
  // been handled and the release is still failed.
  ASSERT_TRUE(eventually(
      [&] { return get("HelmRelease", "apps", "web")["status"].value("lastHandledReconcileAt", "") == "t1"; }));
  EXPECT_EQ(readyOf("HelmRelease", "apps", "web"), "False UpgradeFailed");
  EXPECT_EQ(log.states().back(), "False UpgradeFailed: values don't meet the specifications of the schema");

  // forceAt equal to requestedAt retries it at once.
  annotate("HelmRelease", "apps", "web",
           {{"reconcile.fluxcd.io/requestedAt", "t2"}, {"reconcile.fluxcd.io/forceAt", "t2"}});
  // The single scripted failure is used up, so the forced attempt succeeds.
  ASSERT_TRUE(eventually([&] { return readyTrue("HelmRelease", "apps", "web"); }));
  EXPECT_EQ(get("HelmRelease", "apps", "web")["status"].value("lastHandledReconcileAt", ""), "t2");
}

TEST_F(FluxSimTest, HelmReleaseGetsChartStorageSecretAndObjects) {
  load(R"(
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: podinfo, namespace: apps}
spec:
  interval: 10m
  chart: {spec: {chart: podinfo, version: "6.5.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: targeted, namespace: apps}
spec:
  interval: 10m
  targetNamespace: prod
  chart: {spec: {chart: podinfo, version: "6.5.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: renamed, namespace: apps}
spec:
  interval: 10m
  releaseName: front
  storageNamespace: helm
  chart: {spec: {chart: podinfo, version: "6.5.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
)");
  // What is expected of one HelmRelease: the name Helm gives its release, the namespace its
  // objects go to, and the namespace that stores the release Secret.
  struct Case {
    std::string hrName, releaseName, objectsNs, storageNs;
  };
  // A targetNamespace moves the objects and prefixes the default release name, giving
  // "prod-targeted", but the Secret stays in apps. An explicit releaseName is used as it stands,
  // and storageNamespace moves just the Secret.
  const std::vector<Case> cases = {
      {"podinfo", "podinfo", "apps", "apps"},
      {"targeted", "prod-targeted", "prod", "apps"},
      {"renamed", "front", "apps", "helm"},
  };
  for (const auto& c : cases) {
    const std::string& hrName = c.hrName;
    const std::string& releaseName = c.releaseName;
    SCOPED_TRACE(hrName);
    ASSERT_TRUE(eventually([&] { return readyTrue("HelmRelease", "apps", hrName); }));

    // The chart is named after the HelmRelease object, not the Helm release: for the third case it
    // is "apps-renamed", not "apps-front".
    json chart = get("HelmChart", "flux-system", "apps-" + hrName);
    EXPECT_EQ(chart["spec"]["chart"], "podinfo");
    EXPECT_EQ(chart["spec"]["sourceRef"]["name"], "charts");

    json hr = get("HelmRelease", "apps", hrName);
    // Fatal on purpose, because the next checks index the first history entry.
    ASSERT_EQ(hr["status"]["history"].size(), 1u);
    EXPECT_EQ(hr["status"]["history"][0]["name"], releaseName);
    EXPECT_EQ(hr["status"]["history"][0]["version"], 1);
    // The message names the namespace of the objects, not the one that stores the Secret:
    // "prod/prod-targeted.v1" for the second case.
    EXPECT_EQ(
        condition(hr, "Ready")["message"],
        fmt::format("Helm install succeeded for release {}/{}.v1 with chart podinfo@6.5.0", c.objectsNs, releaseName));

    // Helm's naming for release Secrets: the first v1 belongs to the storage format, the last is
    // the release's revision. For the third case this is "sh.helm.release.v1.front.v1" in
    // namespace helm.
    json secret = getObj("v1", "Secret", c.storageNs, "sh.helm.release.v1." + releaseName + ".v1");
    ASSERT_FALSE(secret.is_null());
    EXPECT_EQ(secret["type"], "helm.sh/release.v1");
    // Compares the full label set, so an extra label fails too. modifiedAt is copied from the
    // Secret itself because its value changes from run to run.
    EXPECT_EQ(secret["metadata"]["labels"], (json{{"owner", "helm"},
                                                  {"name", releaseName},
                                                  {"status", "deployed"},
                                                  {"version", "1"},
                                                  {"modifiedAt", secret["metadata"]["labels"]["modifiedAt"]}}));
    // The API's base64 around Helm's own base64 of gzip of the record.
    auto helmText = util::base64Decode(secret["data"]["release"].get<std::string>());
    ASSERT_TRUE(helmText);
    // The outer base64 is gone by now; this step undoes Helm's own base64 and gzip and yields the
    // record's text.
    auto recordText = inventory::decodeReleaseData(*helmText);
    ASSERT_TRUE(recordText) << recordText.error().message();
    auto record = inventory::decodeReleaseRecord(*recordText);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, releaseName);
    // Splits the record's manifest into objects, so the test can compare what the release claims
    // to have installed with what the cluster holds.
    auto manifest = inventory::manifestObjects(record->manifest);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_EQ(manifest->size(), 2u);
    // Looks in the namespace the case expects rather than one read from the manifest, so objects
    // created elsewhere are reported as missing.
    for (const auto& obj : *manifest) {
      std::string kind = obj["kind"];
      EXPECT_FALSE(
          getObj(obj["apiVersion"].get<std::string>(), kind, c.objectsNs, obj["metadata"]["name"].get<std::string>())
              .is_null())
          << kind;
    }
  }

  // Deleting a release uninstalls it and removes its chart.
  ASSERT_TRUE(cluster_->remove("helm.toolkit.fluxcd.io/v2", "HelmRelease", "apps", "podinfo"));
  // The uninstall happens some time after the delete call returns, so all three lookups are polled
  // until each gives null.
  EXPECT_TRUE(eventually([&] {
    return get("HelmChart", "flux-system", "apps-podinfo").is_null() &&
           getObj("v1", "Secret", "apps", "sh.helm.release.v1.podinfo.v1").is_null() &&
           getObj("apps/v1", "Deployment", "apps", "podinfo").is_null();
  }));
}

// Sources and chart links of current Flux: releases whose chartRef names an
// OCI artifact, an external artifact or a shared HelmChart, and
// Kustomizations built from a Bucket or an ExternalArtifact.
TEST_F(FluxSimTest, CurrentSourcesAndChartRefsBecomeReady) {
  // The OCIRepository's 4s delay holds this release back long enough to log that it waited for its
  // source.
  ReadyLog waiting(*cluster_, "HelmRelease", "apps", "from-oci");
  load(R"(
apiVersion: source.toolkit.fluxcd.io/v1
kind: OCIRepository
metadata: {name: podinfo-chart, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 4s}}
spec: {interval: 10m, url: "oci://ghcr.io/stefanprodan/charts/podinfo", ref: {tag: 6.5.0}}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: Bucket
metadata: {name: settings, namespace: flux-system}
spec: {interval: 5m, bucketName: settings, endpoint: minio.example.com}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: ExternalArtifact
metadata: {name: generated, namespace: flux-system}
spec: {}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: HelmChart
metadata: {name: shared, namespace: flux-system}
spec: {chart: podinfo, version: "6.4.1", interval: 10m, sourceRef: {kind: HelmRepository, name: charts}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: from-oci, namespace: apps}
spec:
  interval: 10m
  chartRef: {kind: OCIRepository, name: podinfo-chart, namespace: flux-system}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: from-artifact, namespace: flux-system}
spec:
  interval: 10m
  chartRef: {kind: ExternalArtifact, name: generated}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: from-chart, namespace: apps}
spec:
  interval: 10m
  chartRef: {kind: HelmChart, name: shared, namespace: flux-system}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: from-bucket, namespace: flux-system}
spec: {interval: 10m, prune: true, sourceRef: {kind: Bucket, name: settings}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: from-artifact, namespace: flux-system}
spec: {interval: 10m, prune: true, sourceRef: {kind: ExternalArtifact, name: generated}}
)");
  // Takes the first 12 characters after the last colon, so "6.5.0@sha256:0123456789abcdef..."
  // gives "0123456789ab". While the source has no artifact the revision is empty and so is the
  // result: rfind returns npos, and npos + 1 wraps to 0.
  auto digest12 = [&](std::string_view kind, std::string_view name) {
    std::string revision = get(kind, "flux-system", name)["status"]["artifact"].value("revision", "");
    return revision.substr(revision.rfind(':') + 1, 12);
  };
  // The expected revision is a function because the digest is known only once the source is ready,
  // and changes when the source gets a new artifact.
  struct Release {
    std::string ns, name;
    std::function<std::string()> revision;  // the expected lastAttemptedRevision
    std::string chartName;
  };
  // The base version comes from the OCI tag, from a default of 1.0.0 for an external artifact, or
  // from the HelmChart's spec, which gets no digest. The chart takes its name from the chart where
  // there is one; for the external artifact it is the release's name, not the artifact's.
  const std::vector<Release> releases = {
      {"apps", "from-oci", [&] { return "6.5.0+" + digest12("OCIRepository", "podinfo-chart"); }, "podinfo"},
      {"flux-system", "from-artifact", [&] { return "1.0.0+" + digest12("ExternalArtifact", "generated"); },
       "from-artifact"},
      {"apps", "from-chart", [] { return std::string("6.4.1"); }, "podinfo"},
  };
  for (const auto& r : releases) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(eventually([&] { return readyTrue("HelmRelease", r.ns, r.name); }));
    json status = get("HelmRelease", r.ns, r.name)["status"];
    // Checks the expected value itself first. If the digest were empty, "6.5.0+" would fail here
    // instead of being compared with an equally incomplete status.
    EXPECT_TRUE(std::regex_match(r.revision(), std::regex(R"([0-9.]+(\+[0-9a-f]{12})?)"))) << r.revision();
    EXPECT_EQ(status.value("lastAttemptedRevision", ""), r.revision());
    EXPECT_EQ(status["history"][0]["chartVersion"], r.revision());
    EXPECT_EQ(status["history"][0]["chartName"], r.chartName);
    // A release with a chartRef uses an existing source, so no HelmChart may be generated for it.
    // Both its own namespace and flux-system are checked, as a generated chart lives with its
    // source.
    EXPECT_FALSE(status.contains("helmChart"));
    EXPECT_TRUE(get("HelmChart", r.ns, r.ns + "-" + r.name).is_null());
    EXPECT_TRUE(get("HelmChart", "flux-system", r.ns + "-" + r.name).is_null());
  }
  EXPECT_TRUE(waiting.saw("False DependencyNotReady: OCIRepository 'flux-system/podinfo-chart' is not ready"))
      << testing::PrintToString(waiting.states());

  // Neither source has a branch or a tag, so the revision is the bare digest, and the
  // Kustomization must report it unchanged.
  for (const auto& [name, kind, source] : {std::tuple{"from-bucket", "Bucket", "settings"},
                                           std::tuple{"from-artifact", "ExternalArtifact", "generated"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(eventually([&] { return readyTrue("Kustomization", "flux-system", name); }));
    std::string revision = get(kind, "flux-system", source)["status"]["artifact"].value("revision", "");
    EXPECT_TRUE(std::regex_match(revision, std::regex("sha256:[0-9a-f]{64}"))) << revision;
    EXPECT_EQ(get("Kustomization", "flux-system", name)["status"].value("lastAppliedRevision", ""), revision);
    EXPECT_EQ(readyOf(kind, "flux-system", source), "True Succeeded");
  }

  // A new artifact is released anew, at its own digest.
  std::string before = releases[0].revision();
  // The annotation takes any text, not just a commit; changing it gives the source another
  // artifact digest.
  annotate("OCIRepository", "flux-system", "podinfo-chart", {{"sim.quarnctl.io/revision", "second"}});
  // The inequality comes first because until the source has changed, the old revision would
  // satisfy the other two conditions at once.
  ASSERT_TRUE(eventually([&] {
    json st = get("HelmRelease", "apps", "from-oci")["status"];
    return releases[0].revision() != before && st.value("lastAttemptedRevision", "") == releases[0].revision() &&
           readyTrue("HelmRelease", "apps", "from-oci");
  }));
  // One entry for the install and one for the upgrade to the new artifact.
  EXPECT_EQ(get("HelmRelease", "apps", "from-oci")["status"]["history"].size(), 2u);

  // Deleting a release leaves the chart it referred to.
  ASSERT_TRUE(cluster_->remove("helm.toolkit.fluxcd.io/v2", "HelmRelease", "apps", "from-chart"));
  // The Deployment's removal shows that the uninstall has run; before that, finding the shared
  // chart would prove nothing.
  ASSERT_TRUE(eventually([&] { return getObj("apps/v1", "Deployment", "apps", "from-chart").is_null(); }));
  EXPECT_FALSE(get("HelmChart", "flux-system", "shared").is_null());
}

// Reasons of current Flux the simulator can show: a RetryOnFailure release
// keeps its failed releases and is never stalled; a health check canceled
// by a newer revision.
TEST_F(FluxSimTest, RetryOnFailureAndCanceledHealthChecks) {
  // `retried` fails twice and then installs; `stubborn` is scripted to stall, which its
  // RetryOnFailure strategy must override; `canceled` gets its reason and message from the text
  // around the first colon.
  load(R"(
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata:
  name: retried
  namespace: apps
  annotations:
    sim.quarnctl.io/fail: "InstallFailed:context deadline exceeded"
    sim.quarnctl.io/failTimes: "2"
    sim.quarnctl.io/retryInterval: 2s
spec:
  interval: 10m
  install: {strategy: {name: RetryOnFailure, retryInterval: 2s}}
  chart: {spec: {chart: web, version: "1.0.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata:
  name: stubborn
  namespace: apps
  annotations:
    sim.quarnctl.io/stall: "InstallFailed:timed out waiting for the condition"
    sim.quarnctl.io/retryInterval: 2s
spec:
  interval: 10m
  install: {strategy: {name: RetryOnFailure}}
  chart: {spec: {chart: web, version: "1.0.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata:
  name: canceled
  namespace: flux-system
  annotations:
    sim.quarnctl.io/fail: "HealthCheckCanceled:New reconciliation triggered by GitRepository/flux-system/fleet"
spec: {interval: 10m, wait: true, sourceRef: {kind: GitRepository, name: fleet}}
)");
  ASSERT_TRUE(eventually([&] { return readyTrue("HelmRelease", "apps", "retried"); }));
  std::vector<std::string> statuses;
  json history = get("HelmRelease", "apps", "retried")["status"]["history"];
  // The history lists the newest release first, so the success comes before the two failed
  // attempts. Under the default strategy, tested above with redis, a failed install leaves no
  // entry.
  for (auto& h : history) statuses.push_back(h["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"deployed", "failed", "failed"})) << "no uninstall between tries";

  // Two failures show that the release kept retrying after the first. Looking for Stalled any
  // earlier could pass simply because nothing had happened yet.
  ASSERT_TRUE(
      eventually([&] { return get("HelmRelease", "apps", "stubborn")["status"].value("installFailures", 0) >= 2; }));
  EXPECT_TRUE(condition(get("HelmRelease", "apps", "stubborn"), "Stalled").is_null());

  ASSERT_TRUE(
      eventually([&] { return readyOf("Kustomization", "flux-system", "canceled") == "False HealthCheckCanceled"; }));
  EXPECT_EQ(condition(get("Kustomization", "flux-system", "canceled"), "Ready")["message"],
            "New reconciliation triggered by GitRepository/flux-system/fleet");
}

// An older Flux release: the simulator writes at the versions it serves.
TEST(FluxSimProfileTest, FollowsTheVersionsOfAnOlderRelease) {
  // Starts its own cluster instead of using the fixture, whose SetUp does not set a profile.
  Options options;
  options.tls = false;
  options.timeScale = 20;
  options.fluxProfile = "2.2";
  auto cluster = Cluster::start(options);
  ASSERT_TRUE(cluster) << cluster.error().message();
  ASSERT_TRUE((*cluster)->load(std::string(kHeader) + R"(---
apiVersion: helm.toolkit.fluxcd.io/v2beta2
kind: HelmRelease
metadata: {name: podinfo, namespace: apps}
spec:
  interval: 10m
  chart: {spec: {chart: podinfo, version: "6.5.0", sourceRef: {kind: HelmRepository, name: charts, namespace: flux-system}}}
)"));
  // Takes the API version from the caller, because the version under which each object is served
  // is what this test is about. A failed lookup counts as not ready.
  auto ready = [&](std::string_view apiVersion, std::string_view kind, std::string_view ns, std::string_view name) {
    auto obj = (*cluster)->get(apiVersion, kind, ns, name);
    json readyCondition = obj ? condition(*obj, "Ready") : json();
    return readyCondition.is_object() && readyCondition.value("status", "") == "True";
  };
  ASSERT_TRUE(eventually([&] { return ready("helm.toolkit.fluxcd.io/v2beta2", "HelmRelease", "apps", "podinfo"); }));
  // The test never created this chart, so finding it ready at v1beta2 covers an object the
  // simulator wrote itself.
  EXPECT_TRUE(ready("source.toolkit.fluxcd.io/v1beta2", "HelmChart", "flux-system", "apps-podinfo"));
  // Read last, so that it covers the whole reconciliation as well as the test's own lookups.
  EXPECT_EQ((*cluster)->unservedVersionRequests(), 0u);
}

TEST_F(FluxSimTest, KustomizationInventoryObjectsExistWithOwners) {
  load(R"(
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata:
  name: web
  namespace: flux-system
  annotations:
    sim.quarnctl.io/applies: "Deployment/web, Service/web, ConfigMap/web-config, Namespace/web"
spec: {interval: 10m, prune: true, targetNamespace: apps, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata:
  name: broken
  namespace: flux-system
  annotations:
    sim.quarnctl.io/fail: "HealthCheckFailed:timeout waiting for: [Deployment/broken/api status: 'InProgress']"
spec: {interval: 10m, targetNamespace: broken, sourceRef: {kind: GitRepository, name: fleet}}
)");
  ASSERT_TRUE(eventually([&] { return readyTrue("Kustomization", "flux-system", "web"); }));
  json entries = get("Kustomization", "flux-system", "web")["status"]["inventory"]["entries"];
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e["id"]);
  // An id is namespace, name, group and kind joined by underscores; empty parts stay, so the
  // cluster-scoped core Namespace is "_web__Namespace". The order is not that of the annotation:
  // the Namespace was listed last and comes first here.
  EXPECT_EQ(ids, (std::vector<std::string>{"_web__Namespace", "apps_web-config__ConfigMap", "apps_web__Service",
                                           "apps_web_apps_Deployment"}));
  for (const auto& e : entries) {
    auto meta = inventory::parseObjMetadata(e["id"]);
    ASSERT_TRUE(meta) << e.dump();
    if (meta->kind == "Namespace") continue;  // listed only: the scenario owns namespaces
    // The core group is empty and its apiVersion is the bare version, "v1"; others need the group
    // in front, as in "apps/v1".
    std::string apiVersion =
        meta->group.empty() ? e["v"].get<std::string>() : meta->group + "/" + e["v"].get<std::string>();
    EXPECT_FALSE(getObj(apiVersion, meta->kind, meta->ns, meta->name).is_null()) << e.dump();
  }

  // Deployment -> ReplicaSet -> Pod, linked by uid, all ready.
  json deploy = getObj("apps/v1", "Deployment", "apps", "web");
  EXPECT_EQ(deploy["status"]["readyReplicas"], 1);
  // Finds the first object of a kind in namespace apps that has `owner` among its ownerReferences,
  // or null. It matches by uid, so the test need not know what names the simulator gives to
  // ReplicaSets and Pods.
  auto owned = [&](std::string_view apiVersion, std::string_view kind, const json& owner) {
    auto type = cluster_->types().findKind(apiVersion, kind);
    ListOptions inApps;
    inApps.ns = "apps";
    auto list = cluster_->store().list(*type, inApps).value();
    for (const auto& item : list.items) {
      json obj = json::parse(item->body);
      // Objects without owners may lack the field; the empty default lets the loop pass over them.
      for (const auto& ref : obj["metadata"].value("ownerReferences", json::array())) {
        if (ref["uid"] == owner["metadata"]["uid"]) return obj;
      }
    }
    return json();
  };
  json rs = owned("apps/v1", "ReplicaSet", deploy);
  // Must stop the test here: the next call reads the ReplicaSet's uid through a const reference,
  // which a null object does not have.
  ASSERT_FALSE(rs.is_null());
  json pod = owned("v1", "Pod", rs);
  ASSERT_FALSE(pod.is_null());
  EXPECT_EQ(pod["status"]["phase"], "Running");
  EXPECT_EQ(condition(pod, "Ready")["status"], "True");

  // A failing Kustomization leaves its workloads failing, with an Event.
  ASSERT_TRUE(
      eventually([&] { return readyOf("Kustomization", "flux-system", "broken") == "False HealthCheckFailed"; }));
  // Without an `applies` annotation the Kustomization still gets a Deployment, named after itself
  // and placed in its targetNamespace.
  json brokenDeploy = getObj("apps/v1", "Deployment", "broken", "broken");
  // While nothing is ready the field is left out rather than set to 0.
  EXPECT_FALSE(brokenDeploy["status"].contains("readyReplicas"));
  EXPECT_EQ(brokenDeploy["status"]["unavailableReplicas"], 1);
  auto eventType = cluster_->types().findKind("events.k8s.io/v1", "Event");
  ListOptions inBroken;
  inBroken.ns = "broken";
  auto events = cluster_->store().list(*eventType, inBroken).value();
  // Exactly one Event and, below, one Pod: this rules out duplicates and guards the indexing of
  // the first item.
  ASSERT_EQ(events.items.size(), 1u);
  json event = json::parse(events.items[0]->body);
  auto podType = cluster_->types().findKind("v1", "Pod");
  auto pods = cluster_->store().list(*podType, inBroken).value();
  ASSERT_EQ(pods.items.size(), 1u);
  json brokenPod = json::parse(pods.items[0]->body);
  // The Event must point at this very Pod, so the link is checked by uid rather than by name.
  EXPECT_EQ(event["regarding"]["uid"], brokenPod["metadata"]["uid"]);
  EXPECT_EQ(event["reason"], "BackOff");
  EXPECT_FALSE(event.value("note", "").empty());
  EXPECT_EQ(condition(brokenPod, "Ready")["status"], "False");
}

TEST_F(FluxSimTest, TimelineStepsHappen) {
  ReadyLog log(*cluster_, "Kustomization", "flux-system", "apps");
  ReadyLog late(*cluster_, "GitRepository", "flux-system", "late");
  // The steps are spread out so that each takes effect before the next. Their times are simulated:
  // at scale 20 the last one, at 80s, comes after about 4 seconds of real time, well within the
  // limit of one wait.
  load(R"(
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system, annotations: {sim.quarnctl.io/retryInterval: 5s}}
spec: {interval: 10m, path: ./apps, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: timeline
  namespace: flux-system
  labels: {sim.quarnctl.io/timeline: "true"}
data:
  steps: |
    - at: 10s
      apply:
        apiVersion: source.toolkit.fluxcd.io/v1
        kind: GitRepository
        metadata: {name: late, namespace: flux-system}
        spec: {interval: 1m, url: "https://example.com/late.git"}
    - at: 20s
      patch:
        apiVersion: kustomize.toolkit.fluxcd.io/v1
        kind: Kustomization
        namespace: flux-system
        name: apps
        patch: {spec: {path: ./apps/v2}}
    - at: 40s
      fail:
        apiVersion: kustomize.toolkit.fluxcd.io/v1
        kind: Kustomization
        namespace: flux-system
        name: apps
        reason: BuildFailed
        message: "kustomize build failed: accumulating resources"
        times: 1
    - at: 80s
      delete: {apiVersion: source.toolkit.fluxcd.io/v1, kind: GitRepository, namespace: flux-system, name: late}
)");
  // Applied, reconciled, and deleted again later.
  ASSERT_TRUE(eventually([&] { return late.saw("True Succeeded"); }));
  // Generation 2 comes from the patch step's new path; the failure step changes no spec and so
  // does not raise it.
  ASSERT_TRUE(eventually([&] {
    json obj = get("Kustomization", "flux-system", "apps");
    return obj["metadata"]["generation"] == 2 && obj["status"].value("observedGeneration", 0) == 2;
  }));
  // Has to follow the wait for `late` to become ready. Before its apply step at 10s the object
  // does not exist either, and this would pass at once.
  ASSERT_TRUE(eventually([&] { return get("GitRepository", "flux-system", "late").is_null(); }));
  // The deletion at 80s is over, so the failure at 40s has been scripted too. It applies once, and
  // the 5s retry interval brings the Kustomization back to ready.
  ASSERT_TRUE(eventually([&] { return readyTrue("Kustomization", "flux-system", "apps"); }));
  EXPECT_TRUE(log.saw("False BuildFailed: kustomize build failed: accumulating resources"))
      << testing::PrintToString(log.states());
}

TEST_F(FluxSimTest, KeepsFollowingChangesAfterTheStoreEndsItsWatches) {
  load(R"(
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 10m, path: ./apps, sourceRef: {kind: GitRepository, name: fleet}}
)");
  ASSERT_TRUE(eventually([&] { return readyTrue("Kustomization", "flux-system", "apps"); }));
  int64_t generation = 1;
  // Two rounds: first the watches just end and can be resumed from the last version seen; then the
  // old versions are expired as well, so resuming is not possible and the state has to be listed
  // again.
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "versions expired" : "watches closed");
    if (expire) {
      // Expiring comes before closing, so that a watch reopened at once already finds its version
      // gone.
      cluster_->store().expireResourceVersions();
    }
    cluster_->store().closeWatches();
    ++generation;
    // Each round needs a path not used before, "./apps/2" and then "./apps/3", because an
    // unchanged spec would not raise the generation.
    auto patched = cluster_->patch("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps",
                                   {{"spec", {{"path", "./apps/" + std::to_string(generation)}}}});
    ASSERT_TRUE(patched);
    // The patch was made after the watches ended, so the controller reaches this generation by
    // following the store again.
    ASSERT_TRUE(eventually([&] {
      json obj = get("Kustomization", "flux-system", "apps");
      return obj["status"].value("observedGeneration", int64_t{0}) == generation &&
             readyTrue("Kustomization", "flux-system", "apps");
    }));
  }
}

// ---- the helpers' text formats ---------------------------------------------

TEST(FluxSimScript, ReasonAndMessage) {
  struct Case {
    std::string text, reason, message;
  };
  // The part before the first colon is a reason only if it looks like one. "template" is a single
  // word but starts in lower case, and "not a reason" has spaces; in both cases the whole text
  // stays the message. Empty text gets a default message.
  const std::vector<Case> cases = {
      {"UpgradeFailed:upgrade retries exhausted", "UpgradeFailed", "upgrade retries exhausted"},
      {"install retries exhausted", "Default", "install retries exhausted"},
      {"template: web/templates/deploy.yaml:12:3: executing \"x\" : execution error at (web/x)", "Default",
       "template: web/templates/deploy.yaml:12:3: executing \"x\" : execution error at (web/x)"},
      {"not a reason: text", "Default", "not a reason: text"},
      {"", "Default", "simulated failure"},
  };
  for (const auto& c : cases) {
    auto rm = fluxsim::parseReasonMessage(c.text, "Default");
    EXPECT_EQ(rm.reason, c.reason) << c.text;
    EXPECT_EQ(rm.message, c.message) << c.text;
  }
}

TEST(FluxSimScript, AppliesListSkipsMalformedEntries) {
  // Entries are separated by commas or white space and read Kind/name or Kind/namespace/name.
  // Three are dropped: "bad" has no slash, "Kind//x" has an empty part, and "ConfigMap/a/b/c" has
  // too many.
  auto refs = fluxsim::parseApplies("Deployment/web,\n Service/apps/web  bad  Kind//x, ConfigMap/a/b/c");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].kind, "Deployment");
  // Without a namespace in the entry the field stays empty, which leaves the choice to the caller.
  EXPECT_EQ(refs[0].ns, "");
  EXPECT_EQ(refs[1].ns, "apps");
  EXPECT_EQ(refs[1].name, "web");
}

TEST(FluxSimHelm, ManifestYamlReadsBackAsTheSameObjects) {
  // These values go wrong if written plainly: "true" and "0123" would come back as a boolean or a
  // number, "a: b" as a mapping, "" as null. The line break at the end of "multi" and the empty
  // and nested lists must survive too.
  json obj = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "cfg"}, {"labels", {{"app.kubernetes.io/name", "x"}}}}},
      {"data",
       {{"flag", "true"},
        {"number", "0123"},
        {"colon", "a: b"},
        {"empty", ""},
        {"multi", "a\nb\n"},
        {"list", json::array({"x", json::array({1, 2}), json::object({{"k", "v"}, {"n", nullptr}})})},
        {"nested", {{"deep", {{"deeper", json::array()}}}}}}},
  };
  // Renders the object twice so that the separator between documents is covered as well.
  std::string text = fluxsim::renderManifest({obj, obj}, "chart");
  auto docs = util::parseYamlStream(text);
  ASSERT_TRUE(docs) << docs.error().message() << "\n" << text;
  std::vector<json> objects;
  for (const auto& d : *docs) {
    // An empty document in the stream parses as null and is not an object of the manifest.
    if (!d.is_null()) objects.push_back(d);
  }
  ASSERT_EQ(objects.size(), 2u) << text;
  EXPECT_EQ(objects[0], obj) << text;
}

TEST(FluxSimTimeline, RejectsMalformedSteps) {
  const std::vector<std::string> bad = {
      "- {apply: {kind: X}}",               // no at
      "- {at: 5s}",                         // no action
      "- {at: 5s, apply: {}, delete: {}}",  // two actions
      "- {at: soon, delete: {}}",           // not a duration
      "- {at: -1s, delete: {}}",            // negative
      "{at: 5s}",                           // not a list
  };
  for (const auto& text : bad) EXPECT_FALSE(fluxsim::parseTimeline(text)) << text;
  // Given out of order, the steps come back sorted by time. A bare 2 means the same as 2s, and the
  // two steps at that time keep the order they were written in: fail, then recover, then delete at
  // 9s.
  auto steps = fluxsim::parseTimeline("- {at: 9s, delete: {}}\n- {at: 2, fail: {}}\n- {at: 2s, recover: {}}");
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].action, "fail");
  EXPECT_EQ((*steps)[1].action, "recover");
  EXPECT_EQ((*steps)[2].action, "delete");
}

}  // namespace
}  // namespace quarnctl::testcluster
