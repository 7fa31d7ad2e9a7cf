/*
 * Holds the served types in one list and, beside it, the groups with the versions each one serves.
 * add() and remove() change both lists under the same mutex, so a version stays listed in its
 * group as long as some type uses it. Lookups scan the types in registration order and copy out
 * what they find, so a result does not follow later changes. Only setPreferredVersion() changes
 * the order of a group's versions. addBuiltinTypes() fills a registry through add(), as a run-time
 * addition would.
 */
#include "testcluster/types.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace quarnctl::testcluster {

// The core group has an empty name and no slash: pods give "v1", deployments give "apps/v1".
std::string ResourceType::apiVersion() const { return group.empty() ? version : group + "/" + version; }

// Leaves the version out, so types that differ only in version get the same key. The core group
// keeps the slash: "/pods".
std::string ResourceType::storageKey() const { return group + "/" + resource; }

std::string ResourceType::singular() const { return util::toLower(kind); }

bool ResourceType::hasVerb(std::string_view verb) const {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Independent of hasVerb(): a verb can stand in both lists, announced and still refused.
bool ResourceType::forbids(std::string_view verb) const {
  return std::find(forbiddenVerbs.begin(), forbiddenVerbs.end(), verb) != forbiddenVerbs.end();
}

void TypeRegistry::add(ResourceType type) {
  std::lock_guard lock(mutex_);
  // The group list is brought up to date first, because `type` is moved from further down and its
  // strings are then gone.
  auto group = std::find_if(groups_.begin(), groups_.end(), [&](const ApiGroup& g) { return g.name == type.group; });
  if (group == groups_.end()) {
    groups_.push_back({type.group, {type.version}});
  } else if (std::find(group->versions.begin(), group->versions.end(), type.version) == group->versions.end()) {
    // A new version goes last, so the version registered first stays the preferred one until
    // setPreferredVersion() is called.
    group->versions.push_back(type.version);
  }
  for (auto& t : types_) {
    if (t.group == type.group && t.version == type.version && t.resource == type.resource) {
      // Replacing in place keeps the type's position, and with it the order resources() returns.
      t = std::move(type);
      return;
    }
  }
  types_.push_back(std::move(type));
}

void TypeRegistry::remove(std::string_view group, std::string_view resource) {
  std::lock_guard lock(mutex_);
  std::erase_if(types_, [&](const ResourceType& t) { return t.group == group && t.resource == resource; });
  // Drop versions (and groups) that no longer serve anything.
  for (auto& g : groups_) {
    // Must run after the types are erased. Removing apps/deployments keeps "v1" in apps while
    // replicasets still use it.
    std::erase_if(g.versions, [&](const std::string& v) {
      return std::none_of(types_.begin(), types_.end(),
                          [&](const ResourceType& t) { return t.group == g.name && t.version == v; });
    });
  }
  std::erase_if(groups_, [](const ApiGroup& g) { return g.versions.empty(); });
}

std::optional<ResourceType> TypeRegistry::find(std::string_view group, std::string_view version,
                                               std::string_view resource) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : types_) {
    if (t.group == group && t.version == version && t.resource == resource) return t;
  }
  return std::nullopt;
}

std::optional<ResourceType> TypeRegistry::findKind(std::string_view apiVersion, std::string_view kind) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : types_) {
    // Compares the joined form, so a core type is found by "v1" alone.
    if (t.kind == kind && t.apiVersion() == apiVersion) return t;
  }
  return std::nullopt;
}

std::vector<ResourceType> TypeRegistry::resources(std::string_view group, std::string_view version) const {
  std::lock_guard lock(mutex_);
  std::vector<ResourceType> out;
  for (const auto& t : types_) {
    if (t.group == group && t.version == version) out.push_back(t);
  }
  return out;
}

std::vector<ApiGroup> TypeRegistry::groups() const {
  std::lock_guard lock(mutex_);
  std::vector<ApiGroup> out;
  for (const auto& g : groups_) {
    // Kubernetes serves the core group under /api, not in the group list of /apis.
    if (!g.name.empty()) out.push_back(g);
  }
  return out;
}

void TypeRegistry::setPreferredVersion(std::string_view group, std::string_view version) {
  std::lock_guard lock(mutex_);
  for (auto& g : groups_) {
    if (g.name != group) continue;
    auto it = std::find(g.versions.begin(), g.versions.end(), version);
    // Moves one version to the front and keeps the order of the rest: [a, b, c] with c preferred
    // becomes [c, a, b]. An unknown group or version changes nothing.
    if (it != g.versions.end()) std::rotate(g.versions.begin(), it, it + 1);
  }
}

namespace {

// Verbs, categories and forbiddenVerbs keep their defaults: all seven verbs announced, none
// forbidden.
ResourceType make(std::string group, std::string version, std::string resource, std::string kind, bool namespaced,
                  std::vector<std::string> shortNames = {}, bool status = false) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  t.resource = std::move(resource);
  t.kind = std::move(kind);
  t.namespaced = namespaced;
  t.shortNames = std::move(shortNames);
  t.statusSubresource = status;
  return t;
}

}  // namespace

// Events appear in two groups, whose storage keys differ: "/events" and "events.k8s.io/events".
void addBuiltinTypes(TypeRegistry& registry) {
  const std::vector<ResourceType> builtin = {
      make("", "v1", "namespaces", "Namespace", false, {"ns"}, true),
      make("", "v1", "secrets", "Secret", true),
      make("", "v1", "configmaps", "ConfigMap", true, {"cm"}),
      make("", "v1", "services", "Service", true, {"svc"}, true),
      make("", "v1", "pods", "Pod", true, {"po"}, true),
      make("", "v1", "events", "Event", true, {"ev"}),
      make("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, true),
      make("apps", "v1", "deployments", "Deployment", true, {"deploy"}, true),
      make("apps", "v1", "replicasets", "ReplicaSet", true, {"rs"}, true),
      make("apps", "v1", "statefulsets", "StatefulSet", true, {"sts"}, true),
      make("apps", "v1", "daemonsets", "DaemonSet", true, {"ds"}, true),
      make("batch", "v1", "jobs", "Job", true, {}, true),
      make("batch", "v1", "cronjobs", "CronJob", true, {"cj"}, true),
      make("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, true),
      make("events.k8s.io", "v1", "events", "Event", true, {"ev"}),
      make("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false,
           {"crd", "crds"}, true),
  };
  for (const auto& t : builtin) registry.add(t);
}

}  // namespace quarnctl::testcluster
