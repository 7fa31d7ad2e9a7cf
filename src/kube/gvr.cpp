/*
 * Converts API type names between their forms and builds request paths from them.
 * parseGroupVersion splits an apiVersion, and gvkFromAPIVersion adds a kind to the result.
 * resourcePath joins the parts into a URL path, passing namespace and name through
 * escapePathSegment, while checkPathSegment is the separate test callers make beforehand.
 */
#include "kube/gvr.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/neutralise.h"

namespace quarnctl::kube {

std::string GroupVersionResource::groupVersion() const { return group.empty() ? version : group + "/" + version; }

// The slash stays for the core group too: "/v1, Resource=pods".
std::string GroupVersionResource::toString() const { return group + "/" + version + ", Resource=" + resource; }

std::string GroupVersionKind::groupVersion() const { return group.empty() ? version : group + "/" + version; }

std::optional<GroupVersion> parseGroupVersion(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  GroupVersion gv;
  if (slash == std::string_view::npos) {
    gv.version = std::string(apiVersion);
  } else {
    gv.group = std::string(apiVersion.substr(0, slash));
    gv.version = std::string(apiVersion.substr(slash + 1));
    // Refuses "/v1" and "a/b/c"; "apps/" is caught by the empty-version check below.
    if (gv.group.empty() || gv.version.find('/') != std::string::npos) return std::nullopt;
  }
  if (gv.version.empty()) return std::nullopt;
  return gv;
}

GroupVersionKind gvkFromAPIVersion(std::string_view apiVersion, std::string_view kind) {
  // A malformed apiVersion yields an empty group and version with the kind kept, so callers get no
  // error from here.
  GroupVersion gv = parseGroupVersion(apiVersion).value_or(GroupVersion{});
  return {std::move(gv.group), std::move(gv.version), std::string(kind)};
}

std::string resourcePath(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
  // The core group lives under /api, named groups under /apis: deployments of apps/v1 in "web"
  // named "a" give /apis/apps/v1/namespaces/web/deployments/a.
  std::string path = gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) {
    path += "/namespaces/";
    path += escapePathSegment(ns);
  }
  path += "/";
  path += gvr.resource;
  if (!name.empty()) {
    path += "/";
    path += escapePathSegment(name);
  }
  return path;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F format as two hex digits; "/" becomes %2F
  // and a UTF-8 "é" becomes %C3%A9.
  for (unsigned char c : segment) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKept.find(static_cast<char>(c)) != std::string_view::npos;
    out += kept ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

util::Status checkPathSegment(std::string_view what, std::string_view name) {
  // Problems are gathered rather than returned at the first, so "a/b%" is told about both
  // characters.
  std::vector<std::string> problems;
  if (name == "." || name == "..") problems.push_back(fmt::format("may not be '{}'", name));
  for (char forbidden : {'/', '%'}) {
    if (name.find(forbidden) != std::string_view::npos)
      problems.push_back(fmt::format("may not contain '{}'", forbidden));
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      problems.push_back("may not contain control characters");
      // One mention is enough, however many control characters there are.
      break;
    }
  }
  if (problems.empty()) return {};
  return util::fail(fmt::format("invalid {} \"{}\": [{}]", what, util::neutralise(name), fmt::join(problems, ", ")),
                    util::ErrorKind::Invalid);
}

GroupVersionResource crdResource() { return {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}; }

}  // namespace quarnctl::kube
