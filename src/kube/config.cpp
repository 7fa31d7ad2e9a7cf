#include "kube/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kube/credentials.h"
#include "project_version.h"
#include "util/base64.h"

namespace quarnctl::kube {

using util::fail;
using util::Result;

std::string defaultUserAgent() { return fmt::format("quarnctl/{}", kVersion); }

Config::Config() : credentials_(std::make_shared<Credentials>()) {}

Config Config::withTimeout(util::Duration t) const {
  Config copy = *this;
  copy.timeout = t;
  return copy;
}

namespace {

using Status = util::Status;

constexpr const char* kNoConfiguration =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable";

std::optional<std::string> envValue(const LoadEnvironment& env, const std::string& name) {
  if (env.getenv) return env.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail(fmt::format("open {}: {}", path, err == ENOENT ? "no such file or directory" : std::strerror(err)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The files kubectl would read, in precedence order, and whether a missing
// file is an error (only for --kubeconfig).
struct Sources {
  std::vector<std::string> files;
  bool explicitFile = false;
};

Sources kubeconfigSources(const ConnectionOptions& o, const LoadEnvironment& env) {
  Sources s;
  if (!o.kubeconfig.empty()) {
    s.files.push_back(o.kubeconfig);
    s.explicitFile = true;
    return s;
  }
  if (auto list = envValue(env, "KUBECONFIG"); list && !list->empty()) {
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string part(rest.substr(0, colon));
      if (!part.empty() && std::find(s.files.begin(), s.files.end(), part) == s.files.end()) s.files.push_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return s;
  }
  if (auto home = envValue(env, "HOME"); home && !home->empty()) s.files.push_back(*home + "/.kube/config");
  return s;
}

Result<Kubeconfig> loadFiles(const ConnectionOptions& o, const LoadEnvironment& env) {
  Kubeconfig merged;
  Sources sources = kubeconfigSources(o, env);
  for (const auto& file : sources.files) {
    if (!sources.explicitFile && !fileExists(file)) continue;  // kubectl skips missing KUBECONFIG entries
    auto text = readFile(file);
    if (!text) {
      if (sources.explicitFile) return fail(util::errorf("stat {}: no such file or directory", file));
      continue;
    }
    auto parsed = parseKubeconfig(*text, file, dirOf(file));
    if (!parsed) return fail(parsed.error());
    merged.mergeFrom(std::move(*parsed));
  }
  return merged;
}

// The service account of a pod, used when no kubeconfig says anything.
Result<Kubeconfig> inClusterKubeconfig(const LoadEnvironment& env) {
  auto host = envValue(env, "KUBERNETES_SERVICE_HOST");
  auto port = envValue(env, "KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty()) return fail(kNoConfiguration);
  std::string tokenFile = env.serviceAccountDir + "/token";
  if (!fileExists(tokenFile)) return fail(kNoConfiguration);
  std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  Kubeconfig k;
  auto& cluster = k.clusters["in-cluster"];
  cluster.server = "https://" + h + ":" + *port;
  cluster.certificateAuthority = env.serviceAccountDir + "/ca.crt";
  k.users["in-cluster"].tokenFile = tokenFile;
  auto& context = k.contexts["in-cluster"];
  context.cluster = "in-cluster";
  context.user = "in-cluster";
  if (auto ns = readFile(env.serviceAccountDir + "/namespace"); ns && !ns->empty()) {
    std::string n = *ns;
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    context.namespace_ = n;
  }
  k.currentContext = "in-cluster";
  return k;
}

Result<Kubeconfig> loadKubeconfig(const ConnectionOptions& options, const LoadEnvironment& env) {
  auto merged = loadFiles(options, env);
  if (!merged) return merged;
  // Like kubectl: the service account only when the files say nothing and
  // no server was given on the command line.
  if (merged->empty() && options.server.empty()) {
    if (auto ic = inClusterKubeconfig(env)) return ic;
  }
  return merged;
}

std::string expandHome(const std::string& path, const LoadEnvironment& env) {
  if (!path.starts_with("~/")) return path;
  auto home = envValue(env, "HOME");
  return home ? *home + path.substr(1) : path;
}

// Reads a PEM/token file named in the configuration in kubectl's words.
Result<std::string> readNamedFile(const std::string& what, const std::string& path, const std::string& owner,
                                  const LoadEnvironment& env) {
  auto text = readFile(expandHome(path, env));
  if (!text)
    return fail(fmt::format("unable to read {} {} for {} due to {}", what, path, owner, text.error().message()));
  return text;
}

// PEM material: a flag's file, else the entry's inline data, else its file.
Result<std::string> pem(const std::string& flagPath, const std::string& data, const std::string& file,
                        const char* dataField, const char* what, const std::string& owner, const LoadEnvironment& env) {
  if (!flagPath.empty()) return readNamedFile(what, flagPath, owner, env);
  if (!data.empty()) {
    auto decoded = util::base64Decode(data);
    if (!decoded) return fail(fmt::format("invalid base64 in {} of {}", dataField, owner));
    return *decoded;
  }
  if (!file.empty()) return readNamedFile(what, file, owner, env);
  return std::string();
}

Result<util::Duration> parseRequestTimeout(const std::string& text) {
  if (text.empty()) return util::Duration(0);
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::duration_cast<util::Duration>(std::chrono::seconds(std::stoll(text)));
  }
  auto d = util::parseDuration(text);
  if (!d || d->count() < 0) {
    return fail(
        "Invalid timeout value. Timeout must be a single integer in seconds, or an integer followed by a "
        "corresponding time unit (e.g. 1s | 2m | 3h)");
  }
  return *d;
}

Status checkExec(const ExecConfig& e, const std::string& owner) {
  if (e.command.empty())
    return fail(fmt::format("invalid configuration: exec plugin of {}: command must be specified", owner));
  if (e.apiVersion != "client.authentication.k8s.io/v1" && e.apiVersion != "client.authentication.k8s.io/v1beta1") {
    return fail(fmt::format("exec plugin: invalid apiVersion \"{}\"", e.apiVersion));
  }
  if (!e.interactiveMode.empty() && e.interactiveMode != "Never" && e.interactiveMode != "IfAvailable" &&
      e.interactiveMode != "Always") {
    return fail(fmt::format("invalid configuration: exec plugin of {}: invalid interactiveMode \"{}\"", owner,
                            e.interactiveMode));
  }
  return {};
}

// Fields that name local files or run programs: refused in a kubeconfig that
// came from a cluster Secret, whose author must not reach our files or run
// commands on this machine.
Status checkSafe(const KubeconfigCluster& cluster, const KubeconfigUser& user) {
  auto namesFile = [](const char* owner, const char* field) {
    return fail(fmt::format("kubeconfig {} field \"{}\" names a local file, which is not allowed here", owner, field));
  };
  if (!cluster.certificateAuthority.empty()) return namesFile("cluster", "certificate-authority");
  if (!user.clientCertificate.empty()) return namesFile("user", "client-certificate");
  if (!user.clientKey.empty()) return namesFile("user", "client-key");
  if (!user.tokenFile.empty()) return namesFile("user", "tokenFile");
  if (user.exec) return fail("kubeconfig user uses an exec credential plugin, which is not allowed here");
  if (user.authProvider) return fail("kubeconfig user uses an auth provider, which is not allowed here");
  return {};
}

// The entries the context and the options choose. Names are empty when
// nothing names an entry; an entry named but not defined is empty.
struct Selection {
  std::string contextName;
  KubeconfigContext context;
  std::string clusterName;
  KubeconfigCluster cluster;
  std::string userName;
  KubeconfigUser user;
};

Result<Selection> selectEntries(const Kubeconfig& kubeconfig, const ConnectionOptions& o) {
  Selection s;
  std::string contextName = !o.context.empty() ? o.context : kubeconfig.currentContext;
  s.contextName = contextName;
  if (!contextName.empty()) {
    auto it = kubeconfig.contexts.find(contextName);
    if (it == kubeconfig.contexts.end()) {
      if (kubeconfig.empty() && o.context.empty()) return fail(kNoConfiguration);
      return fail(fmt::format("context \"{}\" does not exist", contextName));
    }
    s.context = it->second;
  }
  s.clusterName = !o.cluster.empty() ? o.cluster : s.context.cluster;
  s.userName = !o.user.empty() ? o.user : s.context.user;
  // An entry named by a flag must exist; one named by the context may be
  // missing, as kubectl allows.
  auto pick = [](const auto& entries, const std::string& name, bool fromFlag, const char* what, auto& into) -> Status {
    if (name.empty()) return {};
    auto it = entries.find(name);
    if (it != entries.end()) {
      into = it->second;
    } else if (fromFlag) {
      return fail(fmt::format("{} \"{}\" does not exist", what, name));
    }
    return {};
  };
  if (auto st = pick(kubeconfig.clusters, s.clusterName, !o.cluster.empty(), "cluster", s.cluster); !st) {
    return fail(st.error());
  }
  if (auto st = pick(kubeconfig.users, s.userName, !o.user.empty(), "user", s.user); !st) return fail(st.error());
  return s;
}

// The server and how to trust it.
Status applyCluster(Config& c, const Selection& s, bool noConfiguration, const ConnectionOptions& o,
                    const LoadEnvironment& env) {
  const KubeconfigCluster& cluster = s.cluster;
  c.host = !o.server.empty() ? o.server : cluster.server;
  if (c.host.empty()) {
    if (noConfiguration || s.clusterName.empty()) return fail(kNoConfiguration);
    return fail(fmt::format("invalid configuration: no server found for cluster \"{}\"", s.clusterName));
  }
  if (c.host.find("://") == std::string::npos) c.host = "https://" + c.host;
  while (c.host.size() > 8 && c.host.back() == '/') c.host.pop_back();
  c.insecure = o.insecureSkipTLSVerify || cluster.insecureSkipTLSVerify;
  c.tlsServerName = !o.tlsServerName.empty() ? o.tlsServerName : cluster.tlsServerName;
  c.proxyURL = cluster.proxyURL;
  c.disableCompression = o.disableCompression || cluster.disableCompression;
  auto ca =
      pem(o.certificateAuthority, cluster.certificateAuthorityData, cluster.certificateAuthority,
          "certificate-authority-data", "certificate-authority", fmt::format("cluster \"{}\"", s.clusterName), env);
  if (!ca) return fail(ca.error());
  c.caData = std::move(*ca);
  if (o.insecureSkipTLSVerify) c.caData.clear();  // kubectl drops the CA when the flag asks for no check
  return {};
}

// Who the requests authenticate as, and whom they impersonate.
Status applyUser(Config& c, const Selection& s, const ConnectionOptions& o, const LoadEnvironment& env) {
  const KubeconfigUser& user = s.user;
  std::string owner = fmt::format("user \"{}\"", s.userName);
  auto cert = pem(o.clientCertificate, user.clientCertificateData, user.clientCertificate, "client-certificate-data",
                  "client-cert", owner, env);
  if (!cert) return fail(cert.error());
  auto key = pem(o.clientKey, user.clientKeyData, user.clientKey, "client-key-data", "client-key", owner, env);
  if (!key) return fail(key.error());
  c.certData = std::move(*cert);
  c.keyData = std::move(*key);
  if (!o.token.empty()) {
    c.bearerToken = o.token;
  } else {
    c.bearerToken = user.token;
    if (c.bearerToken.empty() && !user.tokenFile.empty()) {
      c.bearerTokenFile = expandHome(user.tokenFile, env);
      // Read once now so that a missing file fails here rather than on the
      // first request; the credential cache re-reads it later.
      auto t = readNamedFile("token-file", c.bearerTokenFile, owner, env);
      if (!t) return fail(t.error());
    }
  }
  if (o.token.empty() && user.exec) {
    if (auto st = checkExec(*user.exec, owner); !st) return st;
    c.exec = user.exec;
  }
  c.impersonate.user = !o.impersonate.empty() ? o.impersonate : user.impersonate.user;
  c.impersonate.uid = !o.impersonateUID.empty() ? o.impersonateUID : user.impersonate.uid;
  c.impersonate.groups = !o.impersonateGroups.empty() ? o.impersonateGroups : user.impersonate.groups;
  c.impersonate.extra = user.impersonate.extra;
  return {};
}

// The request timeout, rate limit and namespace.
Status applyContext(Config& c, const Selection& s, const ConnectionOptions& o) {
  auto timeout = parseRequestTimeout(o.requestTimeout);
  if (!timeout) return fail(timeout.error());
  c.timeout = *timeout;
  if (o.qps != 0) c.qps = o.qps;
  if (o.burst != 0) c.burst = o.burst;
  c.contextName = s.contextName;
  c.namespace_ = !o.namespace_.empty() ? o.namespace_ : s.context.namespace_;
  if (c.namespace_.empty()) c.namespace_ = "default";
  return {};
}

// Picks context, cluster and user and builds the Config; the options override
// what the files say. `safe` refuses file and exec fields.
Result<Config> build(const Kubeconfig& kubeconfig, const ConnectionOptions& o, const LoadEnvironment& env, bool safe) {
  auto selection = selectEntries(kubeconfig, o);
  if (!selection) return fail(selection.error());
  if (safe) {
    if (auto st = checkSafe(selection->cluster, selection->user); !st) return fail(st.error());
  }
  Config c;
  c.userAgent = defaultUserAgent();
  if (auto st = applyCluster(c, *selection, kubeconfig.empty(), o, env); !st) return fail(st.error());
  if (auto st = applyUser(c, *selection, o, env); !st) return fail(st.error());
  if (auto st = applyContext(c, *selection, o); !st) return fail(st.error());
  return c;
}

}  // namespace

Result<Config> loadConfig(const ConnectionOptions& options, const LoadEnvironment& env) {
  try {
    auto kubeconfig = loadKubeconfig(options, env);
    if (!kubeconfig) return fail(kubeconfig.error());
    return build(*kubeconfig, options, env, false);
  } catch (const std::exception& e) {
    return fail(fmt::format("error loading kubeconfig: {}", e.what()));
  }
}

Result<std::string> resolvedNamespace(const ConnectionOptions& options, const LoadEnvironment& env) {
  if (!options.namespace_.empty()) return options.namespace_;
  auto config = loadConfig(options, env);
  if (!config) return fail(config.error());
  return config->namespace_;
}

Result<Config> configFromKubeconfigData(std::string_view data) {
  try {
    auto kubeconfig = parseKubeconfig(data, "", "");
    if (!kubeconfig) return fail(kubeconfig.error());
    ConnectionOptions none;
    none.requestTimeout = "0";
    LoadEnvironment env;
    env.getenv = [](const std::string&) { return std::optional<std::string>(); };
    return build(*kubeconfig, none, env, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("error loading kubeconfig: {}", e.what()));
  }
}

}  // namespace quarnctl::kube
