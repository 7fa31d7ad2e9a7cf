/*
 * Turns command-line options, environment variables and kubeconfig files into one Config to
 * connect with. Loading merges the files or falls back to a pod's service account. build then
 * works in a fixed order: choose context, cluster and user, lay the options over them, collect the
 * problems, and fill the Config with server, trust, credentials and context settings. Later steps
 * rely on earlier ones, and the order also decides which message a user sees first. Kubeconfig
 * text from a cluster enters the same build with empty options, no environment and a stricter
 * check.
 */
#include "kube/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "kube/credentials.h"
#include "kube/proxy.h"
#include "kube/server_url.h"
#include "project_version.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/text.h"

namespace quarnctl::kube {

using util::fail;
using util::Result;

std::string defaultUserAgent() { return fmt::format("quarnctl/{}", kVersion); }

Config::Config() : credentials_(std::make_shared<Credentials>()) {}

bool Config::secure() const { return util::toLower(host.substr(0, 8)) == "https://"; }

Config Config::withTimeout(util::Duration t) const {
  Config copy = *this;
  copy.timeout = t;
  return copy;
}

namespace {

using Status = util::Status;

constexpr const char* kNoConfiguration =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable";

// A getenv function in `env` replaces the process environment completely: when it finds nothing,
// the real one is not asked. A variable set to "" comes back as an empty string, not as nullopt,
// so callers test for both.
std::optional<std::string> envValue(const LoadEnvironment& env, const std::string& name) {
  if (env.getenv) return env.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Tests by opening, so a file that exists but cannot be opened counts as missing too.
bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// Works on the text alone: "a/b" gives "a", "config" gives "." and "/config" gives "/", where a
// plain cut would leave an empty string.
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

// The first source that is set wins alone: the option, then KUBECONFIG, then the file under HOME.
// A KUBECONFIG of just ":" is set but names no file, and HOME is not tried after it.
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
      // Empty parts and repeats are dropped and the first position is kept: "a::b:a" gives a, then
      // b.
      if (!part.empty() && std::find(s.files.begin(), s.files.end(), part) == s.files.end()) s.files.push_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return s;
  }
  if (auto home = envValue(env, "HOME"); home && !home->empty()) s.files.push_back(*home + "/.kube/config");
  return s;
}

// Files are merged in the order of their precedence, so the loop must keep it. Files from
// KUBECONFIG or HOME may be missing or unreadable, but one that is read and does not parse fails
// the whole load. With no usable file the result is an empty Kubeconfig, not an error.
Result<Kubeconfig> loadFiles(const ConnectionOptions& o, const LoadEnvironment& env) {
  Kubeconfig merged;
  Sources sources = kubeconfigSources(o, env);
  for (const auto& file : sources.files) {
    if (!sources.explicitFile && !fileExists(file)) continue;  // kubectl skips missing KUBECONFIG entries
    auto text = util::readFile(file);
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
  // Handed on as a path, not as text, so that later re-reads pick up a renewed token.
  k.users["in-cluster"].tokenFile = tokenFile;
  auto& context = k.contexts["in-cluster"];
  context.cluster = "in-cluster";
  context.user = "in-cluster";
  // This file is optional. Without it the context names no namespace and applyContext falls back
  // to "default". Trailing newlines and spaces are cut, as they would end up in request paths.
  if (auto ns = util::readFile(env.serviceAccountDir + "/namespace"); ns && !ns->empty()) {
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
    // An error from here is dropped on purpose: the empty merge goes on, since KUBERNETES_MASTER
    // may still name a server in applyOverrides. If it does not, applyServer reports the missing
    // configuration.
    if (auto ic = inClusterKubeconfig(env)) return ic;
  }
  return merged;
}

// Reads a PEM file named in the configuration, in kubectl's words.
Result<std::string> readNamedFile(const std::string& what, const std::string& path, const std::string& owner) {
  auto text = util::readFile(path);
  if (!text)
    return fail(fmt::format("unable to read {} {} for {} due to {}", what, path, owner, text.error().message()));
  return text;
}

// PEM material from inline base64 data, else from a file.
Result<std::string> pem(const std::string& data, const std::string& file, const char* dataField, const char* what,
                        const std::string& owner) {
  // Inline data wins, and the file is then not read. With neither given the result is an empty
  // string, which callers take as "not configured" and not as an error.
  if (!data.empty()) {
    auto decoded = util::base64Decode(data);
    if (!decoded) return fail(fmt::format("invalid base64 in {} of {}", dataField, owner));
    return *decoded;
  }
  if (!file.empty()) return readNamedFile(what, file, owner);
  return std::string();
}

// Plain digits are seconds, so "30" means 30 s, while "2m" goes to parseDuration. Empty text and
// "0" both give zero. A number too large for std::stoll throws, and the try blocks around build
// turn that into an error.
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

// Fields that name local files or run programs: refused in a kubeconfig that
// came from a cluster Secret, whose author must not reach our files or run
// commands on this machine.
Status checkSafe(const KubeconfigCluster& cluster, const KubeconfigUser& user) {
  auto namesFile = [](const char* owner, const char* field) {
    return fail(fmt::format("kubeconfig {} field \"{}\" names a local file, which is not allowed here", owner, field));
  };
  // Looks at the chosen entries only, as build uses no others. The inline data fields stay
  // allowed, because they carry the material itself and lead to no file.
  if (!cluster.certificateAuthority.empty()) return namesFile("cluster", "certificate-authority");
  if (!user.clientCertificate.empty()) return namesFile("user", "client-certificate");
  if (!user.clientKey.empty()) return namesFile("user", "client-key");
  if (!user.tokenFile.empty()) return namesFile("user", "tokenFile");
  if (user.exec) return fail("kubeconfig user uses an exec credential plugin, which is not allowed here");
  if (user.authProvider) return fail("kubeconfig user uses an auth provider, which is not allowed here");
  return {};
}

// The entries the context and the options choose, with the command-line
// overrides applied the way kubectl merges them. Names are empty when
// nothing names an entry; an entry named but not defined is empty.
struct Selection {
  std::string contextName;
  KubeconfigContext context;
  std::string clusterName;
  KubeconfigCluster cluster;
  std::string userName;
  KubeconfigUser user;
};

// Picks the entries. An entry named by a flag must exist; one named by the
// context may be missing, as kubectl allows. The checks run in kubectl's
// order, so that the first message is the one kubectl would give.
Result<Selection> selectEntries(const Kubeconfig& kubeconfig, const ConnectionOptions& o) {
  Selection s;
  if (!o.user.empty() && !kubeconfig.users.contains(o.user)) {
    return fail(fmt::format("auth info \"{}\" does not exist", o.user));
  }
  if (!o.context.empty() && !kubeconfig.contexts.contains(o.context)) {
    return fail(fmt::format("context \"{}\" does not exist", o.context));
  }
  if (!o.cluster.empty() && !kubeconfig.clusters.contains(o.cluster)) {
    return fail(fmt::format("cluster \"{}\" does not exist", o.cluster));
  }
  // Both may be empty. Context, cluster and user then stay empty as well, unless options name a
  // cluster or user directly.
  std::string contextName = !o.context.empty() ? o.context : kubeconfig.currentContext;
  s.contextName = contextName;
  if (!contextName.empty()) {
    auto it = kubeconfig.contexts.find(contextName);
    if (it == kubeconfig.contexts.end()) {
      // Only current-context can lead here, because an unknown name in the options was refused
      // above.
      return fail(fmt::format("context was not found for specified context: {}", contextName));
    }
    s.context = it->second;
  }
  s.clusterName = !o.cluster.empty() ? o.cluster : s.context.cluster;
  s.userName = !o.user.empty() ? o.user : s.context.user;
  // A name without an entry leaves the default-constructed cluster or user in place. A cluster
  // that still has no server after the overrides is reported by applyServer.
  if (auto it = kubeconfig.clusters.find(s.clusterName); it != kubeconfig.clusters.end()) s.cluster = it->second;
  if (auto it = kubeconfig.users.find(s.userName); it != kubeconfig.users.end()) s.user = it->second;
  return s;
}

// The command-line options over the chosen entries. kubectl's rules: a
// --certificate-authority or --insecure-skip-tls-verify replaces all of the
// entry's trust settings; --server clears the entry's tls-server-name (only
// a --tls-server-name flag keeps one); other flags replace one field each.
void applyOverrides(Selection& s, const ConnectionOptions& o, const LoadEnvironment& env) {
  KubeconfigCluster& cluster = s.cluster;
  if (!o.server.empty()) cluster.server = o.server;
  // The variable is only a last resort, after the option and the entry's own server.
  if (cluster.server.empty()) cluster.server = envValue(env, "KUBERNETES_MASTER").value_or("");
  // The three fields change together. A CA option alone switches off the entry's insecure setting,
  // and the insecure option alone removes the entry's CA, which applyTrust would refuse beside it.
  // The inline data has to go as well, because pem prefers it to the file named by the option.
  if (o.insecureSkipTLSVerify || !o.certificateAuthority.empty()) {
    cluster.insecureSkipTLSVerify = o.insecureSkipTLSVerify;
    cluster.certificateAuthority = o.certificateAuthority;
    cluster.certificateAuthorityData.clear();
  }
  if (!o.tlsServerName.empty() || !o.server.empty()) cluster.tlsServerName = o.tlsServerName;
  // The option can only turn compression off; it cannot turn it back on for an entry that disables
  // it.
  cluster.disableCompression = cluster.disableCompression || o.disableCompression;

  KubeconfigUser& user = s.user;
  if (!o.clientCertificate.empty()) user.clientCertificate = o.clientCertificate;
  if (!o.clientKey.empty()) user.clientKey = o.clientKey;
  if (!o.token.empty()) user.token = o.token;
  if (!o.impersonate.empty()) user.impersonate.user = o.impersonate;
  if (!o.impersonateUID.empty()) user.impersonate.uid = o.impersonateUID;
  // Groups replace the entry's list as a whole and are not added to it.
  if (!o.impersonateGroups.empty()) user.impersonate.groups = o.impersonateGroups;
}

// What kubectl checks before it connects, with its messages: every problem
// of the user entry, then of the cluster entry.
std::vector<std::string> validate(const Selection& s) {
  std::vector<std::string> problems;
  const KubeconfigUser& u = s.user;
  const std::string& user = s.userName;
  // Reads the file just to learn whether it can be read. The text is dropped, and pem or
  // readNamedFile reads it again when the Config is filled.
  auto readable = [&problems](const std::string& path, const char* what, const std::string& owner) {
    if (auto text = util::readFile(path); !text) {
      problems.push_back(
          fmt::format("unable to read {} {} for {} due to {}", what, path, owner, text.error().message()));
    }
  };
  // The key is checked only together with a certificate; a key on its own raises no problem here.
  if (!u.clientCertificate.empty() || !u.clientCertificateData.empty()) {
    if (!u.clientCertificate.empty() && !u.clientCertificateData.empty()) {
      // Whatever lands in `problems` stops the load, including messages like this one that speak
      // of one field overriding the other.
      problems.push_back(fmt::format(
          "client-cert-data and client-cert are both specified for {}. client-cert-data will override.", user));
    }
    if (!u.clientKey.empty() && !u.clientKeyData.empty()) {
      problems.push_back(
          fmt::format("client-key-data and client-key are both specified for {}; client-key-data will override", user));
    }
    if (u.clientKey.empty() && u.clientKeyData.empty()) {
      problems.push_back(fmt::format(
          "client-key-data or client-key must be specified for {} to use the clientCert authentication method.", user));
    }
    if (!u.clientCertificate.empty()) readable(u.clientCertificate, "client-cert", user);
    if (!u.clientKey.empty()) readable(u.clientKey, "client-key", user);
  }
  if (u.exec) {
    const ExecConfig& e = *u.exec;
    if (u.authProvider) {
      problems.push_back(
          fmt::format("authProvider cannot be provided in combination with an exec plugin for {}", user));
    }
    if (e.command.empty()) {
      problems.push_back(fmt::format("command must be specified for {} to use exec authentication plugin", user));
    }
    if (e.apiVersion.empty()) {
      problems.push_back(fmt::format("apiVersion must be specified for {} to use exec authentication plugin", user));
    }
    for (const auto& [name, value] : e.env) {
      if (name.empty()) {
        problems.push_back(
            fmt::format("env variable name must be specified for {} to use exec authentication plugin", user));
      }
    }
    if (e.interactiveMode.empty()) {
      problems.push_back(
          fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", user));
    } else if (e.interactiveMode != "Never" && e.interactiveMode != "IfAvailable" && e.interactiveMode != "Always") {
      problems.push_back(fmt::format("invalid interactiveMode for {}: \"{}\"", user, e.interactiveMode));
    }
  }
  // A token and a token file count as one method, so having both passes. A username or a password
  // alone is enough to count as basic authentication.
  bool token = !u.token.empty() || !u.tokenFile.empty();
  bool basic = !u.username.empty() || !u.password.empty();
  if (token && basic) {
    problems.push_back(fmt::format(
        "more than one authentication method found for {}; found [token basicAuth], only one is allowed", user));
  }
  const Impersonation& as = u.impersonate;
  // This runs after applyOverrides, so an option may supply the user for groups that come from the
  // kubeconfig entry.
  if (as.user.empty() && (!as.uid.empty() || !as.groups.empty() || !as.extra.empty())) {
    problems.push_back(fmt::format("requesting uid, groups or user-extra for {} without impersonating a user", user));
  }

  const KubeconfigCluster& c = s.cluster;
  const std::string& cluster = s.clusterName;
  if (!c.proxyURL.empty()) {
    auto proxy = parseServerURL(c.proxyURL);
    if (!proxy) {
      // The URL goes into messages only through redactURL, as a proxy URL may carry a user name
      // and password.
      problems.push_back(fmt::format("invalid 'proxy-url' \"{}\" for cluster \"{}\"", redactURL(c.proxyURL), cluster));
    } else if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5") {
      problems.push_back(fmt::format(
          "invalid 'proxy-url' \"{}\" for cluster \"{}\": unsupported scheme \"{}\", must be http, https, or socks5",
          redactURL(c.proxyURL), cluster, proxy->scheme));
    }
  }
  if (!c.certificateAuthority.empty() && !c.certificateAuthorityData.empty()) {
    problems.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. certificate-authority-data "
        "will override.",
        cluster));
  }
  if (!c.certificateAuthority.empty()) readable(c.certificateAuthority, "certificate-authority", cluster);
  return problems;
}

