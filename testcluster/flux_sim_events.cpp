// The Flux simulator: Reading the watched objects: what changed and what it starts.
#include <fmt/format.h>

#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/flux_simulator.h"
#include "testcluster/status.h"
#include "util/logger.h"

namespace quarnctl::testcluster::fluxsim {

// Compares the inputs an item had before the event with those after it, and starts work only if
// they differ. The key has the form "Kind/namespace/name", the same that relink() builds for
// sources and dependencies, so the two must stay alike.
void FluxSimulator::handle(const ResourceType& type, const EventPtr& event) {
  if (type.kind == "ConfigMap") {
    if (event->type != EventType::Deleted) loadTimeline(*event->object);
    return;
  }
  auto kind = fluxKindNamed(type.kind);
  if (!kind) return;
  std::string key = fmt::format("{}/{}/{}", type.kind, event->object->ns, event->object->name);
  if (event->type == EventType::Deleted) {
    removeItem(key);
    return;
  }
  json obj;
  try {
    obj = json::parse(event->object->body);
  } catch (const std::exception& e) {
    util::logf("Flux simulator: cannot read {}: {}", key, e.what());
    return;
  }
  auto [it, isNew] = items_.try_emplace(key);
  Item& item = it->second;
  if (isNew) {
    item.kind = *kind;
    item.ns = event->object->ns;
    item.name = event->object->name;
    item.key = key;
  }
  // These copies must be taken before readInputs() overwrites the fields.
  const int64_t oldGeneration = item.generation;
  const std::string oldRequest = item.requestedAt;
  const std::string oldFingerprint = item.script.fingerprint;
  const bool wasSuspended = item.suspended;
  readInputs(item, obj);

  if (isNew) {
    bool upToDate = adopt(item, obj);
    // An object first seen suspended gets no timer; the event that resumes it starts the work,
    // through wasSuspended below.
    if (item.suspended || item.isStatic) return;
    if (upToDate) {
      schedule(item, TimerKind::Reconcile, intervalOf(item));
    } else {
      begin(item, false);
    }
    return;
  }
  if (item.suspended) {
    if (!wasSuspended) cancel(item);
    return;
  }
  bool generationChanged = item.generation != oldGeneration;
  // Removing the annotation is not a request.
  bool requested = item.requestedAt != oldRequest && !item.requestedAt.empty();
  bool scriptChanged = item.script.fingerprint != oldFingerprint;
  if (scriptChanged) item.failures = 0;
  // Our own status writes come back here too and change none of these.
  if (!generationChanged && !requested && !scriptChanged && !wasSuspended) return;
  if (item.inFlight) return;  // complete() compares with what it started from
  // The flag is true only when a new requestedAt is the sole cause; a new generation, a script
  // change or a resume makes it false.
  trigger(item, !generationChanged && !scriptChanged && !wasSuspended);
}

void FluxSimulator::readInputs(Item& item, const json& obj) {
  const json& meta = child(obj, "metadata");
  item.generation = meta.value("generation", int64_t{0});
  const json& annotations = child(meta, "annotations");
  item.requestedAt = str(annotations, std::string(kRequestedAt).c_str());
  item.forceAt = str(annotations, std::string(kForceAt).c_str());
  item.script = readSimScript(obj);
  const json& spec = child(obj, "spec");
  item.suspended = spec.is_object() && spec.value("suspend", false) == true;
  // Links are rebuilt only when the spec differs, so status writes leave them alone.
  if (spec != item.spec) {
    item.spec = spec;
    item.isStatic = item.kind == FluxKind::HelmRepository && str(spec, "type") == "oci";
    relink(item);
  }
}

// Rebuilds what the item waits for and the reverse index referrers_, which maps a source to the
// items using it. The old entry has to go first, while item.source still names it, or the former
// source would keep a stale referrer.
void FluxSimulator::relink(Item& item) {
  if (!item.source.empty()) referrers_[item.source].erase(item.key);
  item.dependsOn.clear();
  item.source.clear();
  const json& spec = item.spec;
  if (item.kind == FluxKind::Kustomization || item.kind == FluxKind::HelmRelease) {
    const json& deps = child(spec, "dependsOn");
    if (deps.is_array()) {
      for (const auto& d : deps) {
        std::string ns = str(d, "namespace");
        // A dependency is of the item's own kind, and its namespace defaults to the item's: a
        // HelmRelease in apps that depends on "db" yields "HelmRelease/apps/db".
        item.dependsOn.push_back(
            fmt::format("{}/{}/{}", fluxKindDeclaration(item.kind).name, ns.empty() ? item.ns : ns, str(d, "name")));
      }
    }
  }
  if (item.kind == FluxKind::Kustomization || item.kind == FluxKind::HelmChart) {
    const json& ref = child(spec, "sourceRef");
    // Only a Kustomization may name a source in another namespace; a HelmChart's source is looked
    // up in its own.
    std::string ns = item.kind == FluxKind::Kustomization ? str(ref, "namespace") : "";
    item.source = fmt::format("{}/{}/{}", str(ref, "kind"), ns.empty() ? item.ns : ns, str(ref, "name"));
  } else if (item.kind == FluxKind::HelmRelease) {
    item.source = chartSource(item);
  }
  if (!item.source.empty()) referrers_[item.source].insert(item.key);
}

// Restores an item's state from the status already in the cluster, so that an object that is Ready
// is not reconciled again at once. Needs readInputs() to have run, because the result also depends
// on requestedAt: a request the status does not show as handled makes it false.
bool FluxSimulator::adopt(Item& item, const json& obj) {
  const json& st = child(obj, "status");
  item.readyStatus = readyStatusOf(st);
  item.observedGeneration = st.value("observedGeneration", int64_t{0});
  item.handledRequestedAt = str(st, "lastHandledReconcileAt");
  if (isSource(item.kind) || item.kind == FluxKind::HelmChart) {
    item.revision = str(child(st, "artifact"), "revision");
  } else if (item.kind == FluxKind::Kustomization) {
    item.revision = str(st, "lastAppliedRevision");
  } else {
    item.revision = str(st, "lastAttemptedRevision");
    const json& history = child(st, "history");
    if (history.is_array()) {
      item.history = history;
      for (const auto& h : history) {
        // Keeps the highest version whatever the order of the history: entries 2 and 3 give 3.
        item.releaseVersion = std::max(item.releaseVersion, h.value("version", 0));
        // A superseded entry also proves an earlier successful install, so a failed version 3
        // after a superseded version 2 still counts as deployed.
        if (str(h, "status") == "deployed" || str(h, "status") == "superseded") item.deployed = true;
      }
    }
    if (item.readyStatus == "True") item.releasedGeneration = item.observedGeneration;
  }
  const json& conditions = child(st, "conditions");
  if (conditions.is_array()) {
    for (const auto& c : conditions) {
      if (str(c, "type") != "Ready") continue;
      // Waiting is not failing: only a failed attempt changes how a
      // release is retried.
      item.failedLast = item.readyStatus == "False" && str(c, "reason") != "DependencyNotReady";
      if (item.readyStatus == "True") {
        item.lastReadyReason = str(c, "reason");
        item.lastReadyMessage = str(c, "message");
      }
      break;
    }
  }
  return isReady(item) && (item.requestedAt.empty() || item.requestedAt == item.handledRequestedAt);
}

// Undoes what the item created, then forgets it. Items that use this one as their source keep
// their entries in referrers_, so they are linked again if it is recreated. A timer still pending
// finds no item and is dropped.
void FluxSimulator::removeItem(const std::string& key) {
  auto it = items_.find(key);
  if (it == items_.end()) return;
  Item& item = it->second;
  if (!item.source.empty()) referrers_[item.source].erase(key);
  // A Kustomization without spec.prune leaves its objects in place, while a HelmRelease always
  // takes them along.
  bool prune = item.kind == FluxKind::HelmRelease ||
               (item.kind == FluxKind::Kustomization && item.spec.value("prune", false) == true);
  if (prune) {
    for (const auto& ref : item.created) logIfFailed(removeObject(*store_, *types_, ref), ref.name);
  }
  if (item.kind == FluxKind::HelmRelease) {
    // Helm uninstalls the release, and helm-controller deletes the chart it
    // made (a chartRef names a chart that is not its own).
    uninstall(item);
    const ResourceType* chartType = fluxType(FluxKind::HelmChart);
    if (!chartRef(item) && chartType) {
      ObjectRef chart{chartType->apiVersion(), "HelmChart", chartNamespace(item), chartName(item)};
      logIfFailed(removeObject(*store_, *types_, chart), chart.name);
    }
  }
  // Must come last, since item refers into the map and the steps above still use it.
  items_.erase(it);
}

void FluxSimulator::loadTimeline(const StoredObject& cm) {
  json obj = json::parse(cm.body, nullptr, false);
  std::string uid = str(child(obj, "metadata"), "uid");
  // The uid is recorded before the steps are parsed, so a bad timeline is logged once and later
  // edits have no effect. A ConfigMap deleted and created again has a new uid and is read afresh.
  if (!timelinesSeen_.insert(uid).second) return;  // read once, when first seen
  auto steps = parseTimeline(str(child(obj, "data"), "steps"));
  if (!steps) {
    util::logf("Flux simulator: ConfigMap {}/{}: {}", cm.ns, cm.name, steps.error().message());
    return;
  }
  // All steps count from this one instant, so their offsets keep their spacing.
  auto start = Clock::now();
  for (auto& step : *steps) {
    steps_.push_back(std::move(step));
    // For timeline steps the token is an index into steps_, not an item's token: the third step
    // loaded overall gets 2. Steps must therefore never be removed or reordered while timers are
    // pending.
    timers_.push({start + clock_.scaled(steps_.back().at), ++seq_, TimerKind::TimelineStep, "", steps_.size() - 1});
  }
}

}  // namespace quarnctl::testcluster::fluxsim
