/*
 * Asks the API server which groups, versions and resources it serves, and turns an apiVersion and
 * kind into the resource to address. Replies pass through one decoding step that makes transport
 * failures, error statuses and malformed bodies into errors. Group lists and per-version resource
 * lists are cached under a mutex that is held only while the cache is touched, never during a
 * request. Only successful replies are stored, so a failure is asked again next time. The kind
 * lookup builds on the cached resource lists, while the preferred-resources query reads everything
 * afresh and refills them.
 */
#include "kube/discovery.h"

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/errors.h"
#include "kube/transport.h"
#include "util/json_fields.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

namespace {

// The core group has no group name in its version and lives under another root: "v1" gives
// /api/v1, "apps/v1" gives /apis/apps/v1.
std::string groupVersionPath(const std::string& gv) {
  return gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
}

// Succeeds only for a 2xx reply whose body is a JSON object, so callers can look up fields without
// checking the type again.
Result<json> decode(const Result<Response>& r) {
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(errorFromResponse(*r));
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON in the discovery response");
  return j;
}

APIResourceList parseResourceList(const json& j, const std::string& gv) {
  APIResourceList list;
  // A reply that does not name its version is filed under the one that was asked for.
  list.groupVersion = util::optionalStringAt(j, {"groupVersion"}).value_or(gv);
  if (const json* resources = util::arrayAt(j, {"resources"})) {
    for (const auto& r : *resources) {
      if (!r.is_object()) continue;
      APIResource res;
      res.name = util::stringAt(r, {"name"});
      res.kind = util::stringAt(r, {"kind"});
      res.namespaced = util::boolAt(r, {"namespaced"}).value_or(false);
      res.verbs = util::stringsAt(r, {"verbs"});
      res.shortNames = util::stringsAt(r, {"shortNames"});
      list.resources.push_back(std::move(res));
    }
  }
  return list;
}

}  // namespace

Discovery::Discovery(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

// Drops both caches together, so that groups and resource lists are both read anew.
void Discovery::invalidate() {
  std::lock_guard lock(mutex_);
  byGroupVersion_.clear();
  groups_.reset();
}

Result<std::vector<APIGroup>> Discovery::groups(const util::ContextPtr& ctx) {
  {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a later invalidate() cannot pull the data away from
    // the caller.
    if (groups_) return *groups_;
  }
  Request req;
  req.path = "/apis";
  auto j = decode(transport_->roundTrip(ctx, std::move(req)));
  if (!j) return fail(j.error());
  std::vector<APIGroup> out;
  if (const json* list = util::arrayAt(*j, {"groups"})) {
    for (const auto& g : *list) {
      APIGroup group;
      group.name = util::stringAt(g, {"name"});
      // A group without a name could not be addressed and is left out.
      if (group.name.empty()) continue;
      group.preferredVersion = util::stringAt(g, {"preferredVersion", "version"});
      if (const json* versions = util::arrayAt(g, {"versions"})) {
        for (const auto& v : *versions) {
          std::string version = util::stringAt(v, {"version"});
          if (!version.empty()) group.versions.push_back(std::move(version));
        }
      }
      out.push_back(std::move(group));
    }
  }
  // The lock is taken again only now. Two callers that both found the cache empty each send a
  // request, and the later one to finish sets the cache.
  std::lock_guard lock(mutex_);
  groups_ = out;
  return out;
}

// Result i always belongs to groupVersions[i], and each entry succeeds or fails by itself. With
// refresh set, the cache is not consulted but is still updated.
std::vector<Result<APIResourceList>> Discovery::resourceLists(const util::ContextPtr& ctx,
                                                              const std::vector<std::string>& groupVersions,
                                                              bool refresh) {
  // Every slot starts as a failure, so a successful slot in the loops below means that the cache
  // answered it.
  std::vector<Result<APIResourceList>> out(groupVersions.size(), Result<APIResourceList>(fail("not read")));
  std::vector<std::future<Result<Response>>> pending(groupVersions.size());
  if (!refresh) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < groupVersions.size(); ++i) {
      if (auto it = byGroupVersion_.find(groupVersions[i]); it != byGroupVersion_.end()) out[i] = it->second;
    }
  }
  // All requests are started before the first reply is waited for. Waiting inside this loop would
  // make them run one after another.
  for (size_t i = 0; i < groupVersions.size(); ++i) {
    if (out[i]) continue;
    Request req;
    req.path = groupVersionPath(groupVersions[i]);
    pending[i] = transport_->start(ctx, std::move(req));
  }
  for (size_t i = 0; i < groupVersions.size(); ++i) {
    // A future that was never assigned is not valid, and get() must not be called on it; this is
    // the case for entries served from the cache.
    if (!pending[i].valid()) continue;
    auto j = decode(pending[i].get());
    if (!j) {
      out[i] = fail(j.error());
      continue;
    }
    auto list = parseResourceList(*j, groupVersions[i]);
    std::lock_guard lock(mutex_);
    byGroupVersion_[groupVersions[i]] = list;
    out[i] = std::move(list);
  }
  return out;
}

