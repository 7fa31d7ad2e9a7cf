#include "inventory/helm_storage.h"

#include <nlohmann/json.hpp>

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
  if (util::hasGzipMagic(*raw)) return util::gunzip(*raw, maxBytes);
  return std::move(*raw);
}

util::Result<hrStorage> decodeReleaseRecord(std::string_view jsonText) {
  json doc = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::fail("the release record is not valid JSON");
  if (!doc.is_object()) {
    return util::fail(util::errorf("the release record is a JSON {}, not an object", doc.type_name()));
  }
  hrStorage out;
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
  return !util::stringAt(doc, {"apiVersion"}).empty() && !util::stringAt(doc, {"kind"}).empty() &&
         !util::stringAt(doc, {"metadata", "name"}).empty();
}

bool isKustomizeConfig(const json& doc) {
  return util::toLower(util::stringAt(doc, {"kind"})) == "kustomization" && util::stringAt(doc, {"apiVersion"}).starts_with("kustomize.config.k8s.io/");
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

}  // namespace quarnctl::inventory