// kubectl shows one problem as it is and several as a list.
Status configurationProblems(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  if (problems.size() == 1) return fail(problems.front());
  // Two problems "a" and "b" give this heading, then "* a" and "* b" on lines of their own.
  std::string text = "invalid configuration:";
  for (const auto& p : problems) text += "\n* " + p;
  return fail(text);
}

// The server's URL. A server without a scheme is reached over plain HTTP,
// as kubectl does (and then, like kubectl, with no credentials).
Status applyServer(Config& c, const Selection& s, bool noConfiguration) {
  c.host = s.cluster.server;
  if (c.host.empty()) {
    // The general hint appears when nothing is configured or no cluster was chosen. If a cluster
    // has a name but no server, which includes a name without an entry, the message names it.
    if (noConfiguration || s.clusterName.empty()) return fail(kNoConfiguration);
    return fail(fmt::format("invalid configuration: no server found for cluster \"{}\"", s.clusterName));
  }
  if (c.host.find("://") == std::string::npos) c.host = "http://" + c.host;
  while (c.host.size() > 8 && c.host.back() == '/') c.host.pop_back();
  c.proxyURL = withProxyScheme(s.cluster.proxyURL);
  c.disableCompression = s.cluster.disableCompression;
  return {};
}

// How to trust the server; only for TLS.
Status applyTrust(Config& c, const Selection& s) {
  const KubeconfigCluster& cluster = s.cluster;
  c.insecure = cluster.insecureSkipTLSVerify;
  c.tlsServerName = cluster.tlsServerName;
  auto ca = pem(cluster.certificateAuthorityData, cluster.certificateAuthority, "certificate-authority-data",
                "certificate-authority", s.clusterName);
  if (!ca) return fail(ca.error());
  c.caData = std::move(*ca);
  // Tests the loaded text and not the fields, so inline data and a file count alike. The two
  // settings may both come from the entry or both from the options.
  if (c.insecure && !c.caData.empty()) {
    return fail("specifying a root certificates file with the insecure flag is not allowed");
  }
  return {};
}

