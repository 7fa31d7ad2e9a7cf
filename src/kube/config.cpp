#include "kube/config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "kube/credentials.h"
#include "util/yaml_json.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::Error;
using util::fail;
using util::Result;

std::string defaultUserAgent() { return std::string("quarnctl/") + QUARNCTL_VERSION; }

std::shared_ptr<Credentials> Config::credentials() const {
  // Made on first use (loading makes it at once); copies made afterwards
  // share it. Atomic so that two clients made at once from one Config agree.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto current = std::atomic_load(&credentials_);
  if (!current) {
    auto fresh = std::make_shared<Credentials>();
    current = std::atomic_compare_exchange_strong(&credentials_, &current, fresh) ? fresh : current;
  }
#pragma GCC diagnostic pop
  return current;
}

Config Config::withTimeout(util::Duration t) const {
  credentials();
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

std::string resolvePath(const std::string& path, const std::string& dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  if (path.starts_with("~/")) return path;  // expanded later against HOME
  return dir + "/" + path;
}

std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool boolean(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The kubeconfig files merged: per name, the first file that defines a
// cluster, user or context wins, and so does the first current-context.
struct Merged {
  std::map<std::string, json> clusters;
  std::map<std::string, json> users;
  std::map<std::string, json> contexts;
  std::string currentContext;
  std::string firstFileDir;
  bool empty() const { return clusters.empty() && users.empty() && contexts.empty() && currentContext.empty(); }
};

// origin names the file in errors; empty for data that came from elsewhere.
Result<json> parseKubeconfig(std::string_view text, const std::string& origin) {
  std::string where = origin.empty() ? "invalid kubeconfig" : fmt::format("error loading config file \"{}\"", origin);
  auto doc = util::parseYaml(text);
  if (!doc) return fail(util::errorf("{}: {}", where, doc.error()));
  if (doc->is_null()) return json::object();
  if (!doc->is_object()) return fail(fmt::format("{}: the kubeconfig is not a mapping", where));
  return *doc;
}

// Merges one kubeconfig document, resolving relative file paths against dir
// (empty dir: paths stay as written).
Status mergeDocument(Merged& merged, const json& doc, const std::string& dir, const std::string& origin) {
  auto section = [&](const char* listKey, const char* itemKey, std::map<std::string, json>& into,
                     const std::vector<const char*>& pathFields) -> util::Status {
    auto it = doc.find(listKey);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_array()) {
      return fail(fmt::format("error loading config file \"{}\": {} is not a list", origin, listKey));
    }
    for (const auto& entry : *it) {
      std::string name = str(entry, "name");
      if (name.empty() || into.contains(name)) continue;
      json value = entry.is_object() && entry.contains(itemKey) && entry[itemKey].is_object() ? entry[itemKey]
                                                                                               : json::object();
      for (const char* field : pathFields) {
        if (value.contains(field) && value[field].is_string()) {
          value[field] = resolvePath(value[field].get<std::string>(), dir);
        }
      }
      if (value.contains("exec") && value["exec"].is_object()) value["exec"]["__dir"] = dir;
      into.emplace(std::move(name), std::move(value));
    }
    return {};
  };
  if (auto s = section("clusters", "cluster", merged.clusters, {"certificate-authority"}); !s) return s;
  if (auto s = section("users", "user", merged.users, {"client-certificate", "client-key", "tokenFile"}); !s) return s;
  if (auto s = section("contexts", "context", merged.contexts, {}); !s) return s;
  if (merged.currentContext.empty()) merged.currentContext = str(doc, "current-context");
  return {};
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

Result<Merged> loadMerged(const ConnectionOptions& o, const LoadEnvironment& env) {
  Merged merged;
  Sources sources = kubeconfigSources(o, env);
  for (const auto& file : sources.files) {
    if (!sources.explicitFile && !fileExists(file)) continue;  // kubectl skips missing KUBECONFIG entries
    auto text = readFile(file);
    if (!text) {
      if (sources.explicitFile) return fail(util::errorf("stat {}: no such file or directory", file));
      continue;
    }
    auto doc = parseKubeconfig(*text, file);
    if (!doc) return fail(doc.error());
    if (merged.firstFileDir.empty()) merged.firstFileDir = dirOf(file);
    if (auto s = mergeDocument(merged, *doc, dirOf(file), file); !s) return fail(s.error());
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
  if (!text) return fail(fmt::format("unable to read {} {} for {} due to {}", what, path, owner, text.error().message()));
  return text;
}

Result<std::string> decodeData(const json& obj, const char* field, const std::string& owner) {
  std::string text = str(obj, field);
  auto decoded = util::base64Decode(text);
  if (!decoded) return fail(fmt::format("invalid base64 in {} of {}", field, owner));
  return *decoded;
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

Result<ExecConfig> parseExec(const json& exec, const std::string& owner) {
  ExecConfig e;
  e.apiVersion = str(exec, "apiVersion");
  e.command = str(exec, "command");
  e.installHint = str(exec, "installHint");
  e.interactiveMode = str(exec, "interactiveMode");
  e.provideClusterInfo = boolean(exec, "provideClusterInfo");
  e.configDir = str(exec, "__dir");
  if (e.command.empty()) return fail(fmt::format("invalid configuration: exec plugin of {}: command must be specified", owner));
  if (e.apiVersion != "client.authentication.k8s.io/v1" && e.apiVersion != "client.authentication.k8s.io/v1beta1") {
    return fail(fmt::format("exec plugin: invalid apiVersion \"{}\"", e.apiVersion));
  }
  if (!e.interactiveMode.empty() && e.interactiveMode != "Never" && e.interactiveMode != "IfAvailable" &&
      e.interactiveMode != "Always") {
    return fail(fmt::format("invalid configuration: exec plugin of {}: invalid interactiveMode \"{}\"", owner,
                            e.interactiveMode));
  }
  if (auto it = exec.find("args"); it != exec.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) e.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = exec.find("env"); it != exec.end() && it->is_array()) {
    for (const auto& v : *it) e.env.emplace_back(str(v, "name"), str(v, "value"));
  }
  return e;
}

// Fields that name local files or run programs: refused in a kubeconfig that
// came from a cluster Secret, whose author must not reach our files or run
// commands on this machine.
Status checkSafe(const json& cluster, const json& user) {
  for (const char* field : {"certificate-authority"}) {
    if (!str(cluster, field).empty()) {
      return fail(fmt::format("kubeconfig cluster field \"{}\" names a local file, which is not allowed here", field));
    }
  }
  for (const char* field : {"client-certificate", "client-key", "tokenFile"}) {
    if (!str(user, field).empty()) {
      return fail(fmt::format("kubeconfig user field \"{}\" names a local file, which is not allowed here", field));
    }
  }
  if (user.is_object() && user.contains("exec") && !user["exec"].is_null()) {
    return fail("kubeconfig user uses an exec credential plugin, which is not allowed here");
  }
  if (user.is_object() && user.contains("auth-provider") && !user["auth-provider"].is_null()) {
    return fail("kubeconfig user uses an auth provider, which is not allowed here");
  }
  return {};
}

// Picks context, cluster and user and builds the Config; the options override
// what the files say. `safe` refuses file and exec fields.
Result<Config> build(const Merged& merged, const ConnectionOptions& o, const LoadEnvironment& env, bool safe) {
  std::string contextName = !o.context.empty() ? o.context : merged.currentContext;
  json context = json::object();
  if (!contextName.empty()) {
    auto it = merged.contexts.find(contextName);
    if (it == merged.contexts.end()) {
      if (merged.empty() && o.context.empty()) return fail(kNoConfiguration);
      return fail(fmt::format("context \"{}\" does not exist", contextName));
    }
    context = it->second;
  }
  std::string clusterName = !o.cluster.empty() ? o.cluster : str(context, "cluster");
  std::string userName = !o.user.empty() ? o.user : str(context, "user");
  // An entry named by a flag must exist; one named by the context may be
  // missing, as kubectl allows.
  auto pick = [](const std::map<std::string, json>& entries, const std::string& name, bool fromFlag,
                 const char* what) -> Result<json> {
    if (name.empty()) return json::object();
    auto it = entries.find(name);
    if (it != entries.end()) return it->second;
    if (fromFlag) return fail(fmt::format("{} \"{}\" does not exist", what, name));
    return json::object();
  };
  auto clusterEntry = pick(merged.clusters, clusterName, !o.cluster.empty(), "cluster");
  if (!clusterEntry) return fail(clusterEntry.error());
  auto userEntry = pick(merged.users, userName, !o.user.empty(), "user");
  if (!userEntry) return fail(userEntry.error());
  const json& cluster = *clusterEntry;
  const json& user = *userEntry;
  if (safe) {
    if (auto s = checkSafe(cluster, user); !s) return fail(s.error());
  }

  Config c;
  c.userAgent = defaultUserAgent();
  // Cluster.
  c.host = !o.server.empty() ? o.server : str(cluster, "server");
  if (c.host.empty()) {
    if (merged.empty() || clusterName.empty()) return fail(kNoConfiguration);
    return fail(fmt::format("invalid configuration: no server found for cluster \"{}\"", clusterName));
  }
  if (c.host.find("://") == std::string::npos) c.host = "https://" + c.host;
  while (c.host.size() > 8 && c.host.back() == '/') c.host.pop_back();
  c.insecure = o.insecureSkipTLSVerify || boolean(cluster, "insecure-skip-tls-verify");
  c.tlsServerName = !o.tlsServerName.empty() ? o.tlsServerName : str(cluster, "tls-server-name");
  c.proxyURL = str(cluster, "proxy-url");
  c.disableCompression = o.disableCompression || boolean(cluster, "disable-compression");
  // PEM material: a flag's file, else the entry's inline data, else its file.
  auto pem = [&env](const json& entry, const std::string& owner, const std::string& flagPath, const char* dataField,
                    const char* fileField, const char* what) -> Result<std::string> {
    if (!flagPath.empty()) return readNamedFile(what, flagPath, owner, env);
    if (!str(entry, dataField).empty()) return decodeData(entry, dataField, owner);
    if (!str(entry, fileField).empty()) return readNamedFile(what, str(entry, fileField), owner, env);
    return std::string();
  };
  std::string clusterOwner = fmt::format("cluster \"{}\"", clusterName);
  auto ca = pem(cluster, clusterOwner, o.certificateAuthority, "certificate-authority-data", "certificate-authority",
                "certificate-authority");
  if (!ca) return fail(ca.error());
  c.caData = std::move(*ca);
  if (o.insecureSkipTLSVerify) c.caData.clear();  // kubectl drops the CA when the flag asks for no check

  // User.
  std::string userOwner = fmt::format("user \"{}\"", userName);
  auto cert = pem(user, userOwner, o.clientCertificate, "client-certificate-data", "client-certificate", "client-cert");
  if (!cert) return fail(cert.error());
  auto key = pem(user, userOwner, o.clientKey, "client-key-data", "client-key", "client-key");
  if (!key) return fail(key.error());
  c.certData = std::move(*cert);
  c.keyData = std::move(*key);
  if (!o.token.empty()) {
    c.bearerToken = o.token;
  } else {
    c.bearerToken = str(user, "token");
    if (c.bearerToken.empty() && !str(user, "tokenFile").empty()) {
      c.bearerTokenFile = expandHome(str(user, "tokenFile"), env);
      // Read once now so that a missing file fails here rather than on the
      // first request; the credential cache re-reads it later.
      auto t = readNamedFile("token-file", c.bearerTokenFile, userOwner, env);
      if (!t) return fail(t.error());
    }
  }
  if (o.token.empty() && user.contains("exec") && user["exec"].is_object()) {
    auto e = parseExec(user["exec"], userOwner);
    if (!e) return fail(e.error());
    c.exec = std::move(*e);
  }
  c.impersonate.user = !o.impersonate.empty() ? o.impersonate : str(user, "as");
  c.impersonate.uid = !o.impersonateUID.empty() ? o.impersonateUID : str(user, "as-uid");
  if (!o.impersonateGroups.empty()) {
    c.impersonate.groups = o.impersonateGroups;
  } else if (auto it = user.find("as-groups"); it != user.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_string()) c.impersonate.groups.push_back(g.get<std::string>());
    }
  }
  if (auto it = user.find("as-user-extra"); it != user.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      auto& values = c.impersonate.extra[k];
      if (v.is_array()) {
        for (const auto& x : v) {
          if (x.is_string()) values.push_back(x.get<std::string>());
        }
      } else if (v.is_string()) {
        values.push_back(v.get<std::string>());
      }
    }
  }

  // Behaviour.
  auto timeout = parseRequestTimeout(o.requestTimeout);
  if (!timeout) return fail(timeout.error());
  c.timeout = *timeout;
  if (o.qps != 0) c.qps = o.qps;
  if (o.burst != 0) c.burst = o.burst;
  c.namespace_ = !o.namespace_.empty() ? o.namespace_ : str(context, "namespace");
  if (c.namespace_.empty()) c.namespace_ = "default";
  c.credentials();
  return c;
}

