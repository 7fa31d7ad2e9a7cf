// The kubeconfig file as kubectl reads it: named clusters, users and
// contexts, and the current context. Preferences and extensions are ignored.
// Several files merge into one: per name the first definition wins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quarnctl::kube {

// The exec credential plugin of a kubeconfig user.
struct ExecConfig {
  std::string apiVersion;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // Never, IfAvailable, Always ("" means IfAvailable)
  std::string installHint;
  std::string configDir;  // folder of the kubeconfig, for relative commands
};

// Who requests are made as instead of the authenticated user: a user's
// as, as-uid, as-groups and as-user-extra, or the --as flags.
struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  bool empty() const { return user.empty() && uid.empty() && groups.empty() && extra.empty(); }
};

// File paths below are already resolved against the folder of the file that
// names them (kept as written for data that came from no file). "-data"
// fields hold the base64 text as written.
struct KubeconfigCluster {
  std::string server;
  std::string tlsServerName;
  bool insecureSkipTLSVerify = false;
  std::string certificateAuthority;
  std::string certificateAuthorityData;
  std::string proxyURL;
  bool disableCompression = false;
};

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;
};

// A kubeconfig user (kubectl's "AuthInfo").
struct KubeconfigUser {
  std::string clientCertificate;
  std::string clientCertificateData;
  std::string clientKey;
  std::string clientKeyData;
  std::string token;
  std::string tokenFile;
  std::string username;
  std::string password;
  Impersonation impersonate;
  std::optional<AuthProviderConfig> authProvider;
  std::optional<ExecConfig> exec;  // configDir: the folder of its file
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
  std::string currentContext;

  bool empty() const { return clusters.empty() && users.empty() && contexts.empty() && currentContext.empty(); }
  // Adds the entries of a file of lower precedence: names defined here
  // already keep their definition, and so does a current context.
  void mergeFrom(Kubeconfig&& later);
};

// Parses one kubeconfig document. `origin` names the file in errors (empty
// for data that came from elsewhere); relative paths resolve against `dir`
// (empty: kept as written).
util::Result<Kubeconfig> parseKubeconfig(std::string_view text, const std::string& origin, const std::string& dir);

}  // namespace quarnctl::kube
