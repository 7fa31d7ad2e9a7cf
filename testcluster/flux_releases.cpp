/*
 * Says which API versions of each Flux kind a release serves, and puts a release into a type
 * registry. A fixed table holds what stays the same for a kind, such as its group and plural; a
 * FluxRelease holds the versions per kind and the preferred version per group. fluxResourceType
 * joins the two into one registry entry, and serveFluxRelease swaps a whole release in.
 */
#include "testcluster/flux_releases.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quarnctl::testcluster {

namespace {

constexpr std::string_view kKustomize = "kustomize.toolkit.fluxcd.io";
constexpr std::string_view kHelm = "helm.toolkit.fluxcd.io";
constexpr std::string_view kSource = "source.toolkit.fluxcd.io";

// Rows must follow the numeric order of FluxKind, because fluxKindDeclaration uses the enum value
// as index. An empty last field means the kind has no short name.
constexpr std::array<FluxKindDeclaration, 8> kDeclarations = {{
    {FluxKind::Kustomization, "Kustomization", kKustomize, "kustomizations", "ks"},
    {FluxKind::HelmRelease, "HelmRelease", kHelm, "helmreleases", "hr"},
    {FluxKind::GitRepository, "GitRepository", kSource, "gitrepositories", "gitrepo"},
    {FluxKind::HelmRepository, "HelmRepository", kSource, "helmrepositories", "helmrepo"},
    {FluxKind::HelmChart, "HelmChart", kSource, "helmcharts", "hc"},
    {FluxKind::OCIRepository, "OCIRepository", kSource, "ocirepositories", "ocirepo"},
    {FluxKind::Bucket, "Bucket", kSource, "buckets", ""},
    {FluxKind::ExternalArtifact, "ExternalArtifact", kSource, "externalartifacts", ""},
}};

// In each version list the first entry becomes the storage version of the kind's definition, so
// the order matters here and in the releases below.
FluxRelease current() {
  return {"current",
          {{FluxKind::Kustomization, {"v1"}},
           {FluxKind::HelmRelease, {"v2"}},
           {FluxKind::GitRepository, {"v1"}},
           {FluxKind::HelmRepository, {"v1"}},
           {FluxKind::HelmChart, {"v1"}},
           {FluxKind::OCIRepository, {"v1"}},
           {FluxKind::Bucket, {"v1"}},
           {FluxKind::ExternalArtifact, {"v1"}}},
          {{std::string(kKustomize), "v1"}, {std::string(kHelm), "v2"}, {std::string(kSource), "v1"}}};
}

// Flux 2.3 to 2.5: HelmRelease, HelmRepository and HelmChart went GA in 2.3;
// OCIRepository and Bucket stayed beta until 2.6.
FluxRelease flux25() {
  // A kind without a row is not served: ExternalArtifact is missing here, so this release has
  // neither its type nor its definition.
  return {"2.5",
          {{FluxKind::Kustomization, {"v1", "v1beta2"}},
           {FluxKind::HelmRelease, {"v2", "v2beta2", "v2beta1"}},
           {FluxKind::GitRepository, {"v1", "v1beta2"}},
           {FluxKind::HelmRepository, {"v1", "v1beta2"}},
           {FluxKind::HelmChart, {"v1", "v1beta2"}},
           {FluxKind::OCIRepository, {"v1beta2"}},
           {FluxKind::Bucket, {"v1beta2"}}},
          {{std::string(kKustomize), "v1"}, {std::string(kHelm), "v2"}, {std::string(kSource), "v1"}}};
}

// HelmRelease has no v2 here, so its group prefers v2beta2. A preferred version counts for the
// group and not for each kind: source prefers v1 although Bucket has just v1beta2.
FluxRelease flux22() {
  return {"2.2",
          {{FluxKind::Kustomization, {"v1", "v1beta2"}},
           {FluxKind::HelmRelease, {"v2beta2", "v2beta1"}},
           {FluxKind::GitRepository, {"v1", "v1beta2"}},
           {FluxKind::HelmRepository, {"v1beta2"}},
           {FluxKind::HelmChart, {"v1beta2"}},
           {FluxKind::OCIRepository, {"v1beta2"}},
           {FluxKind::Bucket, {"v1beta2"}}},
          {{std::string(kKustomize), "v1"}, {std::string(kHelm), "v2beta2"}, {std::string(kSource), "v1"}}};
}

}  // namespace

std::span<const FluxKindDeclaration> fluxKindDeclarations() { return kDeclarations; }

// The index is not checked, so a new FluxKind needs its row in the table first.
const FluxKindDeclaration& fluxKindDeclaration(FluxKind kind) { return kDeclarations[static_cast<size_t>(kind)]; }

std::optional<FluxKind> fluxKindNamed(std::string_view name) {
  for (const auto& d : kDeclarations) {
    // Compares the exact kind: "Kustomization" matches, "kustomizations" and "ks" do not.
    if (d.name == name) return d.kind;
  }
  return std::nullopt;
}

bool isFluxGroup(std::string_view group) { return group == kKustomize || group == kHelm || group == kSource; }

util::Result<FluxRelease> fluxRelease(std::string_view name) {
  if (name == "current") return current();
  if (name == "2.5") return flux25();
  if (name == "2.2") return flux22();
  return util::fail(fmt::format("unknown Flux profile \"{}\": choose current, 2.5 or 2.2", name));
}

ResourceType fluxResourceType(FluxKind kind, std::string version) {
  const FluxKindDeclaration& d = fluxKindDeclaration(kind);
  ResourceType t;
  t.group = d.group;
  t.version = std::move(version);
  t.resource = d.plural;
  t.kind = d.name;
  t.namespaced = true;
  // Without this check Bucket and ExternalArtifact would list an empty short name.
  if (!d.shortName.empty()) t.shortNames = {std::string(d.shortName)};
  t.categories = {"all", "flux"};
  t.statusSubresource = true;
  return t;
}

std::vector<ResourceType> fluxTypes(const FluxRelease& release) {
  std::vector<ResourceType> out;
  for (const auto& k : release.kinds) {
    for (const auto& v : k.versions) out.push_back(fluxResourceType(k.kind, v));
  }
  return out;
}

std::vector<ResourceType> fluxTypes() { return fluxTypes(current()); }

void serveFluxRelease(TypeRegistry& registry, const FluxRelease& release) {
  // Clears every declared kind first, so versions the new release lacks do not linger: after
  // "2.5", switching to "current" must drop Kustomization v1beta2.
  for (const auto& d : kDeclarations) registry.remove(d.group, d.plural);
  for (auto& t : fluxTypes(release)) registry.add(std::move(t));
  for (const auto& p : release.preferred) registry.setPreferredVersion(p.group, p.version);
}

std::optional<ResourceType> servedFluxType(const TypeRegistry& registry, FluxKind kind) {
  const FluxKindDeclaration& d = fluxKindDeclaration(kind);
  for (const auto& g : registry.groups()) {
    if (g.name != d.group) continue;
    for (const auto& v : g.versions) {
      // A group can list versions this kind lacks. Under "2.2" the source group has v1 and
      // v1beta2, but Bucket is found at v1beta2 alone. A kind outside the release ends in nullopt.
      if (auto t = registry.find(d.group, v, d.plural)) return t;
    }
  }
  return std::nullopt;
}

}  // namespace quarnctl::testcluster