// Who the requests authenticate as; only for TLS, as kubectl sends no
// credential over plain HTTP. kubectl's choice: a token (a token file
// winning over a token), or username and password, with a client
// certificate beside either; an auth provider or an exec plugin only when
// nothing else is given.
Status applyCredentials(Config& c, const Selection& s) {
  const KubeconfigUser& user = s.user;
  const std::string& owner = s.userName;
  // Certificate and key are loaded before any method is chosen, so bad base64 or an unreadable
  // file fails the load even if a token is present.
  auto cert = pem(user.clientCertificateData, user.clientCertificate, "client-certificate-data", "client-cert", owner);
  if (!cert) return fail(cert.error());
  auto key = pem(user.clientKeyData, user.clientKey, "client-key-data", "client-key", owner);
  if (!key) return fail(key.error());
  c.certData = std::move(*cert);
  c.keyData = std::move(*key);
  c.bearerToken = user.token;
  c.bearerTokenFile = user.tokenFile;
  if (c.bearerToken.empty() && !c.bearerTokenFile.empty()) {
    // Read once now so that a missing file fails here rather than on the
    // first request; the credential cache re-reads it later.
    if (auto t = util::readFile(c.bearerTokenFile); !t) return fail(t.error());
  }
  c.username = user.username;
  c.password = user.password;
  // Decides below whether an auth provider or exec plugin is used. A client key is left out on
  // purpose: without its certificate it identifies nobody.
  bool other = !c.bearerToken.empty() || !c.bearerTokenFile.empty() || !c.username.empty() || !c.password.empty() ||
               !c.certData.empty();
  // The provider is checked even when another method will be used, so an unsupported name fails
  // the load either way. Only the final assignment in this block depends on `other`.
  if (user.authProvider) {
    const AuthProviderConfig& provider = *user.authProvider;
    if (provider.name == "gcp") {
      return fail(
          "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" kubectl/client-go "
          "credential plugin instead.\nSee https://cloud.google.com/blog/products/containers-kubernetes/"
          "kubectl-auth-changes-in-gke for further details");
    }
    if (provider.name == "azure") {
      return fail(
          "The azure auth plugin has been removed.\nPlease use the https://github.com/Azure/kubelogin "
          "kubectl/client-go "
          "credential plugin instead.\nSee https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
          "#client-go-credential-plugins for further details");
    }
    if (provider.name != "oidc") return fail(fmt::format("no Auth Provider found for name \"{}\"", provider.name));
    // Only the presence of the two keys is tested, not their values.
    for (const char* required : {"idp-issuer-url", "client-id"}) {
      if (!provider.config.contains(required)) return fail(fmt::format("Must provide {}", required));
    }
    if (!other) c.authProvider = provider;
  }
  if (user.exec && !other) {
    const ExecConfig& e = *user.exec;
    // Unlike the provider's name, this version is checked only when the plugin will really be
    // used. An empty one never gets here, as validate has refused it.
    if (e.apiVersion != "client.authentication.k8s.io/v1" && e.apiVersion != "client.authentication.k8s.io/v1beta1") {
      return fail(fmt::format("exec plugin: invalid apiVersion \"{}\"", e.apiVersion));
    }
    c.exec = e;
  }
  return {};
}

