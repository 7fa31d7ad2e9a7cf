// The six Flux kinds the program follows, and where the API server serves
// each: the one table that the informer, the inventory, the command line and
// the test cluster read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnctl::flux {

enum class FluxKind : std::uint8_t {
  Kustomization,
  HelmRelease,
  GitRepository,
  HelmRepository,
  HelmChart,
  OCIRepository,
};

// "Kustomization", "kustomize.toolkit.fluxcd.io", "v1", "kustomizations", "ks".
struct FluxResourceType {
  FluxKind kind;
  std::string_view kindName;
  std::string_view group;
  std::string_view version;
  std::string_view plural;
  std::string_view shortName;

  std::string apiVersion() const;  // "group/version"
  std::string crdName() const;     // "plural.group", the name of the CustomResourceDefinition
};

// Every kind once, in the order the informer checks and watches them.
std::span<const FluxResourceType> fluxResourceTypes();
const FluxResourceType& fluxResourceType(FluxKind kind);

// The kind named exactly (case-sensitive) by a resource's "kind" field;
// nullopt for every kind the program does not watch.
std::optional<FluxKind> parseFluxKind(std::string_view kind);

}  // namespace quarnctl::flux
