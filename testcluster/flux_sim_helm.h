// Helm's side of a simulated HelmRelease: the rendered manifest and the
// release storage Secret ("sh.helm.release.v1.<name>.v<version>") that Helm
// writes for every release version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarnctl::testcluster::fluxsim {

struct HelmReleaseRecord {
  std::string name;  // the Helm release name
  std::string ns;    // where its objects live
  int version = 1;
  std::string chartName;
  std::string chartVersion;
  std::string status;  // "deployed", "failed", "superseded"
  std::string description;
  std::string manifest;
  std::string firstDeployed;  // RFC 3339
  std::string lastDeployed;
};

std::string releaseSecretName(std::string_view releaseName, int version);

// A YAML stream as `helm template` prints it: "---", a "# Source:" comment
// and the object, per object.
std::string renderManifest(const std::vector<nlohmann::json>& objects, std::string_view chartName);

// The storage Secret of one release version. Helm stores base64(gzip(JSON
// record)) as the value of data.release; the API then shows that text
// base64-encoded once more, as it does with all Secret data.
nlohmann::json releaseStorageSecret(const HelmReleaseRecord& record, std::string_view storageNs);

// YAML text of a JSON value (block style; strings quoted where YAML could
// read them as something else).
std::string toYaml(const nlohmann::json& value);

}  // namespace quarnctl::testcluster::fluxsim