// The cached list is used unless refresh is set. A failed refresh leaves the older cached entry in
// place.
Result<APIResourceList> Discovery::resourcesFor(const util::ContextPtr& ctx, const std::string& gv, bool refresh) {
  {
    std::lock_guard lock(mutex_);
    auto it = byGroupVersion_.find(gv);
    if (it != byGroupVersion_.end() && !refresh) return it->second;
  }
  Request req;
  req.path = groupVersionPath(gv);
  auto j = decode(transport_->roundTrip(ctx, std::move(req)));
  if (!j) return fail(j.error());
  auto list = parseResourceList(*j, gv);
  std::lock_guard lock(mutex_);
  byGroupVersion_[gv] = list;
  return list;
}

// Failing to read /api or /apis fails the whole call. A failure of single group versions does not:
// the lists that were read are returned, with the failures joined in the error field.
Result<PreferredResources> Discovery::preferredResources(const util::ContextPtr& ctx) {
  std::vector<std::string> groupVersions;
  {
    Request req;
    req.path = "/api";
    auto core = decode(transport_->roundTrip(ctx, std::move(req)));
    if (!core) return fail(core.error());
    // Only the first core version listed is taken, as this reply is not searched for a preferred
    // one.
    if (auto versions = util::arrayAt(*core, {"versions"});
        versions && !versions->empty() && versions->front().is_string()) {
      groupVersions.push_back(versions->front().get<std::string>());
    }
  }
  {
    Request req;
    req.path = "/apis";
    auto groups = decode(transport_->roundTrip(ctx, std::move(req)));
    if (!groups) return fail(groups.error());
    if (const json* list = util::arrayAt(*groups, {"groups"})) {
      for (const auto& g : *list) {
        std::string gv = util::stringAt(g, {"preferredVersion", "groupVersion"});
        // Without a preferred version, the first listed one stands in; a group with neither is
        // skipped.
        if (gv.empty()) {
          if (auto versions = util::arrayAt(g, {"versions"}); versions && !versions->empty()) {
            gv = util::stringAt(versions->front(), {"groupVersion"});
          }
        }
        if (!gv.empty()) groupVersions.push_back(gv);
      }
    }
  }
  // Every group's resource list is read at once on the transport thread.
  auto lists = resourceLists(ctx, groupVersions, /*refresh=*/true);
  PreferredResources out;
  std::vector<std::string> failed;
  std::optional<util::Error> firstError;
  for (size_t i = 0; i < groupVersions.size(); ++i) {
    if (!lists[i]) {
      failed.push_back(fmt::format("{}: {}", groupVersions[i], lists[i].error().message()));
      // The first failure is kept as an error object and handed to the combined error along with
      // the text, which lists them all as "version: message", separated by commas.
      if (!firstError) firstError = lists[i].error();
      continue;
    }
    out.lists.push_back(std::move(*lists[i]));
  }
  if (!failed.empty()) {
    std::string text = "unable to retrieve the complete list of server APIs: ";
    for (size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
    out.error = util::Error(std::move(text), *firstError);
  }
  return out;
}

// For "apps/v1" and "Deployment" this finds the entry named "deployments" and returns that name
// with its group, version and scope.
Result<RESTMapping> Discovery::mapping(const util::ContextPtr& ctx, std::string_view apiVersion,
                                       std::string_view kind) {
  std::string gv(apiVersion);
  auto noMatch = [&] {
    return util::Error(fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, gv),
                       util::ErrorKind::NotFound);
  };
  // A kind added since the cache was filled (a new CRD) is looked up again once.
  for (bool refresh : {false, true}) {
    auto list = resourcesFor(ctx, gv, refresh);
    if (!list) {
      // An unknown group version ends the search at once with the same "no matches" error as an
      // unknown kind. Other errors are passed on, so an unreachable server is not mistaken for a
      // missing kind.
      if (util::isNotFound(list.error())) return fail(noMatch());
      return fail(list.error());
    }
    for (const auto& r : list->resources) {
      // Subresources such as "deployments/status" are listed with their parent's kind, so names
      // containing a slash are passed over to reach the resource itself.
      if (r.kind == kind && r.name.find('/') == std::string::npos) {
        RESTMapping m;
        m.kind = gvkFromAPIVersion(apiVersion, kind);
        m.resource = {m.kind.group, m.kind.version, r.name};
        m.namespaced = r.namespaced;
        return m;
      }
    }
  }
  return fail(noMatch());
}

}  // namespace quarnctl::kube
