/*
 * Matches the type name a user typed against the cluster's discovery lists and returns the first
 * resource that answers to it, with the version and scope needed to read it.
 */
#include "diagnose/resource_kinds.h"

#include <algorithm>

#include <fmt/format.h>

#include "kube/client.h"
#include "kube/discovery.h"
#include "util/text.h"

namespace quarnctl::diagnose {

namespace {

// The wanted text must already be in lower case. For Deployment in group apps, "deployment",
// "deployments", "deployments.apps" and "deploy" all match; the lowered kind stands in for the
// singular.
bool answersTo(const kube::APIResource& r, const std::string& group, const std::string& wanted) {
  std::string kind = util::toLower(r.kind);
  if (wanted == kind || wanted == r.name || wanted == r.name + "." + group) return true;
  return std::ranges::any_of(r.shortNames, [&](const std::string& s) { return util::toLower(s) == wanted; });
}

}  // namespace

util::Result<ResourceKind> resolveResourceKind(const util::ContextPtr& ctx, kube::Client& client,
                                               std::string_view text) {
  std::string wanted = util::toLower(text);
  auto preferred = client.discovery().preferredResources(ctx);
  if (!preferred) return util::fail(util::errorf("failed to discover the API resources: {}", preferred.error()));
  for (const auto& list : preferred->lists) {
    kube::GroupVersion gv = kube::parseGroupVersion(list.groupVersion).value_or(kube::GroupVersion{});
    for (const auto& r : list.resources) {
      // A name with a slash is a subresource such as "pods/status", which shares its list with
      // real types and cannot be listed itself.
      if (r.name.find('/') != std::string::npos || !answersTo(r, gv.group, wanted)) continue;
      return ResourceKind{list.groupVersion, r.kind, {gv.group, gv.version, r.name}, r.namespaced};
    }
  }
  return util::fail(fmt::format("the server doesn't have a resource type \"{}\"", text), util::ErrorKind::NotFound);
}

}  // namespace quarnctl::diagnose
