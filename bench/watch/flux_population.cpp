/*
 * Builds a synthetic Flux installation as JSON: two sources per namespace, Kustomizations in
 * dependency chains, and a HelmChart with each HelmRelease. makePopulation() works out the counts
 * and spreads the objects round-robin over the namespaces, while a helper per kind extends a
 * shared fixture with the spec and status fields of a reconciled object. Along the way it records
 * references to the HelmReleases and ready Kustomizations, and separately to the progressing
 * Kustomizations. The patch builders at the end produce a status whose Ready condition is True.
 */
#include "watch/flux_population.h"

#include <fmt/format.h>

#include "support/flux_fixtures.h"

namespace quarnctl::bench {

using nlohmann::json;
namespace fx = quarnctl::testing;

namespace {

// Shared by the Git sources, the Kustomizations' status and readyPatch(), so that all of them name
// the same revision.
const char* kRevision = "main@sha1:0123456789abcdef0123456789abcdef01234567";

// Labels and annotations as Flux bootstrap and kustomize-controller leave
// them; the last reconcile request has been handled, as on a settled cluster.
void addControllerFields(json& object, const std::string& owner) {
  // The fixture must already have set name and namespace, which the labels and the uid below are
  // built from. Assigning labels and annotations replaces whatever the fixture put there.
  auto& meta = object["metadata"];
  meta["labels"] = {{"app.kubernetes.io/part-of", "platform"},
                    {"app.kubernetes.io/managed-by", "flux"},
                    {"kustomize.toolkit.fluxcd.io/name", owner},
                    {"kustomize.toolkit.fluxcd.io/namespace", "flux-system"},
                    {"toolkit.fluxcd.io/tenant", meta["namespace"]}};
  meta["annotations"] = {{"reconcile.fluxcd.io/requestedAt", "2026-01-01T00:00:00Z"}};
  // The masks keep 32 and 48 bits of the two hashes, which fit the 8 and 12 hex digits of a UUID's
  // first and last groups. The same name and namespace give the same uid within a run.
  meta["uid"] = fmt::format("{:08x}-0000-4000-8000-{:012x}", std::hash<std::string>{}(meta["name"]) & 0xffffffff,
                            std::hash<std::string>{}(meta["namespace"]) & 0xffffffffffff);
  // json::array keeps a one-element list an array; with bare braces, some compilers take the
  // element itself instead.
  meta["finalizers"] = json::array({"finalizers.fluxcd.io"});
  object["status"]["lastHandledReconcileAt"] = "2026-01-01T00:00:00Z";
}

// Borrows the fixture's Ready condition and overwrites its type, so other condition types get the
// same shape.
json condition(const std::string& type, const fx::ConditionSpec& c) {
  json out = fx::readyCondition(c);
  out["type"] = type;
  return out;
}

fx::ConditionSpec progressing() { return {"Unknown", "Progressing", "Reconciliation in progress"}; }

json kustomization(const std::string& ns, size_t index, bool ready) {
  std::string name = fmt::format("app-{:05d}", index);
  // Chains of ten: each member depends on the one before it; each chain head
  // depends on the namespace's infrastructure Kustomization (index 0).
  std::vector<std::string> deps;
  // Index 23 depends on app-00022, index 20 on app-00000 and index 0 on nothing. Dependencies
  // point to lower indices, so there can be no cycle.
  if (index % 10 != 0)
    deps.push_back(fmt::format("app-{:05d}", index - 1));
  else if (index != 0)
    deps.push_back("app-00000");
  fx::ConditionSpec c =
      ready ? fx::ConditionSpec{"True", "ReconciliationSucceeded", std::string("Applied revision: ") + kRevision}
            : progressing();
  json k = fx::kustomization(ns, name, deps, c, "platform");
  addControllerFields(k, "flux-system");
  auto& spec = k["spec"];
  spec["retryInterval"] = "2m";
  spec["timeout"] = "5m";
  spec["prune"] = true;
  spec["wait"] = true;
  spec["targetNamespace"] = ns;
  spec["postBuild"] = {{"substitute", {{"cluster_name", "prod-eu-1"}, {"domain", "example.com"}}},
                       {"substituteFrom", json::array({{{"kind", "ConfigMap"}, {"name", "cluster-vars"}}})}};
  auto& status = k["status"];
  status["lastAppliedRevision"] = kRevision;
  status["lastAttemptedRevision"] = kRevision;
  // Appended after the conditions the fixture made. The `ready` flag only selects the condition c
  // above; the rest of the object is the same either way.
  status["conditions"].push_back(condition("Healthy", {"True", "Succeeded", "Health check passed"}));
  json entries = json::array();
  // Eight entries give each object an inventory to carry; the first for app-00003 in team-00 is
  // team-00_app-00003-0_apps_Deployment.
  for (int e = 0; e < 8; ++e) {
    entries.push_back({{"id", fmt::format("{}_{}-{}_apps_Deployment", ns, name, e)}, {"v", "v1"}});
  }
  status["inventory"] = {{"entries", entries}};
  return k;
}

json helmRelease(const std::string& ns, size_t index) {
  std::string name = fmt::format("svc-{:05d}", index);
  fx::ConditionSpec c{"True", "UpgradeSucceeded",
                      fmt::format("Helm upgrade succeeded for release {}/{}.v3 with chart {}@1.2.3", ns, name, name)};
  json hr = fx::helmRelease(ns, name, c);
  addControllerFields(hr, "app-00000");
  // Every fourth release waits for the one before it.
  if (index % 4 != 0) hr["spec"]["dependsOn"] = json::array({{{"name", fmt::format("svc-{:05d}", index - 1)}}});
  hr["spec"]["chart"]["spec"]["version"] = "1.2.3";
  hr["spec"]["install"] = {{"remediation", {{"retries", 3}}}};
  hr["spec"]["upgrade"] = {{"remediation", {{"retries", 3}, {"remediateLastFailure", true}}}};
  hr["spec"]["values"] = {{"replicaCount", 2},
                          {"image", {{"repository", "registry.example.com/" + name}, {"tag", "v1.2.3"}}},
                          {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}}};
  auto& status = hr["status"];
  // Must match the namespace and name that helmChart() gives its object, for example
  // team-00/team-00-svc-00003.
  status["helmChart"] = fmt::format("{}/{}-{}", ns, ns, name);
  status["lastAttemptedRevision"] = "1.2.3";
  status["lastAttemptedValuesChecksum"] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  status["conditions"].push_back(condition("Released", {"True", "UpgradeSucceeded", c.message}));
  // Version 3 agrees with the ".v3" in the Ready message above.
  status["history"] = json::array({{{"chartName", name},
                                    {"chartVersion", "1.2.3"},
                                    {"name", name},
                                    {"namespace", ns},
                                    {"status", "deployed"},
                                    {"version", 3}}});
  return hr;
}

// Takes the same index as the HelmRelease it belongs to, and derives the release name from it in
// the same format.
json helmChart(const std::string& ns, size_t index) {
  std::string release = fmt::format("svc-{:05d}", index);
  json hc = fx::helmChart(ns, ns + "-" + release,
                          {"True", "ChartPullSucceeded", "pulled '" + release + "' chart with version '1.2.3'"});
  hc["spec"]["chart"] = release;
  hc["spec"]["version"] = "1.2.3";
  hc["spec"]["interval"] = "10m";
  hc["status"]["artifact"] = {
      {"path", fmt::format("helmchart/{}/{}-{}/{}-1.2.3.tgz", ns, ns, release, release)},
      {"url", fmt::format("http://source-controller.flux-system.svc/helmchart/{}/{}-1.2.3.tgz", ns, release)},
      {"revision", "1.2.3"},
      {"digest", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"size", 4096}};
  return hc;
}

}  // namespace

