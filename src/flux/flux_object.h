// One version of one watched Flux resource as the rest of the program sees
// it: the decoded resource plus the program's verdict on it (readiness and a
// one-line status text), its qualified and display names, and the dependencies
// the graph could not find.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flux/flux_adapters.h"
#include "util/duration.h"
#include "util/local_time.h"

namespace quarnctl::flux {

inline constexpr std::string_view kReconcileStartedAtPrefix = "quarnctl/reconcileStartedAt";
inline constexpr std::string_view kReconcileCompletedAtPrefix = "quarnctl/reconcileCompletedAt";
inline constexpr std::string_view kRequestedAtAnnotation = "reconcile.fluxcd.io/requestedAt";

// The status text and the readiness flag, always read and written together.
struct Verdict {
  bool ready = false;
  std::string status;
};

// Every forwarded resource operation (GetName, GetConditions, ...) comes from
// the FluxAdapter base, which is immutable; only the verdict and the missing
// dependencies change, and they are guarded so that readers on other threads
// always see a consistent pair.
class FluxObject : public FluxAdapter {
 public:
  FluxObject(FluxAdapter adapter, std::string defaultNamespace);
  FluxObject(const FluxObject&) = delete;
  FluxObject& operator=(const FluxObject&) = delete;

  bool Ready() const;
  std::string Status() const;
  Verdict GetVerdict() const;

  // "Kind/namespace/name", fixed at construction.
  const std::string& QualifiedName() const { return qualifiedName_; }
  // "Kind/name" when the object lives in the default namespace, else the
  // qualified name.
  std::string DisplayName() const;
  bool Stalled() const;

  bool HasMissingDependencies() const;
  std::vector<std::string> MissingDependencies() const;
  // Replaces the list; recomputes the status when the list changes (so the
  // status names exactly the identifiers still missing).
  void SetMissingDependencies(std::vector<std::string> missing);

  // The annotation's value, empty when absent.
  std::string GetAnnotationValue(std::string_view key) const;
  bool HasHandledReconcileAnnotation() const;
  // Time since the latest recorded reconcile start that has no completion
  // mark; zero when there is none.
  util::Duration CurrentReconcileDuration() const;
  util::Duration CurrentReconcileDuration(util::SystemTime now) const;
  // How long the latest recorded reconciliation took, as the report draws
  // it: from its start mark to its completion mark, or to `now` while it has
  // none; zero when no start is recorded.
  util::Duration LatestReconcileDuration(util::SystemTime now) const;

  // Recomputes status and readiness. `previous` is the version this one
  // replaces (or this object itself, or null).
  void computeStatus(const FluxObject* previous);

 private:
  mutable std::mutex mu_;  // guards verdict_ and missing_
  Verdict verdict_;
  std::vector<std::string> missing_;
  std::string defaultNamespace_;
  std::string qualifiedName_;
};

using FluxObjectPtr = std::shared_ptr<FluxObject>;

FluxObjectPtr NewFluxObject(FluxAdapter adapter, std::string defaultNamespace);

// The twelve status rules over one resource version: a pure function of the
// record, the missing dependencies and the previous version's verdict (null
// when there is none).
Verdict evaluateStatus(const FluxAdapter& object, const std::vector<std::string>& missing, const Verdict* previous);

// An annotation whose value is a timestamp. Sorting a list of them by date
// (earliest first) finds the latest reconcile start and the oldest marks to
// prune.
struct sortableAnnotation {
  std::string name;
  util::SystemTime date;
};
using sortableAnnotations = std::vector<sortableAnnotation>;

// The annotations whose key begins with `prefix` and whose value `parse`
// reads as a time; others are skipped silently. `Map` is any map of texts
// (StringMap, StringMapView).
template <class Map>
sortableAnnotations collectDatedAnnotations(const Map& annotations, std::string_view prefix,
                                            std::optional<util::SystemTime> (*parse)(std::string_view)) {
  sortableAnnotations out;
  for (const auto& [key, value] : annotations) {
    if (!std::string_view(key).starts_with(prefix)) continue;
    if (auto date = parse(value)) out.push_back({std::string(key), *date});
  }
  return out;
}
// Earliest first; entries with equal dates keep no particular order.
void sortByDate(sortableAnnotations& list);

}  // namespace quarnctl::flux
