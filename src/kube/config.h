// Connection settings for one API server, loaded the way kubectl loads them:
// --kubeconfig, else $KUBECONFIG (merged), else ~/.kube/config, else the
// in-cluster service account; then the command-line overrides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/kubeconfig.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarnctl::kube {

class Credentials;

// The standard connection options that the command line fills. Empty texts
// and false mean "not given".
struct ConnectionOptions {
  std::string kubeconfig;
  std::string clientCertificate;
  std::string clientKey;
  std::string token;
  std::string impersonate;  // --as
  std::string impersonateUID;
  std::vector<std::string> impersonateGroups;
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::string context;
  std::string server;
  std::string tlsServerName;
  bool insecureSkipTLSVerify = false;
  std::string certificateAuthority;
  std::string requestTimeout = "30s";  // "0": no timeout
  bool disableCompression = false;
  // Not options of their own: callers set them after registration. A
  // negative value switches client-side rate limiting off.
  float qps = 0;  // 0: the default
  int burst = 0;  // 0: the default
};

// Server warnings ("Warning" response headers): code, agent, text.
using WarningHandler = std::function<void(int code, const std::string& agent, const std::string& text)>;

struct Config {
  std::string host;  // https://host:port[/prefix]
  // TLS. PEM texts in memory: files are read while loading, never written.
  std::string caData;
  std::string certData;
  std::string keyData;
  bool insecure = false;
  std::string tlsServerName;
  std::string proxyURL;
  // Authentication.
  std::string bearerToken;
  std::string bearerTokenFile;  // re-read every minute and after a 401; wins over bearerToken
  std::string username;         // basic authentication
  std::string password;
  std::optional<AuthProviderConfig> authProvider;  // oidc: its id-token while unexpired
  std::optional<ExecConfig> exec;                  // only when nothing above is given
  Impersonation impersonate;
  // Behaviour.
  util::Duration timeout{0};  // per request; 0: none
  // Client-side rate limit; negative: none. Generous by default so that
  // paging through large lists is not held back.
  float qps = 50;
  int burst = 300;
  bool disableCompression = false;
  std::string userAgent;          // empty: quarnctl/<version>
  WarningHandler warningHandler;  // empty: warnings are logged
  std::string contextName;        // the kubeconfig context chosen; empty when none
  // The namespace of the chosen context ("default" when it names none).
  std::string namespace_ = "default";

  Config();

  // Whether requests use TLS. Credentials are only ever sent over TLS.
  bool secure() const;

  // Token-file and exec-plugin state, made with the Config and shared by its
  // copies so that every client made from them uses one credential cache.
  const std::shared_ptr<Credentials>& credentials() const { return credentials_; }

  // A copy with another per-request timeout (same credentials).
  Config withTimeout(util::Duration timeout) const;

 private:
  std::shared_ptr<Credentials> credentials_;
};

// Where loading looks besides the options: the environment (KUBECONFIG,
// HOME, KUBERNETES_SERVICE_HOST/PORT) and the service account folder.
// Tests replace them; the defaults read the real process environment.
struct LoadEnvironment {
  std::function<std::optional<std::string>(const std::string& name)> getenv;  // empty: ::getenv
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// Loads from the kubeconfig files/in-cluster settings and applies the options.
util::Result<Config> loadConfig(const ConnectionOptions& options, const LoadEnvironment& env = {});

// The namespace the options resolve to: --namespace, else the context's, else
// "default"; for callers that only need the namespace.
util::Result<std::string> resolvedNamespace(const ConnectionOptions& options, const LoadEnvironment& env = {});

// The names of the contexts of the kubeconfig the options read, sorted.
util::Result<std::vector<std::string>> contextNames(const ConnectionOptions& options, const LoadEnvironment& env = {});

// Builds a Config from kubeconfig bytes taken from outside (a cluster Secret),
// using its current context. Exec plugins and fields naming local files are
// refused; inline data and tokens work.
util::Result<Config> configFromKubeconfigData(std::string_view data);

// The User-Agent sent on every request: "quarnctl/" and the version.
std::string defaultUserAgent();

}  // namespace quarnctl::kube
