/*
 * Writes JSON objects as YAML text and packs a release record into the Secret that Helm would
 * store. toYaml() walks a value recursively through emit(), which leaves leaves and empty
 * containers to scalar(); renderManifest() joins the results into one stream.
 * releaseStorageSecret() stores the manifest text it is given and renders nothing itself. The
 * functions share no state, and only the modifiedAt label depends on the time of the call.
 */
#include "testcluster/flux_sim_helm.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/gzip.h"
#include "util/text.h"

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;

namespace {

// Plain scalars that YAML reads back as the same string; anything else is
// written as a JSON string, which is valid YAML.
bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kReserved[] = {"true",  "false", "yes", "no",   "on",   "off",   "null", "True",
                                                   "False", "Yes",   "No",  "Null", "TRUE", "FALSE", "NULL", "~"};
  for (auto r : kReserved) {
    if (s == r) return false;
  }
  // Quotes more than YAML strictly needs: "6.5.0" would stay a string, but "1.10" would come back
  // as a number, so every leading digit or sign is refused.
  if (std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '-' || s.front() == '.' || s.front() == '+') {
    return false;
  }
  // An allowlist, so blanks, colons and hashes force quotes: "nginx:1.27" is quoted, "apps/v1" is
  // not.
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '/' || c == '-' || c == '_'; });
}

std::string scalar(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return plainSafe(s) ? s : json(s).dump();
  }
  return v.dump();
}

// Empty objects and arrays go on the key's line as {} or [], because block style has no way to
// show them.
bool inlineValue(const json& v) { return !v.is_structured() || v.empty(); }

void emit(const json& v, size_t indent, std::string& out) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      // Keys pass through scalar() too, so a key such as "true" is quoted.
      out += pad + scalar(json(key)) + ":";
      if (inlineValue(item)) {
        out += " " + scalar(item) + "\n";
      } else {
        out += "\n";
        // Sequences under a key sit at the key's own indentation, as
        // Kubernetes manifests are usually written.
        emit(item, item.is_array() ? indent : indent + 2, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (inlineValue(item)) {
        out += pad + "- " + scalar(item) + "\n";
        continue;
      }
      std::string nested;
      // Rendered two columns deeper, then dashed: at indent 0, "  name: web" and "  port: 80"
      // become "- name: web" and "  port: 80", which keeps the keys aligned.
      emit(item, indent + 2, nested);
      // The first line of the item carries the dash in place of two blanks.
      nested.replace(indent, 2, "- ");
      out += nested;
    }
  } else {
    out += pad + scalar(v) + "\n";
  }
}

}  // namespace

std::string toYaml(const json& value) {
  std::string out;
  emit(value, 0, out);
  return out;
}

std::string releaseSecretName(std::string_view releaseName, int version) {
  return fmt::format("sh.helm.release.v1.{}.v{}", releaseName, version);
}

std::string renderManifest(const std::vector<json>& objects, std::string_view chartName) {
  std::string out;
  for (const auto& obj : objects) {
    // The path is made from the kind alone: a Deployment of chart podinfo gives
    // "podinfo/templates/deployment.yaml", and two objects of one kind share a path.
    out += fmt::format("---\n# Source: {}/templates/{}.yaml\n", chartName, util::toLower(obj.value("kind", "")));
    out += toYaml(obj);
  }
  return out;
}

// The status and version stand both in the labels and inside the compressed record, so a change of
// status needs the whole Secret built anew. storageNs may differ from the namespace the release's
// objects live in.
json releaseStorageSecret(const HelmReleaseRecord& r, std::string_view storageNs) {
  json record = {
      {"name", r.name},
      {"namespace", r.ns},
      {"version", r.version},
      {"info",
       {{"first_deployed", r.firstDeployed},
        {"last_deployed", r.lastDeployed},
        {"deleted", ""},
        {"description", r.description},
        {"status", r.status}}},
      {"chart",
       {{"metadata",
         {{"apiVersion", "v2"}, {"name", r.chartName}, {"version", r.chartVersion}, {"appVersion", r.chartVersion}}}}},
      {"config", json::object()},
      {"manifest", r.manifest},
  };
  // The first of the two base64 layers; the second is added where data.release is filled below.
  std::string helmValue = util::base64Encode(util::gzipCompress(record.dump(), 1).value());
  // Real seconds since the Unix epoch, not simulated time; written as text because label values
  // must be strings.
  auto modifiedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"type", "helm.sh/release.v1"},
      {"metadata",
       {{"name", releaseSecretName(r.name, r.version)},
        {"namespace", storageNs},
        {"labels",
         {{"owner", "helm"},
          {"name", r.name},
          {"status", r.status},
          {"version", std::to_string(r.version)},
          {"modifiedAt", std::to_string(modifiedAt)}}}}},
      {"data", {{"release", util::base64Encode(helmValue)}}},
  };
}

}  // namespace quarnctl::testcluster::fluxsim