// The service account of a pod, used when no kubeconfig says anything.
Result<Merged> inClusterMerged(const LoadEnvironment& env) {
  auto host = envValue(env, "KUBERNETES_SERVICE_HOST");
  auto port = envValue(env, "KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty()) return fail(kNoConfiguration);
  std::string tokenFile = env.serviceAccountDir + "/token";
  if (!fileExists(tokenFile)) return fail(kNoConfiguration);
  std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  Merged m;
  m.clusters["in-cluster"] = {{"server", "https://" + h + ":" + *port},
                              {"certificate-authority", env.serviceAccountDir + "/ca.crt"}};
  m.users["in-cluster"] = {{"tokenFile", tokenFile}};
  json ctx = {{"cluster", "in-cluster"}, {"user", "in-cluster"}};
  if (auto ns = readFile(env.serviceAccountDir + "/namespace"); ns && !ns->empty()) {
    std::string n = *ns;
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    ctx["namespace"] = n;
  }
  m.contexts["in-cluster"] = ctx;
  m.currentContext = "in-cluster";
  return m;
}

Result<Merged> loadSources(const ConnectionOptions& options, const LoadEnvironment& env) {
  auto merged = loadMerged(options, env);
  if (!merged) return merged;
  // Like kubectl: the service account only when the files say nothing and
  // no server was given on the command line.
  if (merged->empty() && options.server.empty()) {
    if (auto ic = inClusterMerged(env)) return ic;
  }
  return merged;
}

}  // namespace

Result<Config> loadConfig(const ConnectionOptions& options, const LoadEnvironment& env) {
  try {
    auto merged = loadSources(options, env);
    if (!merged) return fail(merged.error());
    return build(*merged, options, env, false);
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
    auto doc = parseKubeconfig(data, "");
    if (!doc) return fail(doc.error());
    Merged merged;
    if (auto s = mergeDocument(merged, *doc, "", "kubeconfig"); !s) return fail(s.error());
    ConnectionOptions none;
    none.requestTimeout = "0";
    LoadEnvironment env;
    env.getenv = [](const std::string&) { return std::optional<std::string>(); };
    return build(merged, none, env, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("error loading kubeconfig: {}", e.what()));
  }
}

}  // namespace quarnctl::kube
