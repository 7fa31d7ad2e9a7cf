/*
 * Holds the table that leads the decoder: each row joins a JSON path, the kinds that have the
 * field, and a function returning a reference to the record member to fill. The decoder merges the
 * rows into a tree by shared path prefixes, and the type of the returned reference picks how the
 * value is read. A row's path must not be the beginning of another's, because a node with a field
 * is read as a leaf and the rows below it would never be reached. The path helper builds the names
 * under which decoding problems are reported.
 */
#include "flux/flux_fields.h"

namespace quarnctl::flux {

namespace {

using K = FluxKind;

// Rows with this set are read even before the object's kind is known. A narrower row met before
// "kind" is skipped at first and makes the decoder run another pass.
constexpr KindSet kAll = KindSet::all();
// For kinds outside a row's set the decoder skips the value unread, so the member keeps its zero
// value and a wrong type there is not reported.
constexpr KindSet kAppliers{K::Kustomization, K::HelmRelease};
// Kinds whose status holds an artifact of their own.
constexpr KindSet kArtifacts{K::GitRepository, K::HelmRepository, K::HelmChart,
                             K::OCIRepository, K::Bucket,         K::ExternalArtifact};

// The table. The record's members are named after the fields they hold.
const FluxField kFields[] = {
    {{"kind"}, kAll, +[](FluxRecord& r) -> std::string& { return r.kind; }},
    {{"apiVersion"}, kAll, +[](FluxRecord& r) -> std::string_view& { return r.apiVersion; }},
    {{"metadata", "name"}, kAll, +[](FluxRecord& r) -> std::string& { return r.name; }},
    {{"metadata", "namespace"}, kAll, +[](FluxRecord& r) -> std::string& { return r.ns; }},
    {{"metadata", "uid"}, kAll, +[](FluxRecord& r) -> std::string_view& { return r.uid; }},
    {{"metadata", "resourceVersion"}, kAll, +[](FluxRecord& r) -> std::string_view& { return r.resourceVersion; }},
    {{"metadata", "creationTimestamp"}, kAll, +[](FluxRecord& r) -> std::string_view& { return r.creationTimestamp; }},
    {{"metadata", "generation"}, kAll, +[](FluxRecord& r) -> std::int64_t& { return r.generation; }},
    {{"metadata", "annotations"}, kAll, +[](FluxRecord& r) -> StringMapView& { return r.annotations; }},

    {{"spec", "suspend"}, kAll, +[](FluxRecord& r) -> bool& { return r.suspend; }},
    {{"spec", "dependsOn"}, kAppliers, +[](FluxRecord& r) -> std::vector<NamespacedReference>& { return r.dependsOn; }},
    {{"spec", "sourceRef", "kind"},
     {K::Kustomization, K::HelmChart},
     +[](FluxRecord& r) -> std::string_view& { return r.sourceRef.kind; }},
    {{"spec", "sourceRef", "name"},
     {K::Kustomization, K::HelmChart},
     +[](FluxRecord& r) -> std::string_view& { return r.sourceRef.name; }},
    // A HelmChart's source is in its own namespace.
    {{"spec", "sourceRef", "namespace"},
     {K::Kustomization},
     +[](FluxRecord& r) -> std::string_view& { return r.sourceRef.ns; }},
    {{"spec", "chart", "spec", "sourceRef", "namespace"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.chartSourceNamespace; }},
    {{"spec", "chartRef", "kind"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.chartRef.kind; }},
    {{"spec", "chartRef", "name"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.chartRef.name; }},
    {{"spec", "chartRef", "namespace"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.chartRef.ns; }},
    {{"spec", "type"}, {K::HelmRepository}, +[](FluxRecord& r) -> std::string_view& { return r.type; }},
    {{"spec", "install", "strategy", "name"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.installStrategy; }},
    {{"spec", "upgrade", "strategy", "name"},
     {K::HelmRelease},
     +[](FluxRecord& r) -> std::string_view& { return r.upgradeStrategy; }},

    {{"status", "observedGeneration"}, kAll, +[](FluxRecord& r) -> std::int64_t& { return r.observedGeneration; }},
    {{"status", "lastHandledReconcileAt"},
     kAll,
     +[](FluxRecord& r) -> std::string& { return r.lastHandledReconcileAt; }},
    {{"status", "conditions"}, kAll, +[](FluxRecord& r) -> std::vector<Condition>& { return r.conditions; }},
    {{"status", "lastAttemptedRevision"},
     kAppliers,
     +[](FluxRecord& r) -> std::string_view& { return r.lastAttemptedRevision; }},
    {{"status", "lastAppliedRevision"},
     {K::Kustomization},
     +[](FluxRecord& r) -> std::string_view& { return r.lastAppliedRevision; }},
    {{"status", "lastAppliedOriginRevision"},
     {K::Kustomization},
     +[](FluxRecord& r) -> std::string_view& { return r.lastAppliedOriginRevision; }},
    {{"status", "helmChart"}, {K::HelmRelease}, +[](FluxRecord& r) -> std::string_view& { return r.helmChart; }},
    {{"status", "observedSourceArtifactRevision"},
     {K::HelmChart},
     +[](FluxRecord& r) -> std::string_view& { return r.observedSourceArtifactRevision; }},
    {{"status", "artifact", "revision"},
     kArtifacts,
     +[](FluxRecord& r) -> std::string_view& { return r.artifactRevision; }},
    {{"status", "artifact", "metadata", "org.opencontainers.image.revision"},
     {K::OCIRepository},
     +[](FluxRecord& r) -> std::string_view& { return r.artifactOriginRevision; }},
};

}  // namespace

// The decoder's tree keeps pointers to these rows for the whole run, so the span must view static
// storage, not a temporary.
std::span<const FluxField> fluxFields() { return kFields; }

// Extends the path in place by one member name: "spec" and then "suspend" give "spec.suspend". The
// decoder adds list indexes itself, so a member after one gives "status.conditions[0].type".
void appendPathStep(std::string& path, std::string_view name) {
  // A name that itself contains dots goes in brackets, as in
  // "status.artifact.metadata[org.opencontainers.image.revision]"; joined with dots it would look
  // like four nested members. The decoder accepts both '.' and '[' as the start of a deeper step
  // when it drops the problems of a repeated member, so a new separator here would have to be
  // added there too.
  if (name.find('.') != std::string_view::npos) {
    path += '[';
    path += name;
    path += ']';
    return;
  }
  // The first name gets no leading dot.
  if (!path.empty()) path += '.';
  path += name;
}

}  // namespace quarnctl::flux
