// The Flux simulator: HelmRelease reconciliations: the chart, installs and upgrades, release storage and uninstalls.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "flux/revision.h"
#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/flux_simulator.h"
#include "testcluster/status.h"
#include "util/logger.h"

namespace quarnctl::testcluster::fluxsim {

// The pointer leads into hr.spec, so it must not outlive a change to that spec. An absent chartRef
// and one that is not an object both give null, which the other methods take to mean that the
// release describes its chart itself under spec.chart.
const json* FluxSimulator::chartRef(const Item& hr) {
  auto it = hr.spec.find("chartRef");
  return it != hr.spec.end() && it->is_object() ? &*it : nullptr;
}

// The key has the form Kind/namespace/name, which firstUnready() splits again. A chartRef to
// OCIRepository "podinfo" without a namespace, in a release of namespace "apps", gives
// "OCIRepository/apps/podinfo". Without a chartRef, release apps/web gives
// "HelmChart/apps/apps-web", the object that ensureChart() writes.
std::string FluxSimulator::chartSource(const Item& hr) {
  if (const json* ref = chartRef(hr)) {
    std::string ns = str(*ref, "namespace");
    return fmt::format("{}/{}/{}", str(*ref, "kind"), ns.empty() ? hr.ns : ns, str(*ref, "name"));
  }
  return fmt::format("HelmChart/{}/{}", chartNamespace(hr), chartName(hr));
}

namespace {

// An OCI tag that names a chart version ("6.5.0", "v1.2.3-rc.1"), without a
// leading "v"; empty for tags such as "latest".
std::string versionOfTag(std::string_view tag) {
  if (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  // A leading digit and a dot are both required: "v1.2.3" passes as "1.2.3", while "latest" fails
  // on the digit and "2024" on the dot. The casts matter because the cctype functions are
  // undefined for negative char values.
  bool looksLikeVersion = !tag.empty() && std::isdigit(static_cast<unsigned char>(tag.front())) &&
                          tag.find('.') != std::string_view::npos && std::all_of(tag.begin(), tag.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
                          });
  return looksLikeVersion ? std::string(tag) : "";
}

}  // namespace

// Falls back to the release's own name when the source is unknown or its field is empty, so the
// result is empty only if hr.name is.
std::string FluxSimulator::releasedChartName(const Item& hr) const {
  std::string name;
  if (!chartRef(hr)) {
    name = str(chartSpec(hr), "chart");
  } else if (auto it = items_.find(hr.source); it != items_.end()) {
    const Item& src = it->second;
    // The chart an OCI artifact holds is named by the last segment of its
    // repository ("oci://ghcr.io/org/charts/podinfo").
    std::string url = str(src.spec, "url");
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole URL becomes
    // the name.
    name = src.kind == FluxKind::HelmChart ? str(src.spec, "chart") : url.substr(url.find_last_of('/') + 1);
  }
  return name.empty() ? hr.name : name;
}

std::string FluxSimulator::releasedChartVersion(const Item& hr) {
  const Item* src = find(hr.source);
  if (src && src->kind == FluxKind::HelmChart) {
    // A chart that has completed already carries its resolved version, with any source hash that
    // completeChart() appended, so it wins over resolving the spec again.
    if (!src->revision.empty()) return src->revision;
    return resolveChartVersion(chartRef(hr) ? str(src->spec, "version") : str(chartSpec(hr), "version"));
  }
  if (!src) return resolveChartVersion(str(chartSpec(hr), "version"));
  // An artifact used as the chart: helm-controller appends the first 12 hex
  // of its digest, so that each new artifact releases anew.
  std::string version = versionOfTag(str(child(src->spec, "ref"), "tag"));
  // A tag "v6.5.0" with a digest starting "0123456789abcdef" gives "6.5.0+0123456789ab"; the tag
  // "latest" gives "1.0.0+0123456789ab". Even a tag that never moves thus yields a new version
  // when the digest changes.
  if (version.empty()) version = "1.0.0";
  std::string_view digest = flux::revisionHash(src->revision);
  if (!digest.empty()) version += "+" + std::string(digest.substr(0, 12));
  return version;
}

// The install strategy counts until the first success and the upgrade strategy after it, so the
// answer can change when hr.deployed does. It affects the retry interval, turns a scripted stall
// into a failure, and stops release() from uninstalling a failed install.
bool FluxSimulator::retriesOnFailure(const Item& hr) {
  const char* action = hr.deployed ? "upgrade" : "install";
  return str(child(child(hr.spec, action), "strategy"), "name") == "RetryOnFailure";
}

const json& FluxSimulator::chartSpec(const Item& hr) { return child(child(hr.spec, "chart"), "spec"); }

std::string FluxSimulator::chartNamespace(const Item& hr) {
  std::string ns = str(child(chartSpec(hr), "sourceRef"), "namespace");
  return ns.empty() ? hr.ns : ns;
}

// The namespace prefix keeps charts of equally named releases apart when their sourceRef puts them
// in one shared namespace: apps/web and test/web become "apps-web" and "test-web".
std::string FluxSimulator::chartName(const Item& hr) { return hr.ns + "-" + hr.name; }

std::string FluxSimulator::targetNamespace(const Item& hr) {
  std::string ns = str(hr.spec, "targetNamespace");
  return ns.empty() ? hr.ns : ns;
}

// Reads the raw field instead of calling targetNamespace(), whose fallback to hr.ns would put a
// prefix on every release. Release "web" with targetNamespace "prod" becomes "prod-web"; without
// one it stays "web".
std::string FluxSimulator::releaseName(const Item& hr) {
  std::string name = str(hr.spec, "releaseName");
  if (!name.empty()) return name;
  std::string target = str(hr.spec, "targetNamespace");
  return target.empty() ? hr.name : target + "-" + hr.name;
}

// The default is the release's own namespace, not the target namespace, so the storage Secrets can
// live apart from the workloads.
std::string FluxSimulator::storageNamespace(const Item& hr) {
  std::string ns = str(hr.spec, "storageNamespace");
  return ns.empty() ? hr.ns : ns;
}

// Creates the HelmChart of a release without a chartRef, or brings its spec up to date. Each
// missing field gets a default, and the interval is looked up in the chart template, then in the
// release.
void FluxSimulator::ensureChart(Item& hr) {
  const json& cs = chartSpec(hr);
  const json& ref = child(cs, "sourceRef");
  std::string interval = str(cs, "interval");
  if (interval.empty()) interval = str(hr.spec, "interval");
  json spec = {
      {"chart", str(cs, "chart").empty() ? hr.name : str(cs, "chart")},
      {"version", str(cs, "version").empty() ? "*" : str(cs, "version")},
      {"sourceRef", {{"kind", str(ref, "kind")}, {"name", str(ref, "name")}}},
      {"interval", interval.empty() ? "10m0s" : interval},
      {"reconcileStrategy", str(cs, "reconcileStrategy").empty() ? "ChartVersion" : str(cs, "reconcileStrategy")},
  };
  std::string text = spec.dump();
  std::string ns = chartNamespace(hr), name = chartName(hr);
  const ResourceType* chartType = fluxType(FluxKind::HelmChart);
  if (!chartType) return;
  const ResourceType& type = *chartType;
  // The text comparison alone is not enough: a chart deleted from the store must be created again
  // even though the wanted spec has not changed.
  if (text == hr.chartSpecWritten && store_->getRaw(type, ns, name)) return;
  hr.chartSpecWritten = text;
  if (store_->getRaw(type, ns, name)) {
    auto updated = store_->update(type, ns, name, [&](json& obj) {
      // Returning false reports that nothing changed, which happens when the stored chart already
      // has this spec although chartSpecWritten differs.
      if (obj["spec"] == spec) return false;
      obj["spec"] = spec;
      return true;
    });
    if (!updated) util::logf("Flux simulator: HelmChart {}/{}: {}", ns, name, updated.error().message());
    return;
  }
  json chart = {
      {"apiVersion", type.apiVersion()},
      {"kind", "HelmChart"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec", spec},
  };
  auto created = store_->create(type, std::move(chart));
  if (!created) util::logf("Flux simulator: HelmChart {}/{}: {}", ns, name, created.error().message());
}

void FluxSimulator::completeHelmRelease(Item& hr, Outcome o) {
  std::string chartVersion = releasedChartVersion(hr);
  std::string chart_ = releasedChartName(hr);
  // Both flags are read before hr.deployed is set further down. Read later, the first install
  // would be reported as an upgrade.
  bool install = !hr.deployed;
  bool retry = retriesOnFailure(hr);
  // Only these two reasons stand for a Helm action that ran and left a failed release behind.
  // Other failures, and stalls, write no release and raise no failure counter.
  bool releaseFailed = o.type == Outcome::Failure && (o.reason == "InstallFailed" || o.reason == "UpgradeFailed");
  // A periodic success with nothing new must not add a release version. With hr.revision "6.5.0",
  // a chart version "6.5.1" causes an upgrade, while "6.5.0" again does not, unless the generation
  // changed, the last run failed or the request was forced.
  bool newRelease =
      o.type == Outcome::Success && (!hr.deployed || hr.failedLast || hr.started.forced ||
                                     hr.started.generation != hr.releasedGeneration || hr.revision != chartVersion);
  // This comes before the success message is built, because release() raises the releaseVersion
  // that the message quotes.
  if (newRelease || releaseFailed) {
    release(hr, chart_, chartVersion, releaseFailed ? "failed" : "deployed",
            releaseFailed ? o.message : (install ? "Install complete" : "Upgrade complete"), !retry);
  }
  if (releaseFailed) {
    ++(install ? hr.installFailures : hr.upgradeFailures);
  }
  if (o.type == Outcome::Success) {
    if (newRelease) {
      o.reason = install ? "InstallSucceeded" : "UpgradeSucceeded";
      o.message =
          fmt::format("Helm {} succeeded for release {}/{}.v{} with chart {}@{}", install ? "install" : "upgrade",
                      targetNamespace(hr), releaseName(hr), hr.releaseVersion, chart_, chartVersion);
      hr.deployed = true;
      hr.releasedGeneration = hr.started.generation;
      hr.revision = chartVersion;
      // A failed run sets failedLast, which makes the next success a new release, so the counters
      // are cleared on the first success after a failure.
      hr.installFailures = hr.upgradeFailures = 0;
    } else {
      // A run that released nothing repeats the last success, so a release that was only ever
      // installed keeps saying "InstallSucceeded".
      o.reason = hr.lastReadyReason.empty() ? "UpgradeSucceeded" : hr.lastReadyReason;
      o.message = hr.lastReadyMessage.empty() ? "Release in-sync with desired state" : hr.lastReadyMessage;
    }
  }
  std::string helmChart = chartRef(hr) ? "" : chartNamespace(hr) + "/" + chartName(hr);
  writeOutcome(hr, o, [&](json& st) {
    // Erasing the field matters for a release that switched from a chart template to a chartRef,
    // whose status would otherwise still name the old chart.
    if (helmChart.empty()) {
      st.erase("helmChart");
    } else {
      st["helmChart"] = helmChart;
    }
    st["storageNamespace"] = storageNamespace(hr);
    st["lastAttemptedGeneration"] = hr.started.generation;
    st["lastAttemptedRevision"] = chartVersion;
    st["history"] = hr.history;
    st["failures"] = hr.installFailures + hr.upgradeFailures;
    st["installFailures"] = hr.installFailures;
    st["upgradeFailures"] = hr.upgradeFailures;
    // A stall, or a failure outside the Helm action, leaves the Released condition of the earlier
    // release in place.
    if (o.type == Outcome::Success) {
      setCondition(st, "Released", "True", o.reason, o.message, hr.started.generation);
    } else if (releaseFailed) {
      setCondition(st, "Released", "False", o.reason, o.message, hr.started.generation);
    }
  });
}

// Failed releases take this path too: their workloads are written with a false health flag, and
// they get a Secret and a history entry like successful ones.
void FluxSimulator::release(Item& hr, const std::string& chart, const std::string& chartVersion,
                            const std::string& status, const std::string& description, bool remediate) {
  // A release that never installed is uninstalled before the next attempt
  // (helm-controller's default install remediation), so that the next
  // install starts again at version 1.
  if (remediate && !hr.deployed && hr.releaseVersion > 0) uninstall(hr);
  // A failed install that was just uninstalled starts from 0 and becomes version 1 again. With
  // RetryOnFailure nothing is uninstalled, so the attempts count 1, 2, 3.
  const int version = ++hr.releaseVersion;
  const std::string name = releaseName(hr), ns = targetNamespace(hr);
  const std::string storageNs = storageNamespace(hr);
  json labels = {{"app.kubernetes.io/instance", name},
                 {"app.kubernetes.io/managed-by", "Helm"},
                 {"helm.sh/chart", chart + "-" + chartVersion}};
  std::vector<ObjectRef> objects = {{"apps/v1", "Deployment", ns, name}, {"v1", "Service", ns, name}};
  std::vector<json> docs;
  std::vector<ObjectRef> written;
  for (const auto& obj : objects) {
    docs.push_back(workloadManifest(obj, labels));
    logIfFailed(writeWorkload(*store_, *types_, obj, labels, status == "deployed", written), obj.name);
  }
  // Passing true removes whatever an earlier release created and this one did not write, such as
  // the workloads in a former target namespace.
  prune(hr, std::move(written), true);

  std::string now = nowRfc3339();
  // History runs from newest to oldest and the loop goes to its end, so the oldest entry with a
  // value wins. With an empty history this release is its own first deployment.
  std::string firstDeployed = now;
  for (auto& h : hr.history) {
    firstDeployed = str(h, "firstDeployed").empty() ? firstDeployed : str(h, "firstDeployed");
    // Only a deployed release replaces its predecessor. After a failed upgrade the earlier version
    // stays marked "deployed".
    if (status == "deployed" && str(h, "status") == "deployed") {
      h["status"] = "superseded";
      supersede(storageNs, str(h, "name"), h.value("version", 0));
    }
  }
  HelmReleaseRecord record{
      name, ns, version, chart, chartVersion, status, description, renderManifest(docs, chart), firstDeployed, now};
  auto stored = store_->apply(secretType_, releaseStorageSecret(record, storageNs));
  if (!stored) util::logf("Flux simulator: release Secret of {}: {}", hr.key, stored.error().message());

  // The digest depends only on the key and the version, so a release installed again as version 1
  // gets the same digest as before.
  std::string digest = "sha256:" + hexDigest(fmt::format("{}/{}", hr.key, version), 64);
  // Inserting at the front keeps the newest entry first, which the size limit below relies on when
  // it drops the last element.
  hr.history.insert(hr.history.begin(), json{{"name", name},
                                             {"namespace", ns},
                                             {"version", version},
                                             {"status", status},
                                             {"chartName", chart},
                                             {"chartVersion", chartVersion},
                                             {"appVersion", chartVersion},
                                             {"configDigest", "sha256:" + hexDigest("{}", 64)},
                                             {"digest", digest},
                                             {"firstDeployed", firstDeployed},
                                             {"lastDeployed", now}});
  // helm-controller keeps the last five snapshots.
  if (hr.history.size() > 5) hr.history.erase(hr.history.size() - 1);
}

// Only the release Secrets are removed, one for each version from 1 up; the workloads stay listed
// in hr.created, where a later prune() finds them.
void FluxSimulator::uninstall(Item& hr) {
  for (int v = 1; v <= hr.releaseVersion; ++v) {
    ObjectRef secret{"v1", "Secret", storageNamespace(hr), releaseSecretName(releaseName(hr), v)};
    logIfFailed(removeObject(*store_, *types_, secret), secret.name);
  }
  // With the counter at 0 the next release is version 1, and with no history its firstDeployed
  // time starts anew.
  hr.releaseVersion = 0;
  hr.history = json::array();
}

void FluxSimulator::supersede(const std::string& storageNs, const std::string& name, int version) {
  auto updated = store_->update(secretType_, storageNs, releaseSecretName(name, version), [](json& s) {
    s["metadata"]["labels"]["status"] = "superseded";
    return true;
  });
  // A Secret that is already gone needs no new label, so a 404 is passed over and other errors are
  // only logged.
  if (!updated && statusCode(updated.error()) != 404) {
    util::logf("Flux simulator: release Secret {} v{}: {}", name, version, updated.error().message());
  }
}

}  // namespace quarnctl::testcluster::fluxsim
