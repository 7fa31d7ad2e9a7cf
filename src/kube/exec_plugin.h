// Runs a kubeconfig's exec credential plugin the way kubectl does and reads
// the ExecCredential it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {

struct Config;
struct ExecConfig;

struct ExecCredential {
  std::string token;
  std::string certData;  // PEM, with keyData
  std::string keyData;
  std::optional<long long> expiry;  // seconds since the epoch
};

// The ExecCredential a plugin printed: every field read with its type
// checked, as a decoder of the typed object would.
util::Result<ExecCredential> decodeExecCredential(const std::string& output, const ExecConfig& exec);

// Runs the plugin with KUBERNETES_EXEC_INFO describing `config`. Its
// standard output is the credential (never logged), its standard error goes
// to ours, and its standard input is ours only when it may interact. A
// plugin that does not finish within `timeout` (when positive), or before
// `ctx` ends, is killed: a run never waits for ever.
util::Result<ExecCredential> runExecPlugin(const ExecConfig& exec, const Config& config,
                                           std::chrono::milliseconds timeout, const util::ContextPtr& ctx);

}  // namespace quarnctl::kube
