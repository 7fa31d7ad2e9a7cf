// Discovery of the resource types a server serves, and the kind -> resource
// mapping built from it (cached, refreshed once when a kind is unknown).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {

class Transport;

struct APIResource {
  std::string name;  // plural resource name; sub-resources contain a '/'
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;  // "deploy", "cm"
};

struct APIResourceList {
  std::string groupVersion;  // "apps/v1", "v1"
  std::vector<APIResource> resources;
};

// The preferred version of every group, with partial results: groups whose
// resource list could not be read are missing and named in `error`.
struct PreferredResources {
  std::vector<APIResourceList> lists;
  std::optional<util::Error> error;
};

// A named API group as the group list shows it: its versions, the preferred
// one first when the server names one.
struct APIGroup {
  std::string name;
  std::string preferredVersion;
  std::vector<std::string> versions;
};

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind kind;
  bool namespaced = false;
};

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<Transport> transport);

  // Fails only when the group list itself cannot be read. Every list is read
  // again, so that a list that failed before is tried anew.
  util::Result<PreferredResources> preferredResources(const util::ContextPtr& ctx);

  // The resource serving apiVersion+kind and whether it is namespaced. Looks
  // in the served version of that group (not only the preferred one).
  // Unknown kinds give a NotFound error: no matches for kind "X" in version "g/v".
  util::Result<RESTMapping> mapping(const util::ContextPtr& ctx, std::string_view apiVersion, std::string_view kind);

  // The named groups (GET /apis), read once and kept until invalidate().
  util::Result<std::vector<APIGroup>> groups(const util::ContextPtr& ctx);
  // The resource lists of several group versions, read at once (each kept as
  // resourcesFor keeps it); one result per group version, in order. Lists
  // kept already are not read again unless `refresh`.
  std::vector<util::Result<APIResourceList>> resourceLists(const util::ContextPtr& ctx,
                                                           const std::vector<std::string>& groupVersions,
                                                           bool refresh = false);

  // Forgets cached answers.
  void invalidate();

 private:
  util::Result<APIResourceList> resourcesFor(const util::ContextPtr& ctx, const std::string& groupVersion,
                                             bool refresh);

  std::shared_ptr<Transport> transport_;
  std::mutex mutex_;
  std::map<std::string, APIResourceList> byGroupVersion_;
  std::optional<std::vector<APIGroup>> groups_;
};

}  // namespace quarnctl::kube
