#include "inventory/helm_storage.h"

#include <zlib.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "inventory/json_fields.h"
#include "kube/base64.h"
#include "util/yaml_json.h"

namespace quarnctl::inventory {

using nlohmann::json;

util::Result<std::string> gunzip(std::string_view data, size_t maxBytes) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return util::fail("gzip: cannot initialise decompression");
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(buf) - zs.avail_out;
    if (out.size() + produced > maxBytes) {
      return util::fail(util::errorf("gzip: decompressed data exceeds the limit of {} bytes", maxBytes));
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_DATA_ERROR) {
      return util::fail(util::errorf("gzip: invalid data: {}", zs.msg ? zs.msg : "corrupt stream"));
    }
    if (rc == Z_MEM_ERROR) return util::fail("gzip: out of memory");
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      return util::fail("gzip: unexpected EOF");
    }
    if (rc != Z_OK) return util::fail(util::errorf("gzip: decompression failed ({})", rc));
  }
}

util::Result<std::string> decodeReleaseData(std::string_view base64Text, size_t maxBytes) {
  auto raw = kube::base64Decode(base64Text);
  if (!raw) return util::fail("illegal base64 data in the release record");
  if (raw->size() >= 3 && static_cast<unsigned char>((*raw)[0]) == 0x1f &&
      static_cast<unsigned char>((*raw)[1]) == 0x8b && static_cast<unsigned char>((*raw)[2]) == 0x08) {
    return gunzip(*raw, maxBytes);
  }
  return std::move(*raw);
}

util::Result<hrStorage> decodeReleaseRecord(std::string_view jsonText) {
  json doc = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::fail("the release record is not valid JSON");
  if (!doc.is_object()) {
    return util::fail(util::errorf("the release record is a JSON {}, not an object", doc.type_name()));
  }
  hrStorage out;
  for (auto [key, into] : {std::pair{"name", &out.Name}, std::pair{"manifest", &out.Manifest}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return util::fail(util::errorf("the release record's \"{}\" is a {}, not a string", key, it->type_name()));
    }
    *into = it->get<std::string>();
  }
  return out;
}

namespace {

bool isObjectDocument(const json& doc) {
  if (!doc.is_object()) return false;
  auto meta = doc.find("metadata");
  return !stringAt(doc, {"apiVersion"}).empty() && !stringAt(doc, {"kind"}).empty() &&
         meta != doc.end() && meta->is_object() && !stringAt(*meta, {"name"}).empty();
}

bool isKustomizeConfig(const json& doc) {
  std::string kind = stringAt(doc, {"kind"});
  for (auto& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return kind == "kustomization" && stringAt(doc, {"apiVersion"}).starts_with("kustomize.config.k8s.io/");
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
