// The object types the emulated API server serves, and how discovery shows
// them. One registry per cluster; scenarios and tests add types at run time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnctl::testcluster {

struct ResourceType {
  std::string group;     // "" for the core group
  std::string version;   // "v1"
  std::string resource;  // plural, lower case: "kustomizations"
  std::string kind;      // "Kustomization"
  bool namespaced = true;
  std::vector<std::string> verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  // Verbs that discovery announces but that the caller is not allowed to use:
  // the request is answered 403 Forbidden (e.g. {"list", "watch"}).
  std::vector<std::string> forbiddenVerbs;
  bool statusSubresource = false;

  std::string apiVersion() const;  // "group/version" or "version"
  // Objects of every served version of a group/resource share one storage.
  std::string storageKey() const;  // "group/resource"
  std::string singular() const;    // lower-case kind
  bool hasVerb(std::string_view verb) const;
  bool forbids(std::string_view verb) const;
};

// A group with its versions in order of preference (the first is preferred).
struct ApiGroup {
  std::string name;
  std::vector<std::string> versions;
};

// Thread-safe; lookups return copies so that callers never hold the lock.
class TypeRegistry {
 public:
  // Adds or replaces (same group, version and resource) a type.
  void add(ResourceType type);
  // Removes every version of group/resource.
  void remove(std::string_view group, std::string_view resource);
  std::optional<ResourceType> find(std::string_view group, std::string_view version, std::string_view resource) const;
  // By "group/version" (or "v1") and kind.
  std::optional<ResourceType> findKind(std::string_view apiVersion, std::string_view kind) const;
  // All types of one group version in registration order; empty when unknown.
  std::vector<ResourceType> resources(std::string_view group, std::string_view version) const;
  // Named groups (not the core group) in registration order.
  std::vector<ApiGroup> groups() const;
  // Makes `version` the preferred version of its group.
  void setPreferredVersion(std::string_view group, std::string_view version);

 private:
  mutable std::mutex mutex_;
  std::vector<ResourceType> types_;
  std::vector<ApiGroup> groups_;  // includes the core group as name ""
};

// The types of a small real cluster (core, apps, batch, policy, events,
// apiextensions); the Flux kinds come from a Flux release (flux_releases.h).
void addBuiltinTypes(TypeRegistry& registry);

}  // namespace quarnctl::testcluster
