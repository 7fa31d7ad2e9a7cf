// Which version of each Flux kind a cluster serves, read from its discovery.
// Flux releases differ: 2.2 serves HelmRelease only at v2beta2 and the Helm
// and OCI sources at v1beta2, 2.3-2.5 OCIRepository and Bucket at v1beta2
// beside GA versions of the rest, 2.8 and later GA versions only. Every
// request for a Flux object goes to the version chosen here, so none is ever
// sent to a version the cluster does not serve.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flux/flux_kinds.h"
#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {
class Client;
}

namespace quarnctl::flux {

// What discovery says of one API group: its preferred version, and the
// kinds each served version holds.
struct ServedGroup {
  std::string name;
  std::string preferredVersion;
  std::vector<std::pair<std::string, std::vector<std::string>>> kindsByVersion;
};

class FluxTypes {
 public:
  // Per kind: the group's preferred version when it serves the kind, else
  // the highest-priority version that does (GA before beta before alpha,
  // then the higher number); nothing when no version serves it.
  static FluxTypes choose(const std::vector<ServedGroup>& groups);
  // Every kind at one version per group, as a single-version cluster
  // serves them (tests, benchmarks).
  static FluxTypes uniform(std::string_view kustomizeVersion, std::string_view helmVersion,
                           std::string_view sourceVersion);

  bool served(FluxKind kind) const { return !versions_[index(kind)].empty(); }
  // Empty when the kind is not served.
  std::string_view version(FluxKind kind) const { return versions_[index(kind)]; }
  // "group/version".
  std::string apiVersion(FluxKind kind) const;
  // Where the kind's objects are read, listed, watched and patched.
  kube::GroupVersionResource resource(FluxKind kind) const;
  // The served kinds, in the table's order.
  std::vector<FluxKind> servedKinds() const;

 private:
  static size_t index(FluxKind kind) { return static_cast<size_t>(kind); }
  std::array<std::string, 8> versions_;
};

// > 0 when version `a` is preferred to `b`, as Kubernetes orders versions:
// "v2" > "v1" > "v2beta2" > "v2beta1" > "v1beta2" > "v1alpha1", and any
// version not of that form after all of them, in alphabetical order.
int compareVersionPriority(std::string_view a, std::string_view b);

// Reads the Flux groups of the cluster's discovery and chooses each kind's
// version. A client's discovery keeps what it read, and the choice is kept
// for the server, so one run reads discovery once whatever asks.
util::Result<FluxTypes> discoverFluxTypes(const util::ContextPtr& ctx, kube::Client& client);

// Where the cluster serves `kind`, through discoverFluxTypes; a kind served
// at no version is a NotFound error, as a missing object is.
util::Result<kube::GroupVersionResource> servedResource(const util::ContextPtr& ctx, kube::Client& client,
                                                        FluxKind kind);

}  // namespace quarnctl::flux
