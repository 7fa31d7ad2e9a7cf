/*
 * Keeps the kinds in one constant table, read by enum value through direct indexing and by name
 * through a linear search; whether a kind is a source is decided by a switch instead. The table
 * has static storage, so the references, spans and views handed out stay valid for the program's
 * life.
 */
#include "flux/flux_kinds.h"

#include <array>

namespace quarnctl::flux {

namespace {

constexpr std::string_view kSource = "source.toolkit.fluxcd.io";

// Indexed by FluxKind.
constexpr std::array<FluxResourceType, 8> kResourceTypes{{
    {FluxKind::Kustomization, "Kustomization", "kustomize.toolkit.fluxcd.io", "kustomizations", "ks", false},
    {FluxKind::HelmRelease, "HelmRelease", "helm.toolkit.fluxcd.io", "helmreleases", "hr", false},
    {FluxKind::GitRepository, "GitRepository", kSource, "gitrepositories", "gitrepo", false},
    {FluxKind::HelmRepository, "HelmRepository", kSource, "helmrepositories", "helmrepo", false},
    {FluxKind::HelmChart, "HelmChart", kSource, "helmcharts", "hc", false},
    {FluxKind::OCIRepository, "OCIRepository", kSource, "ocirepositories", "ocirepo", false},
    {FluxKind::Bucket, "Bucket", kSource, "buckets", "", true},
    {FluxKind::ExternalArtifact, "ExternalArtifact", kSource, "externalartifacts", "", true},
}};

}  // namespace

std::string FluxResourceType::crdName() const { return std::string(plural).append(".").append(group); }

std::span<const FluxResourceType> fluxResourceTypes() { return kResourceTypes; }

// An unchecked index: row n must describe the enumerator of value n, so a new kind takes the same
// place in both. GitRepository has value 2 and reads the third row.
const FluxResourceType& fluxResourceType(FluxKind kind) { return kResourceTypes[static_cast<size_t>(kind)]; }

std::optional<FluxKind> parseFluxKind(std::string_view kind) {
  for (const auto& t : kResourceTypes) {
    if (t.kindName == kind) return t.kind;
  }
  return std::nullopt;
}

bool isSourceKind(FluxKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added.
  switch (kind) {
    case FluxKind::GitRepository:
    case FluxKind::HelmRepository:
    case FluxKind::HelmChart:
    case FluxKind::OCIRepository:
    case FluxKind::Bucket:
    case FluxKind::ExternalArtifact: return true;
    case FluxKind::Kustomization:
    case FluxKind::HelmRelease: return false;
  }
  return false;
}

}  // namespace quarnctl::flux
