/*
 * Derives what a Flux object means from its record: its conditions, source, dependencies,
 * revisions and phase. The functions keep no state and build on each other: the condition lookups
 * feed the phase and the generation check, and sourceOf and dependsOnOf together give
 * FluxAdapter::ListDependencies its list. Names are returned as strings of their own, while
 * Revisions and PhaseReading hold views, usable only as long as the record behind them lives.
 */
#include "flux/flux_reading.h"

#include <algorithm>
#include <array>

#include "flux/qualified_name.h"

namespace quarnctl::flux {

namespace {

std::string_view orOwn(const FluxAdapter& object, std::string_view ns) {
  return ns.empty() ? std::string_view(object.GetNamespace()) : ns;
}

// A reference of the object's own namespace when it names none; "Kind/name"
// should there be no namespace at all.
std::string referenceName(const FluxAdapter& object, const NamespacedReference& ref) {
  std::string_view ns = orOwn(object, ref.ns);
  if (ns.empty()) return std::string(ref.kind).append("/").append(ref.name);
  return qualifiedName(ref.kind, ns, ref.name);
}

bool isProgressReason(std::string_view reason) {
  // HealthCheckCanceled: a newer revision cancelled the health check of the
  // one being applied, which is now on its way.
  return reason.empty() || reason == "Progressing" || reason == "HealthCheckCanceled";
}

}  // namespace

const Condition* readyCondition(const FluxAdapter& object) { return findCondition(object.GetConditions(), "Ready"); }

const Condition* stalledCondition(const FluxAdapter& object) {
  const Condition* c = findCondition(object.GetConditions(), "Stalled");
  // Null stands both for no such condition and for one that is not True, so a caller holding a
  // pointer need not look at the status again. readyCondition makes no such promise.
  return c != nullptr && c->status == "True" ? c : nullptr;
}

const Condition* driftedCondition(const FluxAdapter& object) {
  const Condition* c = findCondition(object.GetConditions(), "Drifted");
  return c != nullptr && c->status == "True" ? c : nullptr;
}

bool readyForGeneration(const FluxAdapter& object) {
  const Condition* ready = readyCondition(object);
  if (ready == nullptr || ready->status != "True") return false;
  // A condition generation of 0 means that none was written, and the object's observed generation
  // stands in. At generation 3, a condition with 0 and an object observed at 3 pass; a condition
  // with 2 fails whatever the object observed.
  std::int64_t observed = ready->observedGeneration != 0 ? ready->observedGeneration : object.GetObservedGeneration();
  return observed == object.GetGeneration();
}

std::string sourceOf(const FluxAdapter& object) {
  const FluxRecord& r = object.ClientObject();
  switch (r.fluxKind) {
    case FluxKind::Kustomization: return referenceName(object, r.sourceRef);
    case FluxKind::HelmChart: return qualifiedName(r.sourceRef.kind, r.ns, r.sourceRef.name);
    case FluxKind::HelmRelease:
      // Either part of the reference is enough to choose it over the template, so the chart fields
      // below are read only when both are empty.
      if (!r.chartRef.kind.empty() || !r.chartRef.name.empty()) return referenceName(object, r.chartRef);
      // The chart helm-controller made of the template, as it names it; until
      // it does, the name it gives such charts: the release's own.
      if (auto slash = r.helmChart.find('/'); slash != std::string_view::npos) {
        // Split at the first slash: "flux-system/apps-podinfo" becomes
        // HelmChart/flux-system/apps-podinfo.
        return qualifiedName("HelmChart", r.helmChart.substr(0, slash), r.helmChart.substr(slash + 1));
      }
      // Release podinfo in apps, with a template source in flux-system, gives
      // HelmChart/flux-system/apps-podinfo; with no source namespace it gives
      // HelmChart/apps/apps-podinfo.
      return qualifiedName("HelmChart", orOwn(object, r.chartSourceNamespace), r.ns + "-" + r.name);
    case FluxKind::GitRepository:
    case FluxKind::HelmRepository:
    case FluxKind::OCIRepository:
    case FluxKind::Bucket:
    case FluxKind::ExternalArtifact: return {};
  }
  return {};
}

DeclaredDependencies dependsOnOf(const FluxAdapter& object) {
  DeclaredDependencies out;
  const auto& entries = object.GetDependsOn();
  out.watched.reserve(entries.size());
  for (const auto& d : entries) {
    // The default is applied before the kind is looked up, so an entry without a kind is sorted by
    // the object's own. An entry of kind Deployment goes to the unwatched list.
    std::string_view kind = d.kind.empty() ? std::string_view(object.GetKind()) : d.kind;
    std::string name = qualifiedName(kind, orOwn(object, d.ns), d.name);
    (parseFluxKind(kind) ? out.watched : out.unwatched).push_back(std::move(name));
  }
  return out;
}

Revisions revisionsOf(const FluxAdapter& object) {
  switch (object.GetFluxKind()) {
    case FluxKind::Kustomization: return {{}, object.GetLastAttemptedRevision(), object.GetLastAppliedRevision()};
    case FluxKind::HelmRelease:
      // While a release is not ready for its generation the applied revision is empty, so a failed
      // upgrade reports none and not the one that ran before.
      return {{},
              object.GetLastAttemptedRevision(),
              readyForGeneration(object) ? object.GetLastAttemptedRevision() : std::string_view()};
    case FluxKind::GitRepository:
    case FluxKind::HelmRepository:
    case FluxKind::HelmChart:
    case FluxKind::OCIRepository:
    case FluxKind::Bucket:
    case FluxKind::ExternalArtifact: return {object.GetArtifactRevision(), {}, {}};
  }
  return {};
}

bool retriesOnFailure(const FluxAdapter& object) {
  if (object.GetFluxKind() != FluxKind::HelmRelease) return false;
  const FluxRecord& r = object.ClientObject();
  // One of the two strategies is enough, whichever action the release is going through.
  return r.installStrategy == "RetryOnFailure" || r.upgradeStrategy == "RetryOnFailure";
}

// Suspension is looked at first and hides a stall or a failure, with reason and message left
// empty. endsAttempt is therefore false for every suspended object.
PhaseReading phaseOf(const FluxAdapter& object) {
  if (object.Suspended()) return {Phase::Suspended, {}, {}};
  if (const Condition* stalled = stalledCondition(object)) {
    return {Phase::Failed, stalled->reason, stalled->message};
  }
  const Condition* ready = readyCondition(object);
  if (ready == nullptr) return {Phase::Progressing, {}, {}};
  if (ready->status == "True") return {Phase::Ready, ready->reason, ready->message};
  Phase phase;
  // A status other than True or False is progress whatever its reason, so Unknown with
  // DependencyNotReady does not read as waiting. The branches below see only False.
  if (ready->status != "False" || isProgressReason(ready->reason)) {
    phase = Phase::Progressing;
  } else if (ready->reason == "DependencyNotReady") {
    phase = Phase::WaitingForDependency;
  } else if (retriesOnFailure(object)) {
    // Comes before the general failure: a retrying release with InstallFailed is not Failed, and
    // so does not end its attempt.
    phase = Phase::Retrying;
  } else {
    phase = Phase::Failed;
  }
  return {phase, ready->reason, ready->message};
}

bool answersReconcileRequests(const FluxAdapter& object) { return object.GetFluxKind() != FluxKind::ExternalArtifact; }

bool isFailureReason(std::string_view reason) {
  // Matched exactly, case included. RollbackSucceeded belongs here because a rollback that worked
  // still means the attempted revision was given up.
  static constexpr std::array<std::string_view, 10> kFailures = {
      "BuildFailed",   "HealthCheckFailed", "ReconciliationFailed", "PruneFailed",       "ArtifactFailed",
      "InstallFailed", "UpgradeFailed",     "TestFailed",           "RollbackSucceeded", "RetriesExceeded"};
  return std::ranges::find(kFailures, reason) != kFailures.end();
}

bool endsAttempt(const PhaseReading& reading) {
  // Both halves are needed: a failure with a reason outside the list leaves the attempt open, and
  // a listed reason does not count while the phase is Retrying.
  return reading.phase == Phase::Failed && isFailureReason(reading.reason);
}

}  // namespace quarnctl::flux

namespace quarnctl::flux {

std::vector<std::string> FluxAdapter::ListDependencies() const {
  // Unwatched dependencies are left out. The source comes last, and only for the kinds named
  // below, since sourceOf returns an empty name for the others.
  std::vector<std::string> deps = dependsOnOf(*this).watched;
  switch (GetFluxKind()) {
    case FluxKind::Kustomization:
    case FluxKind::HelmRelease:
    case FluxKind::HelmChart: deps.push_back(sourceOf(*this)); break;
    default: break;
  }
  return deps;
}

}  // namespace quarnctl::flux
