#include "flux/flux_kinds.h"

#include <array>

namespace quarnctl::flux {

namespace {

// Indexed by FluxKind.
constexpr std::array<FluxResourceType, 6> kResourceTypes{{
    {FluxKind::Kustomization, "Kustomization", "kustomize.toolkit.fluxcd.io", "v1", "kustomizations", "ks"},
    {FluxKind::HelmRelease, "HelmRelease", "helm.toolkit.fluxcd.io", "v2beta2", "helmreleases", "hr"},
    {FluxKind::GitRepository, "GitRepository", "source.toolkit.fluxcd.io", "v1", "gitrepositories", "gitrepo"},
    {FluxKind::HelmRepository, "HelmRepository", "source.toolkit.fluxcd.io", "v1beta2", "helmrepositories", "helmrepo"},
    {FluxKind::HelmChart, "HelmChart", "source.toolkit.fluxcd.io", "v1beta2", "helmcharts", "hc"},
    {FluxKind::OCIRepository, "OCIRepository", "source.toolkit.fluxcd.io", "v1beta2", "ocirepositories", "ocirepo"},
}};

}  // namespace

std::string FluxResourceType::apiVersion() const { return std::string(group).append("/").append(version); }

std::string FluxResourceType::crdName() const { return std::string(plural).append(".").append(group); }

std::span<const FluxResourceType> fluxResourceTypes() { return kResourceTypes; }

const FluxResourceType& fluxResourceType(FluxKind kind) { return kResourceTypes[static_cast<size_t>(kind)]; }

std::optional<FluxKind> parseFluxKind(std::string_view kind) {
  for (const auto& t : kResourceTypes) {
    if (t.kindName == kind) return t.kind;
  }
  return std::nullopt;
}

}  // namespace quarnctl::flux
