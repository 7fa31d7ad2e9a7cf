// Names of API resource types and kinds.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::kube {

struct GroupVersionResource {
  std::string group;  // empty for the core group
  std::string version;
  std::string resource;

  // "group/version" or "version" for the core group.
  std::string groupVersion() const;
  // "group/version, Resource=resource", the form used in messages.
  std::string toString() const;
  auto operator<=>(const GroupVersionResource&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  std::string groupVersion() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersion {
  std::string group;  // empty for the core group
  std::string version;
};
// An apiVersion ("apps/v1", "v1") as group and version; nothing for text that
// is not one: empty, an empty group or version, more than one "/".
std::optional<GroupVersion> parseGroupVersion(std::string_view apiVersion);
GroupVersionKind gvkFromAPIVersion(std::string_view apiVersion, std::string_view kind);

// The path of a collection or of one object: /api/v1/namespaces/ns/pods[/name].
// An empty namespace addresses all namespaces (or a cluster-scoped type).
// Each segment is percent-escaped, so that no name can add segments or a
// query; names are checked with checkPathSegment first.
std::string resourcePath(const GroupVersionResource& gvr, std::string_view ns, std::string_view name = {});

// Refuses a namespace or object name that no Kubernetes object can have in a
// request path, in the API machinery's words: "invalid resource name \"a/b\":
// [may not contain '/']". `what` is "resource name" or "namespace".
util::Status checkPathSegment(std::string_view what, std::string_view name);

// Percent-escapes one path segment: everything but letters, digits, "-._~"
// and the sub-delimiters that paths may hold ("!$&'()*+,;=:@").
std::string escapePathSegment(std::string_view segment);

// Frequently used types.
GroupVersionResource crdResource();  // apiextensions.k8s.io/v1 customresourcedefinitions

}  // namespace quarnctl::kube
