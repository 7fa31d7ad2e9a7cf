/*
 * Keeps users keyed by bearer token and decides what each may do. A request's token is first
 * turned into a user, whose rules are then asked about the verb, resource and namespace. Rules
 * only grant: one that allows is enough, and a user without rules may do nothing.
 */
#include "testcluster/authorizer.h"

#include <algorithm>

#include <fmt/format.h>

#include "testcluster/status.h"

namespace quarnctl::testcluster {

namespace {

// Matching is exact apart from "*", and an empty list matches nothing.
bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& v) { return v == "*" || v == value; });
}

}  // namespace

bool AccessRule::allows(std::string_view verb, std::string_view resource, std::string_view ns) const {
  if (!listed(verbs, verb) || !listed(resources, resource)) return false;
  // A cluster-scope request has an empty ns, so a rule that names namespaces refuses it, even with
  // "*".
  return namespaces.empty() || (!ns.empty() && listed(namespaces, ns));
}

bool User::may(std::string_view verb, std::string_view resource, std::string_view ns) const {
  return std::any_of(rules.begin(), rules.end(), [&](const AccessRule& r) { return r.allows(verb, resource, ns); });
}

void Authorizer::addUser(User user) {
  std::lock_guard lock(mutex_);
  // Replacing in place keeps tokens unique, so lookup can stop at the first match.
  for (auto& u : users_) {
    if (u.token == user.token) {
      u = std::move(user);
      return;
    }
  }
  users_.push_back(std::move(user));
}

// Returns a copy, which stays valid after the lock is released and a later addUser replaces the
// entry.
std::optional<User> Authorizer::userWithToken(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& u : users_) {
    if (!token.empty() && u.token == token) return u;
  }
  return std::nullopt;
}

std::string forbiddenMessage(std::string_view user, std::string_view verb, const ResourceType& type,
                             std::string_view name, std::string_view ns) {
  std::string subject = qualifiedResource(type);
  if (!name.empty()) subject += fmt::format(" \"{}\"", name);
  std::string scope = ns.empty() ? "at the cluster scope" : fmt::format("in the namespace \"{}\"", ns);
  return fmt::format("{} is forbidden: User \"{}\" cannot {} resource \"{}\" in API group \"{}\" {}", subject, user,
                     verb, type.resource, type.group, scope);
}

}  // namespace quarnctl::testcluster
