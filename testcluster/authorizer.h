// Users of the test cluster besides its administrator (the cluster token and
// client certificates), each known by a bearer token and allowed only the
// verbs it was given, like an RBAC role binding cut down to what tests need.
// A request a user may not make is answered 403 with a Kubernetes Status.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testcluster/types.h"

namespace quarnctl::testcluster {

// Verbs on resources, optionally within some namespaces.
struct AccessRule {
  std::vector<std::string> verbs;       // "get", "list", "watch", "patch", ...; "*": every verb
  std::vector<std::string> resources;   // "kustomizations.kustomize.toolkit.fluxcd.io", "secrets"; "*": all
  std::vector<std::string> namespaces;  // empty: every namespace and the cluster scope

  bool allows(std::string_view verb, std::string_view resource, std::string_view ns) const;
};

struct User {
  std::string name;
  std::string token;
  std::vector<AccessRule> rules;

  // resource: the plural, followed by "." and the group for a named group.
  bool may(std::string_view verb, std::string_view resource, std::string_view ns) const;
};

// Thread-safe.
class Authorizer {
 public:
  // Adds a user, or replaces the one with the same token.
  void addUser(User user);
  std::optional<User> userWithToken(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::vector<User> users_;
};

// What a real API server says when `user` may not use `verb` on the type:
// "kustomizations.kustomize.toolkit.fluxcd.io \"apps\" is forbidden: User
// \"reader\" cannot patch resource \"kustomizations\" in API group
// \"kustomize.toolkit.fluxcd.io\" in the namespace \"flux-system\"".
std::string forbiddenMessage(std::string_view user, std::string_view verb, const ResourceType& type,
                             std::string_view name, std::string_view ns);

}  // namespace quarnctl::testcluster
