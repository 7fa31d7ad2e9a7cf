// The Flux simulator's revisions: pushes to Git and OCI sources, the
// Kustomizations and HelmReleases that follow them, and failures scripted
// for one revision only. Run in-process at time scale 20.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testcluster/cluster.h"
#include "testcluster/flux_sim_workloads.h"

namespace quarnctl::testcluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Loads YAML scenarios into a fresh cluster for each test, moves a source to another commit by
// patching an annotation, and polls object status until the controllers have caught up. The order
// matters: open a RevisionLog, load, wait for the first commit to settle, then push the second.
// Polling shows where an object ends up, while the log keeps the states it passed through on the
// way. Both commits are 40 characters long and differ from the first character on, so a prefix of
// one cannot match the other.
const std::string kFirst = std::string(40, 'a');
const std::string kSecond = "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";

// Calls `done` repeatedly on the test's thread, so it should read cluster state afresh on each
// call. The steady clock keeps the limit independent of changes to the wall clock.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A missing object, a missing path and a non-string value all give "", so waits can compare a
// field before the controller has written it.
std::string at(const json& object, const json::json_pointer& path) {
  return object.contains(path) && object[path].is_string() ? object[path].get<std::string>() : "";
}

// Returns an empty object, not null, when there is no Ready condition: `value()` throws on null,
// and callers chain it directly onto the result.
json readyCondition(const json& object) {
  auto conditions = "/status/conditions"_json_pointer;
  if (!object.contains(conditions)) return json::object();
  for (const auto& c : object[conditions]) {
    if (c.value("type", "") == "Ready") return c;
  }
  return json::object();
}

// Every distinct (attempted, applied, Ready reason) state one object went
// through, read from a store watch opened before the scenario loads.
class RevisionLog {
 public:
  // The watch covers the whole kind and states() filters by name alone, so two objects of this
  // kind sharing a name across namespaces would be mixed in one log.
  RevisionLog(Cluster& cluster, std::string_view kind, std::string name) : name_(std::move(name)) {
    auto type = cluster.types().findKind(fluxsim::apiVersionOfKind(cluster.types(), kind), kind);
    watcher_ = cluster.store().watch(*type, {}).value();
  }
  // Drains the pending events, using the current time as the deadline, and adds to what earlier
  // calls collected. The returned reference is to the member, so a later call can grow the list a
  // caller holds.
  const std::vector<std::string>& states() {
    while (auto e = watcher_->next(std::chrono::steady_clock::now())) {
      if (!(*e)->object || (*e)->object->name != name_) continue;
      json obj = json::parse((*e)->object->body);
      std::string reason = readyCondition(obj).value("reason", "");
      // Fields not yet set leave their place empty: an object without status is logged as " |  |
      // ".
      std::string state = at(obj, "/status/lastAttemptedRevision"_json_pointer) + " | " +
                          at(obj, "/status/lastAppliedRevision"_json_pointer) + " | " + reason;
      // Drops consecutive repeats only; a state the object returns to later is logged again.
      if (states_.empty() || states_.back() != state) states_.push_back(state);
    }
    return states_;
  }

 private:
  std::string name_;
  WatcherPtr watcher_;
  std::vector<std::string> states_;
};

class FluxSimRevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.tls = false;
    options.timeScale = 20;
    auto started = Cluster::start(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use cluster_
    // without checking it.
    ASSERT_TRUE(started) << started.error().message();
    cluster_ = std::move(*started);
  }

  // Puts the Scenario document that enables the flux controller in front, so `objects` holds just
  // the resources, separated by "---".
  void load(const std::string& objects) {
    auto st =
        cluster_->load("apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\ncontrollers: [flux]\n---\n" + objects);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Gives null when the lookup fails, which at() and readyCondition() accept as an object without
  // status.
  json get(std::string_view kind, std::string_view name) {
    return cluster_->get(fluxsim::apiVersionOfKind(cluster_->types(), kind), kind, "flux-system", name)
        .value_or(json());
  }

  // A push: the source fetches this commit after its delay.
  void push(std::string_view kind, std::string_view name, const std::string& commit) {
    auto patched = cluster_->patch(fluxsim::apiVersionOfKind(cluster_->types(), kind), kind, "flux-system", name,
                                   {{"metadata", {{"annotations", {{"sim.quarnctl.io/revision", commit}}}}}});
    ASSERT_TRUE(patched) << patched.error().message();
  }

  // `field` may be a nested path: "artifact/revision" becomes /status/artifact/revision.
  std::string status(std::string_view kind, std::string_view name, const char* field) {
    return at(get(kind, name), json::json_pointer(std::string("/status/") + field));
  }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(FluxSimRevisionTest, AKustomizationAttemptsThenAppliesEachPushedRevision) {
  // Opened before load() so that the first reconciliation is logged too. The Kustomization's 4s
  // delay leaves time between attempting a revision and applying it.
  RevisionLog log(*cluster_, "Kustomization", "apps");
  load(R"(
apiVersion: source.toolkit.fluxcd.io/v1
kind: GitRepository
metadata: {name: fleet, namespace: flux-system, annotations: {sim.quarnctl.io/revision: )" +
       kFirst + R"(}}
spec: {interval: 1m, url: "https://example.com/fleet.git", ref: {branch: main}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 4s}}
spec: {interval: 10m, path: ./apps, sourceRef: {kind: GitRepository, name: fleet}}
)");
  const std::string first = "main@sha1:" + kFirst, second = "main@sha1:" + kSecond;
  // The first revision must be applied before the push; otherwise the state "second attempted,
  // first applied" checked below might never occur.
  ASSERT_TRUE(eventually([&] { return status("Kustomization", "apps", "lastAppliedRevision") == first; }));
  EXPECT_EQ(status("GitRepository", "fleet", "artifact/revision"), first);

  push("GitRepository", "fleet", kSecond);
  ASSERT_TRUE(eventually([&] { return status("Kustomization", "apps", "lastAppliedRevision") == second; }));
  EXPECT_EQ(readyCondition(get("Kustomization", "apps")).value("message", ""), "Applied revision: " + second);
  // The attempt moves first, while the previous revision is still the applied one.
  const auto& states = log.states();
  auto seen = [&](const std::string& s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  EXPECT_TRUE(seen(second + " | " + first + " | Progressing")) << ::testing::PrintToString(states);
  EXPECT_TRUE(seen(second + " | " + second + " | ReconciliationSucceeded")) << ::testing::PrintToString(states);
}

TEST_F(FluxSimRevisionTest, AnOciArtifactCarriesTheCommitItWasPushedFrom) {
  load(R"(
apiVersion: source.toolkit.fluxcd.io/v1
kind: OCIRepository
metadata: {name: manifests, namespace: flux-system, annotations: {sim.quarnctl.io/revision: )" +
       kSecond + R"(}}
spec: {interval: 5m, url: "oci://ghcr.io/example/manifests", ref: {tag: latest}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 10m, path: ./, sourceRef: {kind: OCIRepository, name: manifests}}
)");
  // The Kustomization reports two revisions: the artifact's digest as the applied one, and the Git
  // commit behind it as the origin.
  ASSERT_TRUE(eventually([&] { return !status("Kustomization", "apps", "lastAppliedRevision").empty(); }));
  json artifact = get("OCIRepository", "manifests")["status"]["artifact"];
  std::string revision = artifact["revision"];
  EXPECT_TRUE(revision.starts_with("latest@sha256:")) << revision;
  // The prefix has 14 characters and a SHA-256 digest 64 hex digits, 78 in all.
  EXPECT_EQ(revision.size(), std::string("latest@sha256:").size() + 64);
  EXPECT_EQ(artifact["metadata"]["org.opencontainers.image.revision"], "main@sha1:" + kSecond);
  EXPECT_EQ(status("Kustomization", "apps", "lastAppliedRevision"), revision);
  EXPECT_EQ(status("Kustomization", "apps", "lastAppliedOriginRevision"), "main@sha1:" + kSecond);
}

// Failures scripted for one revision: the first revision applies, the
// second fails (the Kustomization's health check, the release's upgrade of
// the chart rebuilt from it), and the applied revisions stay the first.
TEST_F(FluxSimRevisionTest, FailuresHappenAtTheirRevisionOnly) {
  // Both failAtRevision values are the first seven characters of kSecond, one in upper case, so
  // this covers abbreviated and case-insensitive matching.
  load(R"(
apiVersion: source.toolkit.fluxcd.io/v1
kind: GitRepository
metadata: {name: fleet, namespace: flux-system, annotations: {sim.quarnctl.io/revision: )" +
       kFirst + R"(}}
spec: {interval: 1m, url: "https://example.com/fleet.git", ref: {branch: main}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata:
  name: apps
  namespace: flux-system
  annotations:
    sim.quarnctl.io/fail: "HealthCheckFailed:timeout waiting for: [Deployment/flux-system/apps status: 'InProgress']"
    sim.quarnctl.io/failAtRevision: 4E1243B
spec: {interval: 10m, path: ./apps, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata:
  name: web
  namespace: flux-system
  annotations: {sim.quarnctl.io/fail: "UpgradeFailed:Helm upgrade failed", sim.quarnctl.io/failAtRevision: 4e1243b}
spec:
  interval: 10m
  chart: {spec: {chart: ./charts/web, reconcileStrategy: Revision, sourceRef: {kind: GitRepository, name: fleet}}}
)");
  const std::string first = "main@sha1:" + kFirst, second = "main@sha1:" + kSecond;
  // Both objects must have handled the first commit before the push. The chart version ends in "+"
  // and the commit's first 12 characters, here twelve times "a".
  ASSERT_TRUE(eventually([&] {
    return status("Kustomization", "apps", "lastAppliedRevision") == first &&
           status("HelmRelease", "web", "lastAttemptedRevision").ends_with("+" + kFirst.substr(0, 12));
  }));
  std::string releasedFirst = status("HelmRelease", "web", "lastAttemptedRevision");

  push("GitRepository", "fleet", kSecond);
  // Without a Ready condition this gives a single space, which equals none of the awaited values.
  auto readyReason = [&](std::string_view kind, std::string_view name) {
    json ready = readyCondition(get(kind, name));
    return ready.value("status", "") + " " + ready.value("reason", "");
  };
  ASSERT_TRUE(eventually([&] {
    return readyReason("Kustomization", "apps") == "False HealthCheckFailed" &&
           readyReason("HelmRelease", "web") == "False UpgradeFailed";
  }));
  EXPECT_EQ(status("Kustomization", "apps", "lastAttemptedRevision"), second);
  EXPECT_EQ(status("Kustomization", "apps", "lastAppliedRevision"), first);
  // The generated HelmChart is named after the release's namespace and name: flux-system and web
  // give "flux-system-web".
  json chart = get("HelmChart", "flux-system-web");
  EXPECT_EQ(at(chart, "/status/observedSourceArtifactRevision"_json_pointer), second);
  std::string chartRevision = at(chart, "/status/artifact/revision"_json_pointer);
  EXPECT_TRUE(chartRevision.ends_with("+" + kSecond.substr(0, 12))) << chartRevision;
  EXPECT_EQ(status("HelmRelease", "web", "lastAttemptedRevision"), chartRevision);
  // With reconcileStrategy Revision the commit is part of the chart version, so the push alone
  // yields a new chart and an upgrade to fail.
  EXPECT_NE(chartRevision, releasedFirst);
}

}  // namespace
}  // namespace quarnctl::testcluster
