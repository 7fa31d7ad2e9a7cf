#include "inventory/inventory.h"

#include <deque>
#include <future>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inventory/helm_storage.h"
#include "kube/client.h"
#include "kube/discovery.h"
#include "util/base64.h"
#include "util/json_fields.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::inventory {

using nlohmann::json;

void appendUniq(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

util::Result<ObjMetadata> parseObjMetadata(const std::string& id) {
  auto unparsable = [](std::string_view what) {
    return util::fail(util::errorf("unable to parse stored object metadata: {}", what));
  };
  ObjMetadata m;
  auto first = id.find('_');
  if (first == std::string::npos) return unparsable(id);
  m.ns = id.substr(0, first);
  std::string rest = id.substr(first + 1);
  auto last = rest.rfind('_');
  if (last == std::string::npos) return unparsable(rest);
  m.kind = rest.substr(last + 1);
  std::string nameGroup = rest.substr(0, last);
  last = nameGroup.rfind('_');
  if (last == std::string::npos) return unparsable(nameGroup);
  m.group = nameGroup.substr(last + 1);
  std::string name = nameGroup.substr(0, last);
  for (size_t pos = 0; (pos = name.find("__", pos)) != std::string::npos;) {
    name.replace(pos, 2, ":");
    pos += 1;
  }
  if (name.find('_') != std::string::npos) return util::fail(util::errorf("too many fields within: {}", nameGroup));
  m.name = std::move(name);
  return m;
}

namespace {

// One object to read from the cluster. `object` carries apiVersion and kind
// (and, for Helm manifests, the manifest's content, kept when the read fails).
struct ReadRequest {
  json object;
  std::string ns, name;
};

// Reads the live objects with a bounded number of requests in flight. A read
// that fails is logged and the object is kept as it was, so that it is still
// listed. Results keep request order.
std::vector<NodePtr> readObjects(const util::ContextPtr& ctx, Connection& conn, std::vector<ReadRequest> requests) {
  std::vector<NodePtr> out;
  out.reserve(requests.size());
  struct Pending {
    ReadRequest* request;
    std::optional<std::future<util::Result<json>>> reply;
    std::optional<util::Error> error;
    kube::GroupVersionResource resource;
    bool namespaced = false;
  };
  std::deque<Pending> inFlight;
  auto logFailure = [](const ReadRequest& r, const util::Error& err) {
    util::logSafe("Failed to get object {} {}/{} from api: {}", util::stringAt(r.object, {"kind"}), r.ns, r.name,
               err.message());
  };
  auto collect = [&] {
    Pending p = std::move(inFlight.front());
    inFlight.pop_front();
    if (p.reply) {
      auto got = p.reply->get();
      if (!got && shouldRetryRead(ctx, got.error())) {
        got = conn.client->get(ctx, p.resource, p.namespaced ? p.request->ns : "", p.request->name);
      }
      if (got) {
        p.request->object = std::move(*got);
      } else {
        p.error = got.error();
      }
    }
    if (p.error) logFailure(*p.request, *p.error);
    out.push_back(makeNode(std::move(p.request->object)));
  };
  for (auto& r : requests) {
    if (inFlight.size() >= kMaxReadsInFlight) collect();
    Pending p{&r, std::nullopt, std::nullopt, {}, false};
    auto mapping = conn.client->discovery().mapping(ctx, util::stringAt(r.object, {"apiVersion"}), util::stringAt(r.object, {"kind"}));
    if (!mapping) {
      p.error = mapping.error();
    } else {
      p.resource = mapping->resource;
      p.namespaced = mapping->namespaced;
      p.reply = conn.client->getAsync(ctx, p.resource, p.namespaced ? r.ns : "", r.name);
    }
    inFlight.push_back(std::move(p));
  }
  while (!inFlight.empty()) collect();
  return out;
}

json typeOnly(const std::string& apiVersion, const std::string& kind) {
  return json{{"apiVersion", apiVersion}, {"kind", kind}};
}

// The connection for a Flux object's applied objects: the caller's, or the
// remote cluster's when spec.kubeConfig names a kubeconfig Secret.
util::Result<ConnectionPtr> clusterFor(const util::ContextPtr& ctx, const json& fluxObject, const std::string& ns,
                                       const ConnectionPtr& conn) {
  auto ref = kubeConfigReference(fluxObject);
  if (!ref) return conn;
  auto remote = getRemoteConfig(ctx, *ref, ns, *conn->client);
  if (!remote) return util::fail(remote.error());
  return connect(std::move(*remote));
}

void logStatusError(const unstructuredNode& listed, const unstructuredNode& node) {
  if (!node.status()) {
    util::logSafe("Failed to compute status of {} {}: {}", listed.kind(), listed.namespacedName(),
               node.status().error().message());
  }
}

void addOwned(const unstructuredNode& node, tree::Tree& holder, std::vector<const unstructuredNode*>& path) {
  path.push_back(&node);
  for (const auto& owned : node.owned) {
    auto sub = holder.Add(owned);
    logStatusError(*owned, *owned);
    if (std::find(path.begin(), path.end(), owned.get()) == path.end()) addOwned(*owned, *sub, path);
  }
  path.pop_back();
}

std::string pathKey(const Connection& conn, const unstructuredNode& node) {
  return conn.settings.host + " " + node.apiVersion() + "/" + node.kind() + "/" + node.namespacedName();
}

}  // namespace

void addOwnedNodes(const unstructuredNode& node, tree::Tree& holder) {
  std::vector<const unstructuredNode*> path;
  addOwned(node, holder, path);
}

util::Result<AppliedObjects> getKustomizationInventory(const util::ContextPtr& ctx, const json& ks,
                                                       const ConnectionPtr& conn) {
  std::string name = util::stringAt(ks, {"metadata", "name"});
  std::string ns = util::stringAt(ks, {"metadata", "namespace"});
  auto convertError = [&](const util::Error& err) {
    return util::fail(util::errorf("failed to convert unstructured {}/{} to Kustomization: {}", ns, name, err));
  };
  auto entries = util::toResult(util::checkedArrayAt(ks, {"status", "inventory", "entries"}));
  if (!entries) return convertError(entries.error());
  std::vector<std::pair<std::string, std::string>> ids;  // id, v
  if (*entries) {
    for (const auto& e : **entries) {
      if (!e.is_object()) return convertError(util::errorf("status.inventory.entries: expected objects, got {}", e.type_name()));
      auto id = util::toResult(util::checkedStringAt(e, {"id"}));
      if (!id) return convertError(id.error());
      auto v = util::toResult(util::checkedStringAt(e, {"v"}));
      if (!v) return convertError(v.error());
      ids.emplace_back(id->value_or(""), v->value_or(""));
    }
  }
  AppliedObjects out{{}, conn};
  if (ids.empty()) return out;

  auto cluster = clusterFor(ctx, ks, ns, conn);
  if (!cluster) return util::fail(cluster.error());
  out.connection = *cluster;

  std::vector<ReadRequest> requests;
  requests.reserve(ids.size());
  for (const auto& [id, v] : ids) {
    auto meta = parseObjMetadata(id);
    if (!meta) {
      util::logSafe("Failed to parse object metadata {}: {}", id, meta.error().message());
      continue;
    }
    if (meta->group == "kustomize.toolkit.fluxcd.io" && meta->kind == "Kustomization" && meta->ns == ns &&
        meta->name == name) {
      continue;
    }
    std::string apiVersion = meta->group.empty() ? v : meta->group + "/" + v;
    requests.push_back({typeOnly(apiVersion, meta->kind), meta->ns, meta->name});
  }
  out.objects = readObjects(ctx, *out.connection, std::move(requests));
  return out;
}

util::Result<AppliedObjects> getHelmReleaseInventory(const util::ContextPtr& ctx, const json& hr,
                                                     const ConnectionPtr& conn) {
  std::string name = util::stringAt(hr, {"metadata", "name"});
  std::string ns = util::stringAt(hr, {"metadata", "namespace"});
  const std::string hrName = ns + "/" + name;

  // The fields read, checked for their types first.
  std::string storageNamespace, targetNamespace, installCRDs, upgradeCRDs;
  bool hasInstall = false, hasUpgrade = false;
  struct Latest {
    std::string name;
    int64_t version = 0;
    bool found = false;
  } latest;
  {
    auto convertError = [&](const util::Error& err) {
      return util::fail(util::errorf("failed to convert unstructured {} to HelmRelease: {}", hrName, err));
    };
    auto readString = [&](util::JsonPath path, std::string& into) -> util::Status {
      auto value = util::toResult(util::checkedStringAt(hr, path));
      if (!value) return util::fail(value.error());
      into = value->value_or("");
      return {};
    };
    // One call each: a JsonPath is an initializer_list, whose elements would
    // not outlive a table of them.
    for (auto s : {readString({"spec", "storageNamespace"}, storageNamespace),
                   readString({"spec", "targetNamespace"}, targetNamespace),
                   readString({"spec", "install", "crds"}, installCRDs),
                   readString({"spec", "upgrade", "crds"}, upgradeCRDs)}) {
      if (!s) return convertError(s.error());
    }
    hasInstall = util::fieldAt(hr, {"spec", "install"}) != nullptr;
    hasUpgrade = util::fieldAt(hr, {"spec", "upgrade"}) != nullptr;
    auto history = util::toResult(util::checkedArrayAt(hr, {"status", "history"}));
    if (!history) return convertError(history.error());
    if (*history) {
      for (const auto& snap : **history) {
        if (!snap.is_object()) return convertError(util::errorf("status.history: expected objects, got {}", snap.type_name()));
        auto snapName = util::toResult(util::checkedStringAt(snap, {"name"}));
        if (!snapName) return convertError(snapName.error());
        auto version = util::checkedIntegerAt(snap, {"version"});
        if (!version) {
          return convertError(util::errorf("status.history.version: expected an integer, got {}",
                                           version.error().found->type_name()));
        }
        if (!latest.found || version->value_or(0) > latest.version) {
          latest = {snapName->value_or(""), version->value_or(0), true};
        }
      }
    }
  }

  auto cluster = clusterFor(ctx, hr, ns, conn);
  if (!cluster) return util::fail(cluster.error());
  AppliedObjects out{{}, *cluster};
  Connection& c = *out.connection;

  if (storageNamespace.empty()) storageNamespace = ns;
  if (storageNamespace.empty() || !latest.found) return out;

  std::string secretName = fmt::format("sh.helm.release.v1.{}.v{}", latest.name, latest.version);
  auto secret = c.client->get(ctx, {"", "v1", "secrets"}, storageNamespace, secretName);
  if (!secret) {
    if (util::isNotFound(secret.error())) return out;
    return util::fail(
        util::errorf("failed to find the Helm storage object for HelmRelease '{}': {}", hrName, secret.error()));
  }
  std::string encoded;
  {
    auto release = util::optionalStringAt(*secret, {"data", "release"});
    if (!release) {
      return util::fail(util::errorf("failed to decode the Helm storage object for HelmRelease '{}'", hrName));
    }
    // The API delivers Secret data Base64-encoded; the bytes stored are
    // Helm's own Base64 text.
    auto bytes = util::base64Decode(*release);
    if (!bytes) return util::fail("illegal base64 data in the Secret's release value");
    encoded = std::move(*bytes);
  }
  auto data = decodeReleaseData(encoded);
  if (!data) return util::fail(data.error());
  auto record = decodeReleaseRecord(*data);
  if (!record) {
    return util::fail(
        util::errorf("failed to decode the Helm storage object for HelmRelease '{}': {}", hrName, record.error()));
  }
  data->clear();
  auto objects = manifestObjects(record->manifest);
  if (!objects) {
    return util::fail(
        util::errorf("failed to read the Helm storage object for HelmRelease '{}': {}", hrName, objects.error()));
  }

  std::vector<ReadRequest> requests;
  requests.reserve(objects->size());
  for (auto& obj : *objects) {
    std::string objNs = util::stringAt(obj, {"metadata", "namespace"});
    if (objNs.empty()) {
      auto namespaced = c.client->isNamespaced(ctx, util::stringAt(obj, {"apiVersion"}), util::stringAt(obj, {"kind"}));
      if (namespaced && *namespaced) {
        objNs = targetNamespace.empty() ? ns : targetNamespace;
        obj["metadata"]["namespace"] = objNs;
      }
    }
    std::string objName = util::stringAt(obj, {"metadata", "name"});
    requests.push_back({std::move(obj), std::move(objNs), std::move(objName)});
  }
  out.objects = readObjects(ctx, c, std::move(requests));

  auto wantsCRDs = [](bool present, const std::string& policy) {
    return present && !policy.empty() && policy != "Skip";
  };
  if (wantsCRDs(hasInstall, installCRDs) || wantsCRDs(hasUpgrade, upgradeCRDs)) {
    kube::ListOptions options;
    options.labelSelector = fmt::format("helm.toolkit.fluxcd.io/name={},helm.toolkit.fluxcd.io/namespace={}", name, ns);
    auto crds = c.client->list(ctx, kube::crdResource(), "", options);
    if (crds) {
      for (auto& crd : crds->items) {
        std::string crdName = util::stringAt(crd, {"metadata", "name"});
        bool listed = std::any_of(out.objects.begin(), out.objects.end(), [&](const NodePtr& n) {
          return n->kind() == "CustomResourceDefinition" && n->name() == crdName;
        });
        if (listed) continue;
        crd["apiVersion"] = "apiextensions.k8s.io/v1";
        crd["kind"] = "CustomResourceDefinition";
        out.objects.push_back(makeNode(std::move(crd)));
      }
    }
  }
  return out;
}

util::Status getFluxInventory(const util::ContextPtr& ctx, const unstructuredNode& fluxNode, tree::Tree& holder,
                              const ConnectionPtr& conn, InventoryPath& path) {
  const auto& object = fluxNode.fluxObject();
  if (!object) return {};
  auto applied = fluxNode.kind() == "Kustomization" ? getKustomizationInventory(ctx, *object, conn)
                                                     : getHelmReleaseInventory(ctx, *object, conn);
  if (!applied) return util::fail(applied.error());

  std::vector<std::string> namespaces;
  for (const auto& node : applied->objects) {
    if (!node->namespace_().empty()) appendUniq(namespaces, node->namespace_());
  }
  ResourcesMap index;
  if (!namespaces.empty()) {
    auto built = GetResourcesMap(ctx, namespaces, *applied->connection);
    if (built) {
      index = std::move(*built);
    } else {
      util::logSafe("Failed build resource map: {}", built.error().message());
    }
  }

  for (const auto& listed : applied->objects) {
    NodePtr node = listed;
    if (!listed->uid().empty()) {
      if (auto it = index.find(listed->uid()); it != index.end()) node = it->second;
    }
    auto sub = holder.Add(node);
    logStatusError(*listed, *node);
    addOwnedNodes(*node, *sub);
    if (!listed->fluxObject()) continue;
    std::string key = pathKey(*applied->connection, *listed);
    if (std::find(path.begin(), path.end(), key) != path.end()) continue;
    path.push_back(key);
    auto nested = getFluxInventory(ctx, *listed, *sub, applied->connection, path);
    path.pop_back();
    if (!nested) {
      util::logSafe("Failed to get flux inventory for {} {}: {}", listed->kind(), listed->namespacedName(),
                 nested.error().message());
    }
  }
  return {};
}

std::string inventoryPathKey(const Connection& conn, const unstructuredNode& node) { return pathKey(conn, node); }

}  // namespace quarnctl::inventory