// The request timeout, rate limit, namespace and impersonation.
Status applyContext(Config& c, const Selection& s, const ConnectionOptions& o) {
  auto timeout = parseRequestTimeout(o.requestTimeout);
  if (!timeout) return fail(timeout.error());
  c.timeout = *timeout;
  // Zero means "not given" and leaves the value that the Config already has; the same goes for
  // burst.
  if (o.qps != 0) c.qps = o.qps;
  if (o.burst != 0) c.burst = o.burst;
  c.contextName = s.contextName;
  // The option wins over the context, and "default" fills the gap, so a built Config never has an
  // empty namespace.
  c.namespace_ = !o.namespace_.empty() ? o.namespace_ : s.context.namespace_;
  if (c.namespace_.empty()) c.namespace_ = "default";
  // Set here and not in applyCredentials, which plain HTTP skips, so the Config carries the
  // impersonation settings for either scheme.
  c.impersonate = s.user.impersonate;
  return {};
}

// Picks context, cluster and user and builds the Config; the options override
// what the files say. `safe` refuses file and exec fields.
Result<Config> build(const Kubeconfig& kubeconfig, const ConnectionOptions& o, const LoadEnvironment& env, bool safe) {
  auto selection = selectEntries(kubeconfig, o);
  if (!selection) return fail(selection.error());
  // Runs before the overrides, so it judges what the kubeconfig says and not what the options add.
  if (safe) {
    if (auto st = checkSafe(selection->cluster, selection->user); !st) return fail(st.error());
  }
  applyOverrides(*selection, o, env);
  // Validation has to follow the overrides, because an option can cure a problem of the entry or
  // cause one. It comes before the Config is filled, so that all problems are listed together and
  // not just the first to fail.
  if (auto st = configurationProblems(validate(*selection)); !st) return fail(st.error());
  Config c;
  c.userAgent = defaultUserAgent();
  if (auto st = applyServer(c, *selection, kubeconfig.empty()); !st) return fail(st.error());
  // The host is final only after applyServer has added a missing scheme, so this test cannot move
  // up.
  if (c.secure()) {
    if (auto st = applyTrust(c, *selection); !st) return fail(st.error());
    if (auto st = applyCredentials(c, *selection); !st) return fail(st.error());
  }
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
  // A namespace given as an option is returned without reading any file, so it works even with a
  // broken kubeconfig. Otherwise the full load runs, and a problem unrelated to namespaces, such
  // as an unreadable certificate, fails this call too.
  if (!options.namespace_.empty()) return options.namespace_;
  auto config = loadConfig(options, env);
  if (!config) return fail(config.error());
  return config->namespace_;
}

