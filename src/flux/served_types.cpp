/*
 * Picks one API version for each Flux kind from what the server's discovery lists, and turns that
 * choice into the paths requests use. discoverFluxTypes gathers the Flux groups with the kinds of
 * each version, hands them to choose, and keeps the result per server host for the life of the
 * process. An empty version string marks a kind as not served, which servedResource reports as an
 * error before building a resource from it.
 */
#include "flux/served_types.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "kube/client.h"
#include "kube/discovery.h"

namespace quarnctl::flux {

namespace {

// A version of the form v<major>[(alpha|beta)<minor>], ranked so that a
// larger tuple is preferred.
std::optional<std::tuple<int, long, long>> kubeVersion(std::string_view v) {
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  auto number = [](std::string_view text, size_t& at) -> std::optional<long> {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // At most nine digits are accepted, so the value fits even a 32-bit long and from_chars cannot
    // overflow.
    if (at == start || at - start > 9) return std::nullopt;
    long value = 0;
    std::from_chars(text.data() + start, text.data() + at, value);
    return value;
  };
  size_t at = 1;
  auto major = number(v, at);
  if (!major || *major == 0) return std::nullopt;
  // Tuples compare from the left, so stability outweighs the numbers: "v1" is (2, 1, 0) and beats
  // "v2beta2", which is (1, 2, 2).
  if (at == v.size()) return std::tuple{2, *major, 0L};
  int stability;
  std::string_view rest = v.substr(at);
  if (rest.starts_with("beta")) {
    stability = 1;
    at += 4;
  } else if (rest.starts_with("alpha")) {
    stability = 0;
    at += 5;
  } else {
    return std::nullopt;
  }
  auto minor = number(v, at);
  // Refuses "v1beta", which lacks its number, and "v1beta1x", which has text left over.
  if (!minor || at != v.size()) return std::nullopt;
  return std::tuple{stability, *major, *minor};
}

}  // namespace

int compareVersionPriority(std::string_view a, std::string_view b) {
  auto ka = kubeVersion(a), kb = kubeVersion(b);
  if (ka && kb) return *ka == *kb ? 0 : (*ka > *kb ? 1 : -1);
  if (ka) return 1;
  if (kb) return -1;
  // The sign is turned round here: the name that sorts first is the preferred one.
  return a == b ? 0 : (a < b ? 1 : -1);
}

FluxTypes FluxTypes::choose(const std::vector<ServedGroup>& groups) {
  FluxTypes out;
  for (const auto& type : fluxResourceTypes()) {
    auto group = std::ranges::find(groups, type.group, &ServedGroup::name);
    if (group == groups.end()) continue;
    std::string best;
    for (const auto& [version, kinds] : group->kindsByVersion) {
      if (std::ranges::find(kinds, type.kindName) == kinds.end()) continue;
      // The preferred version ends the search even if a version of higher priority also holds the
      // kind; with v1beta2 preferred, v1 is passed over.
      if (version == group->preferredVersion) {
        best = version;
        break;
      }
      if (best.empty() || compareVersionPriority(version, best) > 0) best = version;
    }
    // When the group is there but no version holds the kind, this stores an empty string, the same
    // mark as for a missing group.
    out.versions_[index(type.kind)] = std::move(best);
  }
  return out;
}

FluxTypes FluxTypes::uniform(std::string_view kustomizeVersion, std::string_view helmVersion,
                             std::string_view sourceVersion) {
  FluxTypes out;
  for (const auto& type : fluxResourceTypes()) {
    std::string_view v = type.kind == FluxKind::Kustomization ? kustomizeVersion
                         : type.kind == FluxKind::HelmRelease ? helmVersion
                                                              : sourceVersion;
    out.versions_[index(type.kind)] = std::string(v);
  }
  return out;
}

std::string FluxTypes::apiVersion(FluxKind kind) const {
  // For a kind that is not served this gives "group/" with nothing after the slash, so callers
  // check served() first.
  return fmt::format("{}/{}", fluxResourceType(kind).group, version(kind));
}

kube::GroupVersionResource FluxTypes::resource(FluxKind kind) const {
  const FluxResourceType& t = fluxResourceType(kind);
  return {std::string(t.group), std::string(version(kind)), std::string(t.plural)};
}

std::vector<FluxKind> FluxTypes::servedKinds() const {
  std::vector<FluxKind> out;
  for (const auto& type : fluxResourceTypes()) {
    if (served(type.kind)) out.push_back(type.kind);
  }
  return out;
}

util::Result<FluxTypes> discoverFluxTypes(const util::ContextPtr& ctx, kube::Client& client) {
  // Chosen once per server for the process: the watch, its summary and the
  // report all make clients of their own.
  static std::mutex mu;
  static std::map<std::string, FluxTypes, std::less<>> chosen;
  const std::string& server = client.config().host;
  {
    // The lock covers just the lookup and is not held during the requests below. Two threads may
    // therefore both run discovery for the same server at first.
    std::lock_guard lock(mu);
    if (auto it = chosen.find(server); it != chosen.end()) return it->second;
  }

  auto groups = client.discovery().groups(ctx);
  if (!groups) return util::fail(util::errorf("failed to discover the Flux API versions: {}", groups.error()));
  std::vector<ServedGroup> served;
  std::vector<std::string> groupVersions;
  for (const auto& g : *groups) {
    bool flux = std::ranges::any_of(fluxResourceTypes(), [&](const auto& t) { return t.group == g.name; });
    if (!flux) continue;
    ServedGroup& group = served.emplace_back();
    group.name = g.name;
    group.preferredVersion = g.preferredVersion;
    for (const auto& v : g.versions) {
      group.kindsByVersion.push_back({v, {}});
      // Entries are added in the same order as the nested loops below walk groups and versions;
      // that order is all that ties a list to its version.
      groupVersions.push_back(g.name + "/" + v);
    }
  }
  auto lists = client.discovery().resourceLists(ctx, groupVersions);
  size_t at = 0;
  for (auto& group : served) {
    for (auto& [version, kinds] : group.kindsByVersion) {
      auto& list = lists[at++];
      if (!list) {
        // One unreadable version fails the whole choice, since the kinds it holds are unknown.
        // Nothing is stored on this path, so the next call asks again.
        return util::fail(
            util::errorf("failed to discover the Flux API versions: {}/{}: {}", group.name, version, list.error()));
      }
      for (const auto& r : list->resources) {
        // Names with a slash are subresources, such as "kustomizations/status", and are no
        // evidence that the kind itself is served.
        if (r.name.find('/') == std::string::npos) kinds.push_back(r.kind);
      }
    }
  }
  FluxTypes types = FluxTypes::choose(served);
  std::lock_guard lock(mu);
  // emplace leaves an existing entry alone, so if another thread finished first, its choice stays
  // for later calls.
  chosen.emplace(server, types);
  return types;
}

util::Result<kube::GroupVersionResource> servedResource(const util::ContextPtr& ctx, kube::Client& client,
                                                        FluxKind kind) {
  auto types = discoverFluxTypes(ctx, client);
  if (!types) return util::fail(types.error());
  if (!types->served(kind)) {
    return util::fail(fmt::format("the server does not serve {}", fluxResourceType(kind).crdName()),
                      util::ErrorKind::NotFound);
  }
  return types->resource(kind);
}

}  // namespace quarnctl::flux
