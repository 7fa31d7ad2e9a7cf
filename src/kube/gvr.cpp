#include "kube/gvr.h"

namespace quarnctl::kube {

std::string GroupVersionResource::groupVersion() const { return group.empty() ? version : group + "/" + version; }

std::string GroupVersionResource::toString() const { return group + "/" + version + ", Resource=" + resource; }

std::string GroupVersionKind::groupVersion() const { return group.empty() ? version : group + "/" + version; }

void splitAPIVersion(std::string_view apiVersion, std::string& group, std::string& version) {
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) {
    group.clear();
    version = std::string(apiVersion);
  } else {
    group = std::string(apiVersion.substr(0, slash));
    version = std::string(apiVersion.substr(slash + 1));
  }
}

GroupVersionKind gvkFromAPIVersion(std::string_view apiVersion, std::string_view kind) {
  GroupVersionKind gvk;
  splitAPIVersion(apiVersion, gvk.group, gvk.version);
  gvk.kind = std::string(kind);
  return gvk;
}

std::string resourcePath(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
  std::string path = gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) {
    path += "/namespaces/";
    path += ns;
  }
  path += "/";
  path += gvr.resource;
  if (!name.empty()) {
    path += "/";
    path += name;
  }
  return path;
}

GroupVersionResource crdResource() { return {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}; }

}  // namespace quarnctl::kube