// Stops after loading and neither selects nor validates entries, so the names can be listed even
// when current-context points nowhere. In a pod without a kubeconfig, and with no server option,
// the list holds the single name "in-cluster".
Result<std::vector<std::string>> contextNames(const ConnectionOptions& options, const LoadEnvironment& env) {
  try {
    auto kubeconfig = loadKubeconfig(options, env);
    if (!kubeconfig) return fail(kubeconfig.error());
    std::vector<std::string> names;
    for (const auto& [name, context] : kubeconfig->contexts) names.push_back(name);
    return names;
  } catch (const std::exception& e) {
    return fail(fmt::format("error loading kubeconfig: {}", e.what()));
  }
}

Result<Config> configFromKubeconfigData(std::string_view data) {
  try {
    // The text comes from no file, so there is no file name and no directory to pass along.
    auto kubeconfig = parseKubeconfig(data, "", "");
    if (!kubeconfig) return fail(kubeconfig.error());
    ConnectionOptions none;
    // Parsed as zero seconds, so the result does not depend on what ConnectionOptions holds by
    // default.
    none.requestTimeout = "0";
    LoadEnvironment env;
    // Answers each lookup with "not set", so a KUBERNETES_MASTER in this process cannot supply a
    // server that the data lacks.
    env.getenv = [](const std::string&) { return std::optional<std::string>(); };
    return build(*kubeconfig, none, env, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("error loading kubeconfig: {}", e.what()));
  }
}

}  // namespace quarnctl::kube
