// Kubeconfig files: a file parses into its entries or is an error; relative
// file paths in it are resolved against the file's folder.
#include <string>

#include "fuzz/check.h"
#include "kube/kubeconfig.h"

using namespace quarnctl;

namespace {
bool resolved(const std::string& path) { return path.empty() || path.front() == '/'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = kube::parseKubeconfig(fuzzText(data, size), "fuzz.yaml", "/kubeconfig-dir");
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  for (const auto& [name, cluster] : config->clusters) FUZZ_CHECK(resolved(cluster.certificateAuthority));
  for (const auto& [name, user] : config->users) {
    FUZZ_CHECK(resolved(user.clientCertificate));
    FUZZ_CHECK(resolved(user.clientKey));
    FUZZ_CHECK(resolved(user.tokenFile));
  }
  return 0;
}
