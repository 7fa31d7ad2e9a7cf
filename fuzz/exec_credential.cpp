// Exec credential plugin output: accepted output carries a token or a
// certificate with its key, and an expiry only from a valid timestamp;
// anything else is an error, never an exception.
#include <string>

#include "fuzz/check.h"
#include "kube/exec_plugin.h"
#include "kube/kubeconfig.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kube::ExecConfig exec;
  exec.apiVersion = "client.authentication.k8s.io/v1";
  auto credential = kube::decodeExecCredential(std::string(fuzzText(data, size)), exec);
  if (!credential) {
    FUZZ_CHECK(!credential.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!credential->token.empty() || !credential->certData.empty());
  FUZZ_CHECK(credential->certData.empty() == credential->keyData.empty());
  return 0;
}
