// The Flux kinds as the emulated cluster serves them: each kind's name,
// group, plural and short name, and per Flux release which versions its CRDs
// serve. Written from what Flux releases install, not from the program's own
// table, so that the program is tested against what clusters really serve.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flux/flux_kinds.h"
#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster {

// FluxKind values serve only as identifiers here.
using flux::FluxKind;

struct FluxKindDeclaration {
  FluxKind kind;
  std::string_view name;       // "Kustomization"
  std::string_view group;      // "kustomize.toolkit.fluxcd.io"
  std::string_view plural;     // "kustomizations"
  std::string_view shortName;  // "ks"; empty when the CRD declares none
};

// Every Flux kind the emulator knows, in FluxKind order.
std::span<const FluxKindDeclaration> fluxKindDeclarations();
const FluxKindDeclaration& fluxKindDeclaration(FluxKind kind);
// The kind named exactly (case-sensitive) by an object's "kind".
std::optional<FluxKind> fluxKindNamed(std::string_view name);
// The three toolkit API groups.
bool isFluxGroup(std::string_view group);

// What one Flux release's CRDs serve.
struct FluxRelease {
  struct Kind {
    FluxKind kind;
    std::vector<std::string> versions;  // the storage version first, then older ones
  };
  struct Preferred {
    std::string group;
    std::string version;
  };
  std::string name;
  std::vector<Kind> kinds;  // kinds the release lacks are absent
  std::vector<Preferred> preferred;
};

// "current" (Flux 2.8 and later, GA versions only), "2.5" (2.3 to 2.5) or
// "2.2" (2.0 to 2.2); an error names the choices for anything else.
inline constexpr std::string_view kDefaultFluxRelease = "current";
util::Result<FluxRelease> fluxRelease(std::string_view name);

// How the cluster serves one version of a Flux kind.
ResourceType fluxResourceType(FluxKind kind, std::string version);
// Every type `release` serves: kinds in FluxKind order, versions storage first.
std::vector<ResourceType> fluxTypes(const FluxRelease& release);
// Those of the default release: one version of every kind.
std::vector<ResourceType> fluxTypes();
// Replaces whatever Flux types `registry` serves by those of `release`.
void serveFluxRelease(TypeRegistry& registry, const FluxRelease& release);

// The version of `kind` the registry serves first in its group's order of
// preference (the one Flux's own clients would use); nothing when the kind is
// not served.
std::optional<ResourceType> servedFluxType(const TypeRegistry& registry, FluxKind kind);

}  // namespace quarnctl::testcluster