// With a total of 10000 there are 10 namespaces, 20 sources, 2000 HelmReleases, 2000 HelmCharts
// and 5980 Kustomizations. The Kustomizations take what is left, so rounding in the divisions does
// not change the total.
Population makePopulation(size_t total, size_t notReadyEvery) {
  Population p;
  size_t namespaces = std::max<size_t>(1, total / 1000);
  p.sources = 2 * namespaces;
  p.helmReleases = total / 5;
  p.helmCharts = p.helmReleases;
  p.kustomizations = total - p.sources - p.helmReleases - p.helmCharts;
  auto nsOf = [&](size_t i) { return fmt::format("team-{:02d}", i % namespaces); };

  for (size_t n = 0; n < namespaces; ++n) {
    std::string ns = nsOf(n);
    // The Kustomizations name "platform" as their source, so this name and the one in
    // kustomization() have to stay the same.
    json git = fx::gitRepository(
        ns, "platform", {"True", "Succeeded", std::string("stored artifact for revision '") + kRevision + "'"});
    addControllerFields(git, "flux-system");
    p.objects.push_back(std::move(git));
    json repo = fx::helmRepository(ns, "charts", {"True", "Succeeded", "stored artifact: revision 'sha256:4d3f'"});
    addControllerFields(repo, "flux-system");
    p.objects.push_back(std::move(repo));
  }
  // Object i of a kind lives in namespace i % namespaces under its own index,
  // so names are unique and chains stay inside one namespace.
  for (size_t i = 0; i < p.kustomizations; ++i) {
    // With 10 namespaces, i = 23 becomes app-00002 in team-03.
    size_t local = i / namespaces;
    // Zero makes all of them ready. With 50, numbers 0, 50, 100 and so on are progressing, which
    // is 120 of 5980; number 0 is app-00000 of team-00, the root of that namespace's chains.
    bool ready = notReadyEvery == 0 || i % notReadyEvery != 0;
    p.objects.push_back(kustomization(nsOf(i), local, ready));
    if (ready)
      p.changeable.push_back(
          {"kustomize.toolkit.fluxcd.io/v1", "Kustomization", nsOf(i), fmt::format("app-{:05d}", local)});
    else
      p.progressing.push_back(
          {"kustomize.toolkit.fluxcd.io/v1", "Kustomization", nsOf(i), fmt::format("app-{:05d}", local)});
    p.notReady = p.progressing.size();
  }
  for (size_t i = 0; i < p.helmReleases; ++i) {
    size_t local = i / namespaces;
    // Chart and release share i, so both land in the same namespace and their names correspond.
    // Only the release is listed as changeable.
    p.objects.push_back(helmChart(nsOf(i), local));
    p.objects.push_back(helmRelease(nsOf(i), local));
    p.changeable.push_back({"helm.toolkit.fluxcd.io/v2", "HelmRelease", nsOf(i), fmt::format("svc-{:05d}", local)});
  }
  return p;
}

// The conditions array holds the Ready condition alone. Applied as a JSON merge patch, it replaces
// the whole list, including a Healthy or Released entry.
json readyMessagePatch(const std::string& reason, const std::string& message) {
  return {{"status", {{"conditions", json::array({fx::readyCondition({"True", reason, message})})}}}};
}

// Uses the reason and message that kustomization() gives a ready object, so a progressing one
// patched with it reports the same Ready state.
json readyPatch() {
  return readyMessagePatch("ReconciliationSucceeded", std::string("Applied revision: ") + kRevision);
}

}  // namespace quarnctl::bench
