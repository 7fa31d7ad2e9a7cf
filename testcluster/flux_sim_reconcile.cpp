// The Flux simulator: Reconciliations of every kind: waiting for dependencies, progress, outcomes, sources, charts and
// Kustomizations.
#include <fmt/format.h>

#include "flux/revision.h"
#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/flux_simulator.h"
#include "testcluster/status.h"
#include "util/logger.h"
#include "util/text.h"

namespace quarnctl::testcluster::fluxsim {

// The pointer leads into items_, so it must not be kept past the item's removal. Callers have to
// handle null for an unknown key.
Item* FluxSimulator::find(const std::string& key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

// A True status counts only for the current spec: an item at generation 4 that was last observed
// at 3 is not ready, although its condition still says True. Static items are never reconciled and
// so count as ready at once.
bool FluxSimulator::isReady(const Item& item) {
  return item.isStatic || (item.readyStatus == "True" && item.observedGeneration == item.generation);
}

Duration FluxSimulator::intervalOf(const Item& item) const {
  if (item.script.interval) return *item.script.interval;
  return specDuration(item.spec, "interval").value_or(kDefaultInterval);
}

// The order is the script's annotation, then the retryInterval of the Helm strategy in force, then
// spec.retryInterval, and last the normal interval.
Duration FluxSimulator::retryOf(const Item& item) const {
  if (item.script.retryInterval) return *item.script.retryInterval;
  if (item.kind == FluxKind::HelmRelease && retriesOnFailure(item)) {
    const json& strategy = child(child(item.spec, item.deployed ? "upgrade" : "install"), "strategy");
    if (auto d = specDuration(strategy, "retryInterval")) return *d;
  }
  return specDuration(item.spec, "retryInterval").value_or(intervalOf(item));
}

// The cap makes waiting objects look again soon, even when their retry interval is long. An
// interval given by the script is taken as it is, without the cap.
Duration FluxSimulator::dependencyRequeueOf(const Item& item) const {
  if (item.script.retryInterval) return *item.script.retryInterval;
  return std::min(retryOf(item), kMaxDependencyRequeue);
}

// A plain reconcile request does not restart a failed HelmRelease. It is only acknowledged in the
// status, and a retry that is already scheduled stays as it is. A forced request, a new generation
// or a changed script goes on to begin().
void FluxSimulator::trigger(Item& item, bool requestOnly) {
  if (item.kind == FluxKind::HelmRelease && item.failedLast && requestOnly && item.forceAt != item.requestedAt) {
    std::string request = item.requestedAt;
    writeStatus(item, [&](json& st) { st["lastHandledReconcileAt"] = request; });
    item.handledRequestedAt = request;
    return;
  }
  begin(item, false);
}

// Returns the message for the first obstacle, with dependsOn checked before the source, or nullopt
// when the item may run.
std::optional<std::string> FluxSimulator::firstUnready(const Item& item) {
  // Splits a key at its first two slashes and drops the kind: "HelmRelease/apps/web" gives "apps"
  // and "web".
  auto parts = [](const std::string& key) {
    auto a = key.find('/');
    auto b = key.find('/', a + 1);
    return std::pair{key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  };
  for (const auto& d : item.dependsOn) {
    auto [ns, name] = parts(d);
    const Item* dep = find(d);
    if (!dep) {
      // dependsOn names objects of the item's own kind.
      const FluxKindDeclaration& own = fluxKindDeclaration(item.kind);
      std::string resource = fmt::format("{}.{}", own.plural, own.group);
      return fmt::format("unable to get '{}/{}' dependency: {} \"{}\" not found", ns, name, resource, name);
    }
    if (!isReady(*dep)) return fmt::format("dependency '{}/{}' is not ready", ns, name);
  }
  if (item.source.empty()) return std::nullopt;
  const Item* src = find(item.source);
  if (src && isReady(*src)) return std::nullopt;
  // A HelmRelease uses one message for a missing and for an unready source, and names the kind cut
  // from the key; the other kinds tell the two cases apart.
  if (item.kind == FluxKind::HelmRelease) {
    auto [ns, name] = parts(item.source);
    return fmt::format("{} '{}/{}' is not ready", item.source.substr(0, item.source.find('/')), ns, name);
  }
  return src ? fmt::format("source '{}' is not ready", item.source) : fmt::format("source '{}' not found", item.source);
}

// Starts a run, which ends in complete() after a delay. The item either waits for a dependency and
// is scheduled to try again, or takes a snapshot of its inputs, shows progress and schedules its
// completion.
void FluxSimulator::begin(Item& item, bool periodic) {
  // Cancelling comes before the suspended check, so that an item suspended while it waited does
  // not wake up again.
  cancel(item);
  if (item.suspended || item.isStatic) return;
  // The chart has to be written before firstUnready() looks for it, since it is the source that
  // this release waits for.
  if (item.kind == FluxKind::HelmRelease && !chartRef(item)) ensureChart(item);
  if (auto waiting = firstUnready(item)) {
    std::string request = item.requestedAt;
    std::string message = *waiting;
    int64_t generation = item.generation;
    // Waiting objects check again often; an unchanged verdict costs no
    // store write.
    std::string verdict = fmt::format("{}|{}|{}", message, generation, request);
    // The verdict holds the generation and the request besides the message, so an edit or a new
    // request is still acknowledged in the status when the reason for waiting stays the same.
    if (verdict != item.waitingVerdict) {
      writeStatus(item, [&](json& st) {
        setCondition(st, "Ready", "False", "DependencyNotReady", message, generation);
        removeCondition(st, "Reconciling");
        if (!request.empty()) st["lastHandledReconcileAt"] = request;
      });
      item.waitingVerdict = std::move(verdict);
    }
    // The request counts as handled although nothing ran: the waiting status is its answer.
    item.handledRequestedAt = request;
    schedule(item, TimerKind::Reconcile, dependencyRequeueOf(item));
    return;
  }
  // A routine run of a ready item skips the Progressing status, which would otherwise make Ready
  // flip to Unknown and back at each interval. A request not yet handled makes the run visible.
  bool quiet = periodic && isReady(item) && item.requestedAt == item.handledRequestedAt;
  item.inFlight = true;
  // The snapshot fixes what this run answers for: writeOutcome() reports its generation and
  // request, and complete() compares it with the item to find later changes. A run is forced only
  // while the request is new: forceAt and requestedAt "t2" with "t1" handled forces, but once "t2"
  // is handled it does not.
  item.started = {
      item.generation, item.requestedAt, item.script.fingerprint,
      !item.forceAt.empty() && item.forceAt == item.requestedAt && item.requestedAt != item.handledRequestedAt};
  if (!quiet) {
    int64_t generation = item.generation;
    // kustomize-controller records the revision it attempts as soon as it
    // has fetched the artifact, before building and applying it.
    std::string attempted = item.kind == FluxKind::Kustomization ? attemptedSourceRevision(item) : "";
    writeStatus(item, [&](json& st) {
      if (!attempted.empty()) st["lastAttemptedRevision"] = attempted;
      setCondition(st, "Ready", "Unknown", "Progressing", "Reconciliation in progress", generation);
      setCondition(st, "Reconciling", "True", "Progressing", "Reconciliation in progress", generation);
      removeCondition(st, "Stalled");
    });
  }
  schedule(item, TimerKind::Complete, item.script.delay.value_or(defaultDelay(item.kind)));
}

// A HelmRelease built from a HelmChart is followed one step further, so the result is, for
// example, the Git revision behind the chart and not the chart's version. Without a source it is
// empty.
std::string FluxSimulator::attemptedSourceRevision(const Item& item) {
  if (item.kind != FluxKind::Kustomization && item.kind != FluxKind::HelmRelease) return "";
  const Item* src = find(item.source);
  // A release's chart is built from a source of its own, unless the release
  // takes an artifact (OCI, external) as its chart.
  if (src && src->kind == FluxKind::HelmChart) src = find(src->source);
  return src ? src->revision : "";
}

// Decides the result of a run from the script alone. A stall is considered before a failure, so a
// script with both stalls, and an empty Outcome stands for success.
Outcome FluxSimulator::outcomeOf(Item& item) {
  const SimScript& s = item.script;
  // With failAtRevision "abc123" the scripted trouble applies only while the hash of the attempted
  // revision starts with "abc123"; a later push then succeeds. The hash is lowered here because
  // readSimScript() lowered the prefix.
  if (!s.failAtRevision.empty() &&
      !util::toLower(flux::revisionHash(attemptedSourceRevision(item))).starts_with(s.failAtRevision)) {
    return {};
  }
  std::string fallback = defaultFailReason(item.kind, item.deployed);
  if (!s.stall.empty()) {
    auto rm = parseReasonMessage(s.stall, fallback);
    // With RetryOnFailure helm-controller keeps trying and never stalls.
    bool retried = item.kind == FluxKind::HelmRelease && retriesOnFailure(item);
    return {retried ? Outcome::Failure : Outcome::Stall, rm.reason, rm.message};
  }
  // With failTimes 2 the runs at counts 0 and 1 fail and the third succeeds. A value of 0 never
  // fails, and without failTimes each run fails.
  if (!s.fail.empty() && (!s.failTimes || item.failures < *s.failTimes)) {
    ++item.failures;
    auto rm = parseReasonMessage(s.fail, fallback);
    return {Outcome::Failure, rm.reason, rm.message};
  }
  return {};
}

// Ends the run that begin() started: it picks the outcome, lets the kind's own method write the
// status, wakes referrers, sets the next timer and then looks for changes that came in meanwhile.
void FluxSimulator::complete(Item& item) {
  item.inFlight = false;
  Outcome outcome = outcomeOf(item);
  // Readiness and revision are noted before the switch, because the methods called there overwrite
  // both.
  bool wasReady = isReady(item);
  std::string oldRevision = item.revision;
  switch (item.kind) {
    case FluxKind::Kustomization: completeKustomization(item, outcome); break;
    case FluxKind::HelmRelease: completeHelmRelease(item, outcome); break;
    case FluxKind::HelmChart: completeChart(item, outcome); break;
    default: completeSource(item, outcome); break;
  }
  // Taken from the snapshot, not from the item, so a request that arrived during the run still
  // counts as unhandled.
  item.handledRequestedAt = item.started.requestedAt;
  item.failedLast = outcome.type != Outcome::Success;
  // Referrers are woken only by a source that became ready or has a new revision. Waking them on
  // each success would restart all of them at every interval of the source.
  if (outcome.type == Outcome::Success && (!wasReady || item.revision != oldRevision) &&
      (isSource(item.kind) || item.kind == FluxKind::HelmChart)) {
    kickReferrers(item);
  }
  // A stall sets no timer, so the item rests until something triggers it.
  if (outcome.type == Outcome::Success) {
    schedule(item, TimerKind::Reconcile, intervalOf(item));
  } else if (outcome.type == Outcome::Failure) {
    schedule(item, TimerKind::Reconcile, retryOf(item));
  }
  // Changes that arrived while it ran start the next one now.
  bool generationChanged = item.generation != item.started.generation;
  bool scriptChanged = item.script.fingerprint != item.started.fingerprint;
  bool requested = item.requestedAt != item.started.requestedAt && !item.requestedAt.empty();
  if (generationChanged || scriptChanged || requested) {
    // The second argument is true only if a request is the sole change, which lets trigger()
    // merely acknowledge it on a failed release. If a new run begins, it cancels the timer just
    // set.
    trigger(item, !generationChanged && !scriptChanged);
  }
}

void FluxSimulator::kickReferrers(const Item& source) {
  auto it = referrers_.find(source.key);
  if (it == referrers_.end()) return;
  // The keys are copied so that the loop does not walk referrers_ itself while begin() runs.
  std::vector<std::string> keys(it->second.begin(), it->second.end());
  for (const auto& key : keys) {
    // A referrer that is in flight can be left alone, since its completion reads the source's
    // revision at that moment.
    Item* r = find(key);
    // A failed release is retried by its own rules (see trigger()).
    if (!r || r->suspended || r->inFlight || (r->kind == FluxKind::HelmRelease && r->failedLast)) {
      continue;
    }
    // A ready Kustomization stores the source's revision as its own, so equal values mean it has
    // already applied this one. A HelmChart stores a chart version, which differs from a Git
    // revision, so it is started.
    if (r->readyStatus != "True" || r->revision != source.revision) begin(*r, false);
  }
}

// The fields of the kind are written first, then the shared ones, in one status write. The
// generation is the one the run started with, so after an edit during the run isReady() stays
// false until the next run.
void FluxSimulator::writeOutcome(Item& item, const Outcome& o, const std::function<void(json&)>& extra) {
  int64_t generation = item.started.generation;
  std::string request = item.started.requestedAt;
  writeStatus(item, [&](json& st) {
    extra(st);
    st["observedGeneration"] = generation;
    if (!request.empty()) st["lastHandledReconcileAt"] = request;
    switch (o.type) {
      case Outcome::Success:
        setCondition(st, "Ready", "True", o.reason, o.message, generation);
        removeCondition(st, "Reconciling");
        removeCondition(st, "Stalled");
        break;
      // A failure keeps Reconciling at True because complete() schedules a retry; a stall removes
      // it because none follows.
      case Outcome::Failure:
        setCondition(st, "Ready", "False", o.reason, o.message, generation);
        setCondition(st, "Reconciling", "True", "ProgressingWithRetry", o.message, generation);
        removeCondition(st, "Stalled");
        break;
      case Outcome::Stall:
        setCondition(st, "Ready", "False", o.reason, o.message, generation);
        setCondition(st, "Stalled", "True", o.reason, o.message, generation);
        removeCondition(st, "Reconciling");
        break;
    }
  });
  item.observedGeneration = generation;
  // completeHelmRelease() repeats these values when a later run has nothing to release, so a
  // failure must not overwrite them.
  if (o.type == Outcome::Success) {
    item.lastReadyReason = o.reason;
    item.lastReadyMessage = o.message;
  }
}

namespace {

// The commit a push annotation names: itself when it is one (40 hex), else a
// stable stand-in derived from the text.
std::string pushedCommit(const std::string& pushed) {
  // Only lower-case digits pass. An abbreviated or upper-case hash gets a derived commit, and the
  // same text gives the same one each time.
  bool commit = pushed.size() == 40 && std::all_of(pushed.begin(), pushed.end(), [](char c) {
                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                });
  return commit ? pushed : hexDigest("commit/" + pushed, 40);
}

}  // namespace

// Without a pushed revision the result derives from the key and the generation, so periodic runs
// find the same revision and an edit of the spec produces a new one. With a pushed revision, a
// HelmRepository still uses the seed.
void FluxSimulator::completeSource(Item& item, Outcome o) {
  std::string seed = fmt::format("{}/{}", item.key, item.started.generation);
  const std::string& pushed = item.script.revision;
  std::string revision, originRevision, message;
  const json& ref = child(item.spec, "ref");
  if (item.kind == FluxKind::GitRepository) {
    // A tag wins over a branch: tag "v1.2.0" gives "v1.2.0@sha1:" and the commit, and a ref with
    // neither uses "main".
    std::string name = str(ref, "tag").empty() ? str(ref, "branch") : str(ref, "tag");
    std::string commit = pushed.empty() ? hexDigest(seed, 40) : pushedCommit(pushed);
    revision = fmt::format("{}@sha1:{}", name.empty() ? "main" : name, commit);
    message = fmt::format("stored artifact for revision '{}'", revision);
  } else if (item.kind == FluxKind::HelmRepository) {
    revision = "sha256:" + hexDigest(seed, 64);
    message = fmt::format("stored artifact: revision '{}'", revision);
  } else if (item.kind == FluxKind::Bucket || item.kind == FluxKind::ExternalArtifact) {
    // A digest of the content; a push annotation stands for new content.
    revision = "sha256:" + hexDigest(pushed.empty() ? seed : "content/" + pushed, 64);
    message = fmt::format("stored artifact for revision '{}'", revision);
  } else {
    // `flux push artifact --revision` records the commit in the artifact's
    // metadata; the digest is the image's own.
    if (!pushed.empty()) originRevision = "main@sha1:" + pushedCommit(pushed);
    std::string tag = str(ref, "tag");
    // Hashing the origin revision ties the digest to the pushed commit, so pushing the same commit
    // again brings no new digest.
    std::string digest = hexDigest(pushed.empty() ? seed : "oci/" + originRevision, 64);
    revision = fmt::format("{}@sha256:{}", tag.empty() ? "latest" : tag, digest);
    message = fmt::format("stored artifact for digest '{}'", revision);
  }
  // The item is updated before writeOutcome(), because artifact() reads originRevision from it. On
  // failure the old revision and the stored artifact stay, so dependents can still read them.
  if (o.type == Outcome::Success) {
    o.reason = "Succeeded";
    o.message = message;
    item.revision = revision;
    item.originRevision = originRevision;
  }
  writeOutcome(item, o, [&](json& st) {
    if (o.type != Outcome::Success) return;
    // The same revision keeps its artifact, so that a periodic
    // reconciliation that finds nothing new writes nothing.
    if (str(child(st, "artifact"), "revision") != revision) st["artifact"] = artifact(item, revision);
    setCondition(st, "ArtifactInStorage", "True", "Succeeded", message, item.started.generation);
  });
}

json FluxSimulator::artifact(const Item& item, const std::string& revision) const {
  std::string path =
      fmt::format("{}/{}/{}/{}.tar.gz", fluxsimLower(item.kind), item.ns, item.name, hexDigest(revision, 40));
  // Apart from the time, the values depend on the revision and the item, so equal input gives an
  // equal artifact. The size is 1024 plus four hex digits read as a number: "00ff" gives 1024 +
  // 255 = 1279.
  json out = {{"revision", revision},
              {"digest", "sha256:" + hexDigest("digest/" + revision, 64)},
              {"path", path},
              {"url", fmt::format("http://source-controller.flux-system.svc.cluster.local./{}", path)},
              {"size", 1024 + std::stoul(hexDigest(revision, 4), nullptr, 16)},
              {"lastUpdateTime", nowRfc3339()}};
  if (!item.originRevision.empty()) {
    out["metadata"] = {{"org.opencontainers.image.revision", item.originRevision}};
  }
  return out;
}

std::string FluxSimulator::fluxsimLower(FluxKind k) { return util::toLower(fluxKindDeclaration(k).name); }

void FluxSimulator::completeChart(Item& item, Outcome o) {
  std::string chart = str(item.spec, "chart");
  std::string version = resolveChartVersion(str(item.spec, "version"));
  const Item* src = find(item.source);
  // Only a chart from a GitRepository is reported as packaged; for other sources the message says
  // it was pulled.
  bool packaged = src && src->kind == FluxKind::GitRepository;
  // With the Revision strategy every source revision makes a chart revision
  // of its own: the version with the source's hash appended.
  if (str(item.spec, "reconcileStrategy") == "Revision" && src && isSource(src->kind) &&
      src->kind != FluxKind::HelmRepository && !src->revision.empty()) {
    // Version "6.5.0" and a source hash starting "0123456789abcdef" give "6.5.0+0123456789ab". A
    // HelmRepository is left out, so a new index does not change the chart's version.
    version += "+" + std::string(flux::revisionHash(src->revision).substr(0, 12));
  }
  if (o.type == Outcome::Success) {
    o.reason = packaged ? "ChartPackageSucceeded" : "ChartPullSucceeded";
    o.message = fmt::format("{} '{}' chart with version '{}'", packaged ? "packaged" : "pulled", chart, version);
    item.revision = version;
  }
  std::string sourceRevision = src ? src->revision : "";
  writeOutcome(item, o, [&](json& st) {
    if (o.type != Outcome::Success) return;
    if (str(child(st, "artifact"), "revision") != version) st["artifact"] = artifact(item, version);
    st["observedChartName"] = chart;
    st["observedSourceArtifactRevision"] = sourceRevision;
    setCondition(st, "ArtifactInStorage", "True", o.reason, o.message, item.started.generation);
  });
}

void FluxSimulator::completeKustomization(Item& item, Outcome o) {
  const Item* src = find(item.source);
  std::string revision = src ? src->revision : "";
  // A stall, a failed build or a missing artifact stops before anything is applied. Other failures
  // come after the apply, so the objects and the inventory are updated, but the workloads are
  // written as unhealthy.
  bool applied = o.type != Outcome::Stall && o.reason != "BuildFailed" && o.reason != "ArtifactFailed";
  json inventory;
  if (applied) inventory = applyKustomization(item, o.type == Outcome::Success);
  if (o.type == Outcome::Success) {
    o.reason = "ReconciliationSucceeded";
    o.message = fmt::format("Applied revision: {}", revision);
    item.revision = revision;
  }
  std::string originRevision = src ? src->originRevision : "";
  writeOutcome(item, o, [&](json& st) {
    st["lastAttemptedRevision"] = revision;
    // After a failed run the attempted revision moves on while the applied one still names the
    // last success. The inventory is likewise left alone when nothing was applied.
    if (o.type == Outcome::Success) st["lastAppliedRevision"] = revision;
    if (o.type == Outcome::Success && !originRevision.empty()) st["lastAppliedOriginRevision"] = originRevision;
    if (applied) st["inventory"] = {{"entries", inventory}};
  });
}

// Returns the inventory entries on every call but touches the cluster only when the result differs
// from the last apply.
json FluxSimulator::applyKustomization(Item& item, bool healthy) {
  std::string targetNs = str(item.spec, "targetNamespace");
  if (targetNs.empty()) targetNs = item.ns;
  // Without an applies script, a Kustomization named "web" applies ConfigMap "web-settings" and
  // Deployment "web".
  std::vector<AppliedRef> refs =
      item.script.applies
          ? parseApplies(*item.script.applies)
          : std::vector<AppliedRef>{{"ConfigMap", "", item.name + "-settings"}, {"Deployment", "", item.name}};
  json entries = json::array();
  std::vector<ObjectRef> objects;
  for (const auto& r : refs) {
    std::string apiVersion = apiVersionOfKind(*types_, r.kind);
    auto type = types_->findKind(apiVersion, r.kind);
    if (apiVersion.empty() || !type) {
      util::logf("Flux simulator: {} applies {}/{}, a kind it does not know", item.key, r.kind, r.name);
      continue;
    }
    // Cluster-scoped kinds get an empty namespace even if the script names one, so their inventory
    // id starts with an underscore.
    std::string ns = type->namespaced ? (r.ns.empty() ? targetNs : r.ns) : "";
    std::string name = r.name;
    // Underscores separate the parts of an id, so each colon is written as two of them:
    // "system:node:x" becomes "system__node__x". Searching on from p + 2 skips the pair just
    // inserted. The object itself keeps its real name.
    for (size_t p = name.find(':'); p != std::string::npos; p = name.find(':', p + 2)) {
      name.replace(p, 1, "__");
    }
    entries.push_back({{"id", fmt::format("{}_{}_{}_{}", ns, name, type->group, r.kind)}, {"v", type->version}});
    objects.push_back({apiVersion, r.kind, ns, r.name});
  }
  // Sorting makes the state independent of the order in the script, so listing the same objects
  // differently causes no rewrite.
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  // The health flag is part of the state because a recovery with the same objects must still
  // rewrite the workloads as healthy.
  std::string state = fmt::format("{}|{}|{}", healthy, targetNs, entries.dump());
  if (state == item.appliedState) return entries;
  item.appliedState = state;
  json labels = {{"kustomize.toolkit.fluxcd.io/name", item.name}, {"kustomize.toolkit.fluxcd.io/namespace", item.ns}};
  std::vector<ObjectRef> written;
  for (const auto& obj : objects) {
    // Other kinds, such as ConfigMaps, appear in the inventory but are not created in the store.
    if (!isWorkloadKind(obj.kind)) continue;
    logIfFailed(writeWorkload(*store_, *types_, obj, labels, healthy, written), obj.name);
  }
  prune(item, written, item.spec.value("prune", false) == true);
  return entries;
}

// Compares what the item created before with what it has just written. Unless all is set, only
// Events are deleted; the other objects stay in the store but leave item.created, so a later prune
// no longer considers them.
void FluxSimulator::prune(Item& item, std::vector<ObjectRef> written, bool all) {
  for (const auto& old : item.created) {
    if (std::find(written.begin(), written.end(), old) != written.end()) continue;
    if (all || old.kind == "Event") logIfFailed(removeObject(*store_, *types_, old), old.name);
  }
  item.created = std::move(written);
}

}  // namespace quarnctl::testcluster::fluxsim
