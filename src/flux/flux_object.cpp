/*
 * Computes the verdict on one resource version and keeps it beside the immutable record.
 * evaluateStatus holds the rules and takes no lock of its own; computeStatus feeds it the missing
 * dependencies and the earlier verdict, then stores the result under the mutex that the readers
 * take. Construction leaves the verdict at not ready with an empty text, so it says nothing about
 * the resource until computeStatus has run, directly or through SetMissingDependencies. The
 * reconcile durations are worked out from the annotations on each call and play no part in the
 * verdict.
 */
#include "flux/flux_object.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "flux/flux_reading.h"
#include "flux/qualified_name.h"

namespace quarnctl::flux {

namespace {

bool handledReconcileRequest(const FluxAdapter& object) {
  // Without a request there is nothing to handle, so an empty value counts as handled. The two are
  // compared as text, not as times: even a later time in the status leaves the request unhandled.
  std::string_view requested = object.GetAnnotations().value(kRequestedAtAnnotation);
  return requested.empty() || requested == object.GetLastHandledReconcileAt();
}

std::string reasonAndMessage(const Condition& c) { return fmt::format("{} - {}", c.reason, c.message); }

}  // namespace

// The order of the checks is part of the rules, since the first that applies decides: missing
// dependencies hold back even a static object, and a stall is reported before any generation is
// compared.
Verdict evaluateStatus(const FluxAdapter& object, const std::vector<std::string>& missing, const Verdict* previous) {
  if (!missing.empty()) {
    return {false, fmt::format("Not Ready - Missing dependencies: {}", fmt::join(missing, ", "))};
  }
  if (object.IsStatic()) return {true, "Static object - Ready"};

  if (const Condition* stalled = stalledCondition(object)) {
    return {false, fmt::format("Stalled - {}: {}", stalled->reason, stalled->message)};
  }

  const Condition* ready = readyCondition(object);
  // Tells which text explains a lag. A Ready condition that is absent or True cannot explain it,
  // so the numbers are shown: generation 5 observed at 4 gives "Updated - ObservedGeneration is 4
  // whereas Generation is 5". With any other status the condition's own reason and message are
  // shown, and the pointer is then known not to be null.
  const bool readyAbsentOrTrue = ready == nullptr || ready->status == "True";
  const std::int64_t generation = object.GetGeneration();
  const std::int64_t observed = object.GetObservedGeneration();

  if (observed != generation) {
    if (readyAbsentOrTrue) {
      return {false, fmt::format("Updated - ObservedGeneration is {} whereas Generation is {}", observed, generation)};
    }
    return {false, reasonAndMessage(*ready)};
  }
  if (!handledReconcileRequest(object)) {
    if (readyAbsentOrTrue) {
      return {false,
              fmt::format("Updated - lastHandledReconcileAt is {} whereas reconcileRequestedAt is {}",
                          object.GetLastHandledReconcileAt(), object.GetAnnotations().value(kRequestedAtAnnotation))};
    }
    return {false, reasonAndMessage(*ready)};
  }
  // Past this line the condition exists and the later rules use it without a check.
  if (ready == nullptr) return {false, "Unknown - Failed to compute object status"};

  // An ExternalArtifact's producer may leave the condition's generation out.
  const std::int64_t readyObserved =
      ready->observedGeneration == 0 && object.GetFluxKind() == FluxKind::ExternalArtifact ? generation
                                                                                           : ready->observedGeneration;
  // Outside ExternalArtifact, a condition that leaves its generation out counts as 0 and
  // mismatches any other generation. The texts below print the condition's own number, not the
  // substituted one.
  if (readyObserved != generation) {
    if (object.Suspended()) {
      return {false, fmt::format("Suspended - Ready.ObservedGeneration is {} whereas Generation is {}",
                                 ready->observedGeneration, generation)};
    }
    return {false, fmt::format("Unexpected state: {}/{} - Ready.ObservedGeneration is {} whereas Generation is {}",
                               ready->reason, ready->message, ready->observedGeneration, generation)};
  }
  // A controller that starts another reconciliation (or had a newer revision
  // cancel the health check of the one it applied), or waits for a
  // dependency, does not make a ready object unready while its generation and
  // reconcile requests are up to date.
  if ((ready->reason == "Progressing" || ready->reason == "DependencyNotReady" ||
       ready->reason == "HealthCheckCanceled") &&
      previous != nullptr && previous->ready) {
    // The earlier text is kept along with the flag, so the passing reason does not show. The
    // generation and request checks above have already passed, so a changed spec cannot inherit
    // readiness this way.
    return *previous;
  }
  std::string text = reasonAndMessage(*ready);
  // phaseOf looks at suspension before anything else, so a suspended release gets no suffix even
  // when its strategy retries.
  if (phaseOf(object).phase == Phase::Retrying) text += " (retrying)";
  if (const Condition* drifted = driftedCondition(object)) {
    text += fmt::format(" (drifted: {})", drifted->message.empty() ? drifted->reason : drifted->message);
  }
  return {ready->status == "True", std::move(text)};
}

// The base is built before the members, so the getters below read the finished adapter and not the
// parameter, which has been moved from by then.
FluxObject::FluxObject(FluxAdapter adapter, std::string defaultNamespace)
    : FluxAdapter(std::move(adapter)),
      defaultNamespace_(std::move(defaultNamespace)),
      qualifiedName_(qualifiedName(GetKind(), GetNamespace(), GetName())) {}

FluxObjectPtr NewFluxObject(FluxAdapter adapter, std::string defaultNamespace) {
  return std::make_shared<FluxObject>(std::move(adapter), std::move(defaultNamespace));
}

bool FluxObject::Ready() const {
  std::lock_guard lock(mu_);
  return verdict_.ready;
}

std::string FluxObject::Status() const {
  std::lock_guard lock(mu_);
  return verdict_.status;
}

// Copies flag and text under one lock. Calling Ready and then Status takes the lock twice, and an
// update may fall between them.
Verdict FluxObject::GetVerdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

std::string FluxObject::DisplayName() const {
  if (GetNamespace() == defaultNamespace_) return GetKind() + "/" + GetName();
  return qualifiedName_;
}

bool FluxObject::Stalled() const { return stalledCondition(*this) != nullptr; }

bool FluxObject::HasMissingDependencies() const {
  std::lock_guard lock(mu_);
  return !missing_.empty();
}

std::vector<std::string> FluxObject::MissingDependencies() const {
  std::lock_guard lock(mu_);
  return missing_;
}

void FluxObject::SetMissingDependencies(std::vector<std::string> missing) {
  bool recompute;
  {
    // The comparison must come before the move below replaces the old list. It heeds order: the
    // same names in another order count as a change and are written anew into the status.
    std::lock_guard lock(mu_);
    // A shorter non-empty list must show too: the status names the missing
    // identifiers, and one that got linked meanwhile is no longer missing.
    recompute = missing_.empty() != missing.empty() || (!missing.empty() && missing_ != missing);
    missing_ = std::move(missing);
  }
  // Runs after the block has released the lock, because computeStatus takes the same mutex and
  // std::mutex cannot be locked twice by one thread.
  if (recompute) computeStatus(this);
}

void FluxObject::computeStatus(const FluxObject* previous) {
  // Snapshots are taken one lock at a time, so that `previous` may be this
  // very object without locking it twice.
  std::optional<Verdict> before;
  if (previous != nullptr) before = previous->GetVerdict();
  std::vector<std::string> missing = MissingDependencies();
  // The rules work on the snapshots, so readers wait only for the short copies and the final
  // store, not for the formatting.
  Verdict next = evaluateStatus(*this, missing, before ? &*before : nullptr);
  std::lock_guard lock(mu_);
  verdict_ = std::move(next);
}

std::string FluxObject::GetAnnotationValue(std::string_view key) const {
  return std::string(GetAnnotations().value(key));
}

bool FluxObject::HasHandledReconcileAnnotation() const { return handledReconcileRequest(*this); }

util::Duration FluxObject::CurrentReconcileDuration() const {
  return CurrentReconcileDuration(std::chrono::system_clock::now());
}

namespace {

// The latest start mark and, when the reconciliation it started completed,
// the time of its completion mark.
struct LatestReconcile {
  util::SystemTime start;
  std::optional<util::SystemTime> completed;
};

// Considers only start marks whose value can be read as a time; when none can, the result is the
// same as with no mark at all.
std::optional<LatestReconcile> latestReconcile(const StringMapView& annotations) {
  sortableAnnotations starts =
      collectDatedAnnotations(annotations, kReconcileStartedAtPrefix, &util::parseLocalTimestamp);
  if (starts.empty()) return std::nullopt;
  sortByDate(starts);
  const sortableAnnotation& latest = starts.back();
  // The two marks of one reconciliation share what follows the prefix: a start key ending in "-7"
  // after its prefix is completed by the completion prefix followed by "-7".
  std::string completedKey(kReconcileCompletedAtPrefix);
  completedKey.append(std::string_view(latest.name).substr(kReconcileStartedAtPrefix.size()));
  LatestReconcile out{latest.date, std::nullopt};
  if (auto it = annotations.find(completedKey); it != annotations.end()) {
    // A completion mark that cannot be read still ends the reconciliation.
    out.completed = util::parseLocalTimestamp(it->second).value_or(latest.date);
  }
  return out;
}

}  // namespace

util::Duration FluxObject::CurrentReconcileDuration(util::SystemTime now) const {
  auto latest = latestReconcile(GetAnnotations());
  // Only the latest start counts: once it is completed the result is zero, even if an older start
  // never got its completion mark.
  if (!latest || latest->completed) return util::Duration::zero();
  return std::chrono::duration_cast<util::Duration>(now - latest->start);
}

util::Duration FluxObject::LatestReconcileDuration(util::SystemTime now) const {
  auto latest = latestReconcile(GetAnnotations());
  if (!latest) return util::Duration::zero();
  // An unreadable completion mark was given the start's own time, so it yields zero here and not a
  // duration that grows with `now`.
  return std::chrono::duration_cast<util::Duration>(latest->completed.value_or(now) - latest->start);
}

void sortByDate(sortableAnnotations& list) {
  std::sort(list.begin(), list.end(),
            [](const sortableAnnotation& a, const sortableAnnotation& b) { return a.date < b.date; });
}

}  // namespace quarnctl::flux
