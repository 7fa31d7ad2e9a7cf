// One decoded Flux resource of one of the watched Flux kinds behind one
// uniform interface. A stored resource keeps only the fields the program reads,
// in a small immutable record, plus its JSON text (without
// metadata.managedFields) for the few places that need the whole object; no
// JSON DOM is kept alive per object, and the text is the very buffer the
// watch cache holds, not a copy of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flux/condition.h"
#include "flux/flux_kinds.h"
#include "util/error.h"

namespace quarnctl::flux {

using StringMap = std::map<std::string, std::string, std::less<>>;

// A read-only string map kept as a key-sorted list of views into a record.
// Offers the lookups of a std::map (find/end, contains) without a node and
// two strings per entry.
class StringMapView {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;
  using const_iterator = std::vector<value_type>::const_iterator;

  StringMapView() = default;
  explicit StringMapView(std::vector<value_type> sorted) : entries_(std::move(sorted)) {}

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value, empty when the key is absent.
  std::string_view value(std::string_view key) const;
  StringMap toMap() const;

 private:
  std::vector<value_type> entries_;
};

// spec.dependsOn[] entries and spec.sourceRef-like references.
struct NamespacedReference {
  std::string_view kind;  // empty for dependsOn entries of the object's own kind
  std::string_view name;
  std::string_view ns;
};

// The typed record of one resource version. Fields that a kind does not have,
// or that were absent, hold their zero value. Texts that are not handed out
// as std::string view one shared buffer of the record (`texts`), which keeps
// a stored object small: a record is made once and never copied.
struct FluxRecord {
  FluxRecord() = default;
  FluxRecord(const FluxRecord&) = delete;
  FluxRecord& operator=(const FluxRecord&) = delete;

  FluxKind fluxKind = FluxKind::Kustomization;
  bool suspend = false;                 // spec.suspend
  std::int64_t generation = 0;          // metadata.generation
  std::int64_t observedGeneration = 0;  // status.observedGeneration

  std::string kind;  // exactly as in the "kind" field
  std::string name;
  std::string ns;
  std::string lastHandledReconcileAt;

  StringMapView annotations;
  std::string_view apiVersion;
  std::string_view uid;
  std::string_view resourceVersion;
  std::string_view creationTimestamp;
  std::vector<NamespacedReference> dependsOn;  // Kustomization, HelmRelease
  NamespacedReference sourceRef;               // Kustomization, HelmChart
  std::string_view chartSourceNamespace;       // HelmRelease: spec.chart.spec.sourceRef.namespace
  std::string_view type;                       // HelmRepository: spec.type
  std::vector<Condition> conditions;           // status.conditions, in order

  // Revisions, as the controllers write them (`main@sha1:<hex>`, `sha256:<hex>`,
  // a chart version). Empty when absent.
  std::string_view artifactRevision;                // sources, HelmChart: status.artifact.revision
  std::string_view artifactOriginRevision;          // OCIRepository: the artifact's "org.opencontainers.image.revision"
  std::string_view lastAttemptedRevision;           // Kustomization, HelmRelease: status.lastAttemptedRevision
  std::string_view lastAppliedRevision;             // Kustomization: status.lastAppliedRevision
  std::string_view lastAppliedOriginRevision;       // Kustomization: status.lastAppliedOriginRevision
  std::string_view observedSourceArtifactRevision;  // HelmChart: the source revision the chart was built from
  NamespacedReference chartRef;      // HelmRelease: spec.chartRef (OCIRepository, HelmChart or ExternalArtifact)
  std::string_view helmChart;        // HelmRelease: status.helmChart, "<namespace>/<name>"
  std::string_view installStrategy;  // HelmRelease: spec.install.strategy.name ("RetryOnFailure", ...)
  std::string_view upgradeStrategy;  // HelmRelease: spec.upgrade.strategy.name

  // The whole object as compact JSON, metadata.managedFields left out;
  // immutable and shared with the watch cache that received it. Never null.
  std::shared_ptr<const std::string> json;
  // Backs the string views above.
  std::string texts;
};

// Thin immutable handle over one shared record; copying it copies a pointer.
// Every operation reads the record only.
class FluxAdapter {
 public:
  FluxAdapter();  // an empty Kustomization record
  explicit FluxAdapter(std::shared_ptr<const FluxRecord> record);

  // The typed record itself (not a copy).
  const FluxRecord& ClientObject() const { return *record_; }
  const std::shared_ptr<const FluxRecord>& Record() const { return record_; }
  // The object's JSON text without metadata.managedFields.
  const std::string& JSON() const { return *record_->json; }
  // A deep copy of the whole object, for patch bases and reports; an empty
  // JSON object should the stored text ever fail to parse.
  nlohmann::json DeepCopyObject() const;

  FluxKind GetFluxKind() const { return record_->fluxKind; }
  const std::string& GetKind() const { return record_->kind; }
  std::string_view GetAPIVersion() const { return record_->apiVersion; }
  const std::string& GetName() const { return record_->name; }
  const std::string& GetNamespace() const { return record_->ns; }
  std::string_view GetUID() const { return record_->uid; }
  std::string_view GetResourceVersion() const { return record_->resourceVersion; }
  std::string_view GetCreationTimestamp() const { return record_->creationTimestamp; }
  std::int64_t GetGeneration() const { return record_->generation; }
  const StringMapView& GetAnnotations() const { return record_->annotations; }
  // Read from the JSON text when asked: the program itself never needs them.
  StringMap GetLabels() const;
  const std::vector<Condition>& GetConditions() const { return record_->conditions; }
  const std::string& GetLastHandledReconcileAt() const { return record_->lastHandledReconcileAt; }
  bool Suspended() const { return record_->suspend; }
  std::string_view GetArtifactRevision() const { return record_->artifactRevision; }
  std::string_view GetArtifactOriginRevision() const { return record_->artifactOriginRevision; }
  std::string_view GetLastAttemptedRevision() const { return record_->lastAttemptedRevision; }
  std::string_view GetLastAppliedRevision() const { return record_->lastAppliedRevision; }
  std::string_view GetLastAppliedOriginRevision() const { return record_->lastAppliedOriginRevision; }
  std::string_view GetObservedSourceArtifactRevision() const { return record_->observedSourceArtifactRevision; }
  const NamespacedReference& GetChartRef() const { return record_->chartRef; }
  const std::vector<NamespacedReference>& GetDependsOn() const { return record_->dependsOn; }
  const NamespacedReference& GetSourceRef() const { return record_->sourceRef; }
  std::string_view GetHelmChart() const { return record_->helmChart; }

  // A HelmRepository of type "oci" has no status of its own to wait for: it
  // is static and its generation stands in for the observed one.
  bool IsStatic() const;
  std::int64_t GetObservedGeneration() const;
  // Identifiers "Kind/namespace/name" of the objects this one waits for, in
  // declaration order (duplicates kept): its dependsOn entries of watched
  // kinds, then its source or chart (flux/flux_reading.h).
  std::vector<std::string> ListDependencies() const;

 private:
  std::shared_ptr<const FluxRecord> record_;
};

}  // namespace quarnctl::flux
