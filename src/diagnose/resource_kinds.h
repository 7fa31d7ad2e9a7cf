// The resource type a user names as kubectl get accepts it: the kind, its
// plural or singular, a short name ("deploy", "cm"), in any letter case, or
// "plural.group" to pick one group; resolved through discovery.
#pragma once

#include <string>
#include <string_view>

#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {
class Client;
struct APIResourceList;
}  // namespace quarnctl::kube

namespace quarnctl::diagnose {

struct ResourceKind {
  std::string apiVersion;
  std::string kind;
  kube::GroupVersionResource resource;
  bool namespaced = false;
};

// The first match in discovery order among the preferred versions; a name no
// type answers to is a NotFound error in kubectl's words.
util::Result<ResourceKind> resolveResourceKind(const util::ContextPtr& ctx, kube::Client& client,
                                               std::string_view text);

}  // namespace quarnctl::diagnose
