// The Flux kinds the program follows: name, group, plural and short name,
// the one table that the informer, the inventory, the command line and the
// diagnostics read. The version each is read at is not here: it is whatever
// the cluster serves (flux/served_types.h).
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
  Bucket,
  ExternalArtifact,
};

// "Kustomization", "kustomize.toolkit.fluxcd.io", "kustomizations", "ks".
struct FluxResourceType {
  FluxKind kind;
  std::string_view kindName;
  std::string_view group;
  std::string_view plural;
  std::string_view shortName;  // empty when the kind declares none
  // Kinds that Flux releases before 2.6/2.7 do not all serve, or that a
  // cluster may leave out: watched when served, never required.
  bool optional;

  std::string crdName() const;  // "plural.group", the name of the CustomResourceDefinition
};

// Every kind once, in the order the informer checks and watches them.
std::span<const FluxResourceType> fluxResourceTypes();
const FluxResourceType& fluxResourceType(FluxKind kind);

// The kind named exactly (case-sensitive) by a resource's "kind" field;
// nullopt for every kind the program does not watch.
std::optional<FluxKind> parseFluxKind(std::string_view kind);

// Kinds that hold an artifact other objects are built from.
bool isSourceKind(FluxKind kind);

}  // namespace quarnctl::flux
