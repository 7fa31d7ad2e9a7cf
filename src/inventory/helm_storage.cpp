/*
 * Finds the objects a HelmRelease applied by reading the release record Helm keeps in a Secret.
 * getHelmReleaseInventory drives the steps: it checks the fields it needs, picks the cluster,
 * fetches and decodes the record of the latest release, splits its manifest into objects and reads
 * each from the cluster, then adds CRDs that the manifest does not list. A release without history
 * or without its Secret gives an empty inventory, while malformed data gives an error. The
 * decoding functions need no cluster and work on text alone.
 */
#include "inventory/helm_storage.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/discovery.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/json_fields.h"
#include "util/text.h"
#include "util/yaml_json.h"

namespace quarnctl::inventory {

using nlohmann::json;

util::Result<std::string> decodeReleaseData(std::string_view base64Text, size_t maxBytes) {
  auto raw = util::base64Decode(base64Text);
  if (!raw) return util::fail("illegal base64 data in the release record");
  // The gzip header decides, so a record stored uncompressed passes through as it is. `maxBytes`
  // limits only what is unpacked.
  if (util::hasGzipMagic(*raw)) return util::gunzip(*raw, maxBytes);
  return std::move(*raw);
}

util::Result<hrStorage> decodeReleaseRecord(std::string_view jsonText) {
  // With exceptions off, a syntax error yields a discarded value, which the next line tests.
  json doc = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::fail("the release record is not valid JSON");
  if (!doc.is_object()) {
    return util::fail(util::errorf("the release record is a JSON {}, not an object", doc.type_name()));
  }
  hrStorage out;
  // A missing field becomes an empty string; one of another type fails the whole record and is
  // named in the message.
  for (auto [key, into] : {std::pair{"name", &out.name}, std::pair{"manifest", &out.manifest}}) {
    auto value = util::checkedStringAt(doc, {key});
    if (!value) {
      return util::fail(
          util::errorf("the release record's \"{}\" is a {}, not a string", key, value.error().found->type_name()));
    }
    *into = value->value_or("");
  }
  return out;
}

namespace {

bool isObjectDocument(const json& doc) {
  if (!doc.is_object()) return false;
  // Without all three fields an object cannot be looked up in the cluster, so such documents are
  // dropped without an error.
  return !util::stringAt(doc, {"apiVersion"}).empty() && !util::stringAt(doc, {"kind"}).empty() &&
         !util::stringAt(doc, {"metadata", "name"}).empty();
}

bool isKustomizeConfig(const json& doc) {
  // The group tells kustomize's own build file from Flux's object of the same kind:
  // "kustomize.config.k8s.io/v1beta1" matches, "kustomize.toolkit.fluxcd.io/v1" does not and stays
  // in the inventory.
  return util::toLower(util::stringAt(doc, {"kind"})) == "kustomization" &&
         util::stringAt(doc, {"apiVersion"}).starts_with("kustomize.config.k8s.io/");
}

}  // namespace

util::Result<std::vector<json>> manifestObjects(std::string_view manifest) {
  // Manifests are text from the cluster: a tight node budget keeps alias
  // expansion from taking the process down.
  util::YamlLimits limits;
  limits.maxNodes = 1'000'000;
  auto docs = util::parseYamlStream(manifest, limits);
  if (!docs) return util::fail(docs.error());
  std::vector<json> out;
  for (auto& doc : *docs) {
    if (!doc.is_object() || isKustomizeConfig(doc)) continue;
    auto items = doc.find("items");
    // Any document with an `items` array is treated as a list: its items are taken and the wrapper
    // is dropped, whatever its kind. A List of a named ConfigMap and an item without a name gives
    // one object. Lists inside lists are not opened.
    if (items != doc.end() && items->is_array()) {
      for (auto& item : *items) {
        if (isObjectDocument(item) && !isKustomizeConfig(item)) out.push_back(std::move(item));
      }
      continue;
    }
    if (isObjectDocument(doc)) out.push_back(std::move(doc));
  }
  return out;
}

namespace {

// What the inventory read takes from a HelmRelease, its types checked.
struct HelmReleaseFields {
  std::string name, ns;
  std::string qualifiedName;     // namespace/name, for messages
  std::string storageNamespace;  // where Helm stores the release; the HelmRelease's own by default
  std::string targetNamespace;   // for manifest objects without a namespace
  std::string installCRDs, upgradeCRDs;
  // The latest release of status.history (highest version).
  std::optional<std::pair<std::string, int64_t>> latest;
};

util::Result<HelmReleaseFields> readHelmReleaseFields(const json& hr) {
  HelmReleaseFields f;
  f.name = util::stringAt(hr, {"metadata", "name"});
  f.ns = util::stringAt(hr, {"metadata", "namespace"});
  f.qualifiedName = f.ns + "/" + f.name;
  auto convertError = [&](const std::string& message) {
    return util::fail(util::errorf("failed to convert unstructured {} to HelmRelease: {}", f.qualifiedName, message));
  };
  // An absent field reads as empty; a value of the wrong type stops the conversion with an error
  // naming the HelmRelease.
  auto readText = [&](util::JsonPath path, std::string& into) -> util::Status {
    auto value = util::checkedStringAt(hr, path);
    if (!value) return convertError(value.error().message());
    into = value->value_or("");
    return {};
  };
  if (auto s = readText({"spec", "storageNamespace"}, f.storageNamespace); !s) return util::fail(s.error());
  if (auto s = readText({"spec", "targetNamespace"}, f.targetNamespace); !s) return util::fail(s.error());
  if (auto s = readText({"spec", "install", "crds"}, f.installCRDs); !s) return util::fail(s.error());
  if (auto s = readText({"spec", "upgrade", "crds"}, f.upgradeCRDs); !s) return util::fail(s.error());
  auto history = util::checkedArrayAt(hr, {"status", "history"});
  if (!history) return convertError(history.error().message());
  if (*history) {
    for (const auto& snapshot : **history) {
      if (!snapshot.is_object()) {
        return convertError(fmt::format("status.history: expected objects, got {}", snapshot.type_name()));
      }
      auto snapshotName = util::checkedStringAt(snapshot, {"name"});
      if (!snapshotName) return convertError(snapshotName.error().message());
      int64_t version = 0;
      // A snapshot without a version, or with a null one, counts as version 0.
      if (auto v = snapshot.find("version"); v != snapshot.end() && !v->is_null()) {
        if (!v->is_number_integer()) {
          return convertError(fmt::format("status.history.version: expected an integer, got {}", v->type_name()));
        }
        version = v->get<int64_t>();
      }
      // The order of the history does not matter: versions 3, 5, 4 give 5. The first snapshot is
      // taken whatever its version, and of equal versions the earlier one stays.
      if (!f.latest || version > f.latest->second) f.latest.emplace(snapshotName->value_or(""), version);
    }
  }
  // Still empty after this only when the HelmRelease itself has no namespace, a case
  // getHelmReleaseInventory tests before it reads the Secret.
  if (f.storageNamespace.empty()) f.storageNamespace = f.ns;
  return f;
}

// The release record's JSON text from Helm's storage Secret; nullopt when
// the Secret does not exist. The API delivers Secret data Base64-encoded, and
// the bytes stored are Helm's own Base64 text of the (gzipped) record.
util::Result<std::optional<std::string>> readReleaseRecordText(const util::ContextPtr& ctx, kube::Client& client,
                                                               const HelmReleaseFields& hr) {
  // Needs `latest` to be set, which the caller checks. Release "web" at version 3 is stored as
  // "sh.helm.release.v1.web.v3".
  std::string secretName = fmt::format("sh.helm.release.v1.{}.v{}", hr.latest->first, hr.latest->second);
  auto secret = client.get(ctx, {"", "v1", "secrets"}, hr.storageNamespace, secretName);
  if (!secret) {
    // A missing Secret is an ordinary outcome, kept apart from a failed read such as a denied one,
    // which is an error.
    if (util::isNotFound(secret.error())) return std::nullopt;
    return util::fail(util::errorf("failed to find the Helm storage object for HelmRelease '{}': {}", hr.qualifiedName,
                                   secret.error()));
  }
  const json* release = util::fieldAt(*secret, {"data", "release"});
  if (release == nullptr || !release->is_string()) {
    return util::fail(util::errorf("failed to decode the Helm storage object for HelmRelease '{}'", hr.qualifiedName));
  }
  // Removes the API's Base64 layer; decodeReleaseData then removes Helm's own.
  auto helmText = util::base64Decode(release->get<std::string>());
  if (!helmText) return util::fail("illegal base64 data in the Secret's release value");
  return decodeReleaseData(*helmText);
}

// The objects of the release's manifest.
util::Result<std::vector<json>> releaseObjects(std::string_view recordText, const HelmReleaseFields& hr) {
  auto record = decodeReleaseRecord(recordText);
  if (!record) {
    return util::fail(util::errorf("failed to decode the Helm storage object for HelmRelease '{}': {}",
                                   hr.qualifiedName, record.error()));
  }
  auto objects = manifestObjects(record->manifest);
  if (!objects) {
    return util::fail(util::errorf("failed to read the Helm storage object for HelmRelease '{}': {}", hr.qualifiedName,
                                   objects.error()));
  }
  return objects;
}

// Reads of the manifest's objects. Helm installs a namespaced object that
// names no namespace into the target namespace (the HelmRelease's own by
// default); the object is given it so that it is also listed that way.
std::vector<ReadRequest> readRequests(const util::ContextPtr& ctx, kube::Client& client, std::vector<json> objects,
                                      const HelmReleaseFields& hr) {
  std::vector<ReadRequest> requests;
  requests.reserve(objects.size());
  for (auto& obj : objects) {
    std::string objNs = util::stringAt(obj, {"metadata", "namespace"});
    if (objNs.empty()) {
      // Asked only for objects without a namespace. With target namespace "apps", a Deployment
      // that names none is read from "apps". For a cluster-scoped kind, or when the lookup fails,
      // the namespace stays empty and the object is still requested.
      auto namespaced = client.isNamespaced(ctx, util::stringAt(obj, {"apiVersion"}), util::stringAt(obj, {"kind"}));
      if (namespaced && *namespaced) {
        objNs = hr.targetNamespace.empty() ? hr.ns : hr.targetNamespace;
        obj["metadata"]["namespace"] = objNs;
      }
    }
    // Copied out before the next line moves the object into the request.
    std::string objName = util::stringAt(obj, {"metadata", "name"});
    requests.push_back({std::move(obj), std::move(objNs), std::move(objName)});
  }
  return requests;
}

bool managesCRDs(const HelmReleaseFields& hr) {
  // An unset policy counts like "Skip", so install "Create" with no upgrade policy is enough to
  // manage CRDs, and neither set is not.
  auto manages = [](const std::string& policy) { return !policy.empty() && policy != "Skip"; };
  return manages(hr.installCRDs) || manages(hr.upgradeCRDs);
}

// Adds the CRDs labelled as the release's that the manifest did not list
// (Helm installs those from the chart's crds folder). A failed list adds none.
void addReleaseCRDs(const util::ContextPtr& ctx, kube::Client& client, const HelmReleaseFields& hr,
                    std::vector<NodePtr>& objects) {
  kube::ListOptions options;
  options.labelSelector =
      fmt::format("helm.toolkit.fluxcd.io/name={},helm.toolkit.fluxcd.io/namespace={}", hr.name, hr.ns);
  // The namespace is empty because CRDs are cluster-scoped.
  auto crds = client.list(ctx, kube::crdResource(), "", options);
  if (!crds) return;
  for (auto& crd : crds->items) {
    std::string crdName = util::stringAt(crd, {"metadata", "name"});
    // A CRD can be both in the manifest and labelled; comparing names keeps it from appearing
    // twice.
    bool listed = std::any_of(objects.begin(), objects.end(), [&](const NodePtr& n) {
      return n->kind() == "CustomResourceDefinition" && n->name() == crdName;
    });
    if (listed) continue;
    // Items of a Kubernetes list usually come without their own apiVersion and kind, and the
    // comparison above relies on the kind of each node.
    crd["apiVersion"] = "apiextensions.k8s.io/v1";
    crd["kind"] = "CustomResourceDefinition";
    objects.push_back(makeNode(std::move(crd)));
  }
}

}  // namespace

util::Result<AppliedObjects> getHelmReleaseInventory(const util::ContextPtr& ctx, const json& helmRelease,
                                                     const ConnectionPtr& conn) {
  auto hr = readHelmReleaseFields(helmRelease);
  if (!hr) return util::fail(hr.error());
  // The HelmRelease may point to a remote cluster; the release Secret, the objects and the CRDs
  // are then all read there.
  auto cluster = clusterFor(ctx, helmRelease, hr->ns, conn);
  if (!cluster) return util::fail(cluster.error());
  AppliedObjects out{{}, *cluster};
  kube::Client& client = *out.connection->client;
  // Nothing has been installed yet, or there is nowhere to look. Returning here is also what lets
  // readReleaseRecordText use `latest` unchecked.
  if (hr->storageNamespace.empty() || !hr->latest) return out;

  auto recordText = readReleaseRecordText(ctx, client, *hr);
  if (!recordText) return util::fail(recordText.error());
  if (!*recordText) return out;
  auto objects = releaseObjects(**recordText, *hr);
  if (!objects) return util::fail(objects.error());
  // The objects own their data by now, so the record text, which can be large, is freed before the
  // cluster reads begin.
  recordText->reset();

  out.objects = readObjects(ctx, *out.connection, readRequests(ctx, client, std::move(*objects), *hr));
  // Must follow the read above, since it compares against the objects already in `out`.
  if (managesCRDs(*hr)) addReleaseCRDs(ctx, client, *hr, out.objects);
  return out;
}

}  // namespace quarnctl::inventory
