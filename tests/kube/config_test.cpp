#include "kube/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kube/credentials.h"
#include "project_version.h"
#include "test_files.h"
#include "util/base64.h"

namespace quarnctl::kube {
namespace {

using testing::TempDir;

// Two clusters, two users and three contexts in one file.
constexpr const char* kMain = R"(
apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev-cluster
  cluster:
    server: https://dev.example:6443
    certificate-authority: certs/ca.pem
    tls-server-name: api.dev.example
- name: prod-cluster
  cluster:
    server: https://prod.example:6443
    certificate-authority-data: Q0EtUFJPRA==
    proxy-url: http://proxy.example:3128
- name: insecure-cluster
  cluster:
    server: https://insecure.example
    insecure-skip-tls-verify: true
users:
- name: dev-user
  user:
    client-certificate: certs/client.pem
    client-key: certs/client-key.pem
- name: prod-user
  user:
    token: prod-token
    as: admin
    as-groups: [ops, audit]
    as-uid: "1234"
    as-user-extra:
      scopes: [read, write]
- name: file-user
  user:
    tokenFile: token.txt
contexts:
- name: dev
  context: {cluster: dev-cluster, user: dev-user, namespace: dev-ns}
- name: prod
  context: {cluster: prod-cluster, user: prod-user}
- name: insecure
  context: {cluster: insecure-cluster, user: file-user}
- name: broken-cert
  context: {cluster: dev-cluster, user: missing-cert-user}
)";

constexpr const char* kSecond = R"(
current-context: prod
clusters:
- name: dev-cluster
  cluster: {server: https://shadowed.example}
- name: extra-cluster
  cluster: {server: https://extra.example}
users:
- name: missing-cert-user
  user: {client-certificate: nowhere.pem}
contexts:
- name: extra
  context: {cluster: extra-cluster, user: prod-user, namespace: extra-ns}
)";

struct Case {
  std::string name;
  // Files written under the temp folder before loading.
  std::map<std::string, std::string> files;
  // Environment; "$DIR" is replaced by the temp folder.
  std::map<std::string, std::string> env;
  std::function<void(ConnectionOptions&, const std::string& dir)> options;
  std::string error;  // expected error substring; empty: success
  std::function<void(const Config&)> check;
};

std::map<std::string, std::string> baseFiles() {
  return {{"config", kMain},
          {"second", kSecond},
          {"certs/ca.pem", "CA-DEV"},
          {"certs/client.pem", "CLIENT-CERT"},
          {"certs/client-key.pem", "CLIENT-KEY"},
          {"token.txt", "file-token\n"}};
}

std::string replaceDir(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("$DIR")) != std::string::npos;) s.replace(p, 4, dir);
  return s;
}

std::vector<Case> cases() {
  auto kubeconfig = [](const std::string& file) {
    return [file](ConnectionOptions& o, const std::string& dir) { o.kubeconfig = dir + "/" + file; };
  };
  return {
      {"explicit file, current context, relative paths resolved against its folder",
       baseFiles(),
       {},
       kubeconfig("config"),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://dev.example:6443");
         EXPECT_EQ(c.caData, "CA-DEV");
         EXPECT_EQ(c.certData, "CLIENT-CERT");
         EXPECT_EQ(c.keyData, "CLIENT-KEY");
         EXPECT_EQ(c.tlsServerName, "api.dev.example");
         EXPECT_EQ(c.namespace_, "dev-ns");
         EXPECT_EQ(c.timeout, std::chrono::seconds(30));
         EXPECT_EQ(c.userAgent, "quarnctl/" + std::string(kVersion));
       }},
      {"token, impersonation, extra, inline CA data, proxy",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.context = "prod";
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://prod.example:6443");
         EXPECT_EQ(c.caData, "CA-PROD");
         EXPECT_EQ(c.bearerToken, "prod-token");
         EXPECT_EQ(c.proxyURL, "http://proxy.example:3128");
         EXPECT_EQ(c.impersonate.user, "admin");
         EXPECT_EQ(c.impersonate.uid, "1234");
         EXPECT_EQ(c.impersonate.groups, (std::vector<std::string>{"ops", "audit"}));
         EXPECT_EQ(c.impersonate.extra.at("scopes"), (std::vector<std::string>{"read", "write"}));
         EXPECT_EQ(c.namespace_, "default");
       }},
      {"token file and insecure cluster",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.context = "insecure";
       },
       "",
       [](const Config& c) {
         EXPECT_TRUE(c.insecure);
         EXPECT_TRUE(c.bearerToken.empty());
         EXPECT_TRUE(c.bearerTokenFile.ends_with("/token.txt"));
         auto auth = c.credentials()->current(c);
         ASSERT_TRUE(auth.has_value());
         EXPECT_EQ(auth->bearerToken, "file-token");
       }},
      {"KUBECONFIG merges: first file wins per name and for current-context",
       baseFiles(),
       {{"KUBECONFIG", "$DIR/missing:$DIR/config:$DIR/second"}},
       nullptr,
       "",
       [](const Config& c) {
         // current-context "dev" comes from the first file; its cluster too.
         EXPECT_EQ(c.host, "https://dev.example:6443");
       }},
      {"KUBECONFIG: contexts of later files are usable",
       baseFiles(),
       {{"KUBECONFIG", "$DIR/config:$DIR/second"}},
       [](ConnectionOptions& o, const std::string&) { o.context = "extra"; },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://extra.example");
         EXPECT_EQ(c.bearerToken, "prod-token");
         EXPECT_EQ(c.namespace_, "extra-ns");
       }},
      {"KUBECONFIG: the later file's current-context when the first has none",
       {{"a", "clusters: []\n"}, {"second", kSecond}, {"config", kMain}},
       {{"KUBECONFIG", "$DIR/a:$DIR/second:$DIR/config"}},
       nullptr,
       "",
       [](const Config& c) { EXPECT_EQ(c.host, "https://prod.example:6443"); }},
      {"HOME/.kube/config when nothing else is given",
       {{".kube/config", kMain},
        {".kube/certs/ca.pem", "CA"},
        {".kube/certs/client.pem", "C"},
        {".kube/certs/client-key.pem", "K"}},
       {{"HOME", "$DIR"}},
       nullptr,
       "",
       [](const Config& c) { EXPECT_EQ(c.caData, "CA"); }},
      {"command-line overrides",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.context = "prod";
         o.server = "https://override.example:1234/";
         o.token = "flag-token";
         o.namespace_ = "flag-ns";
         o.impersonate = "someone";
         o.impersonateGroups = {"g1", "g2"};
         o.impersonateUID = "uid-9";
         o.tlsServerName = "name.example";
         o.insecureSkipTLSVerify = true;
         o.requestTimeout = "5";
         o.disableCompression = true;
         o.qps = -1;
         o.burst = -1;
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://override.example:1234");
         EXPECT_EQ(c.bearerToken, "flag-token");
         EXPECT_EQ(c.namespace_, "flag-ns");
         EXPECT_EQ(c.impersonate.user, "someone");
         EXPECT_EQ(c.impersonate.groups, (std::vector<std::string>{"g1", "g2"}));
         EXPECT_EQ(c.impersonate.uid, "uid-9");
         EXPECT_EQ(c.tlsServerName, "name.example");
         EXPECT_TRUE(c.insecure);
         EXPECT_TRUE(c.caData.empty());
         EXPECT_EQ(c.timeout, std::chrono::seconds(5));
         EXPECT_TRUE(c.disableCompression);
         EXPECT_LT(c.qps, 0);
         EXPECT_LT(c.burst, 0);
       }},
      {"--cluster and --user pick entries across contexts",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.cluster = "insecure-cluster";
         o.user = "prod-user";
         o.requestTimeout = "0";
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://insecure.example");
         EXPECT_EQ(c.bearerToken, "prod-token");
         EXPECT_EQ(c.namespace_, "dev-ns");  // still the current context's
         EXPECT_EQ(c.timeout.count(), 0);
       }},
      {"--server alone needs no kubeconfig",
       {},
       {{"HOME", "$DIR"}},
       [](ConnectionOptions& o, const std::string&) {
         o.server = "https://only-flag:6443";
         o.token = "t";
       },
       "",
       [](const Config& c) { EXPECT_EQ(c.host, "https://only-flag:6443"); }},
      {"client certificate flags replace the file's",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.clientCertificate = dir + "/certs/ca.pem";
         o.clientKey = dir + "/token.txt";
         o.certificateAuthority = dir + "/certs/client.pem";
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.certData, "CA-DEV");
         EXPECT_EQ(c.keyData, "file-token\n");
         EXPECT_EQ(c.caData, "CLIENT-CERT");
       }},
      {"exec plugin settings",
       {{"config", R"(
current-context: x
clusters: [{name: c, cluster: {server: "https://exec.example"}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./plugin.sh
      args: [--flag, value]
      env: [{name: A, value: "1"}]
      provideClusterInfo: true
      interactiveMode: Never
      installHint: install it
)"}},
       {},
       kubeconfig("config"),
       "",
       [](const Config& c) {
         ASSERT_TRUE(c.exec.has_value());
         EXPECT_EQ(c.exec->command, "./plugin.sh");
         EXPECT_EQ(c.exec->args, (std::vector<std::string>{"--flag", "value"}));
         ASSERT_EQ(c.exec->env.size(), 1u);
         EXPECT_EQ(c.exec->env[0].first, "A");
         EXPECT_TRUE(c.exec->provideClusterInfo);
         EXPECT_EQ(c.exec->interactiveMode, "Never");
         EXPECT_EQ(c.exec->installHint, "install it");
         EXPECT_FALSE(c.exec->configDir.empty());
       }},
      {"in-cluster service account",
       {{"sa/token", "sa-token"}, {"sa/ca.crt", "SA-CA"}, {"sa/namespace", "pod-ns\n"}},
       {{"HOME", "$DIR/nohome"}, {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       nullptr,
       "",
       [](const Config& c) {
         EXPECT_EQ(c.host, "https://10.0.0.1:443");
         EXPECT_EQ(c.caData, "SA-CA");
         EXPECT_EQ(c.namespace_, "pod-ns");
         EXPECT_EQ(c.credentials()->current(c)->bearerToken, "sa-token");
       }},
      // Errors, in kubectl's words.
      {"nothing configured",
       {},
       {{"HOME", "$DIR"}},
       nullptr,
       "invalid configuration: no configuration has been provided",
       nullptr},
      {"missing --kubeconfig file", {}, {}, kubeconfig("absent"), "no such file or directory", nullptr},
      {"unknown context",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.context = "nope";
       },
       "context \"nope\" does not exist",
       nullptr},
      {"unknown cluster",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.cluster = "nope";
       },
       "cluster \"nope\" does not exist",
       nullptr},
      {"bad YAML",
       {{"config", "clusters: [unclosed\n  - {"}},
       {},
       kubeconfig("config"),
       "error loading config file",
       nullptr},
      {"client certificate file missing",
       {{"config", kMain}, {"second", kSecond}, {"certs/ca.pem", "CA"}},
       {{"KUBECONFIG", "$DIR/config:$DIR/second"}},
       [](ConnectionOptions& o, const std::string&) { o.context = "broken-cert"; },
       "unable to read client-cert",
       nullptr},
      {"bad request timeout",
       baseFiles(),
       {},
       [](ConnectionOptions& o, const std::string& dir) {
         o.kubeconfig = dir + "/config";
         o.requestTimeout = "soon";
       },
       "Invalid timeout value",
       nullptr},
      {"bad exec apiVersion",
       {{"config", R"(
current-context: x
clusters: [{name: c, cluster: {server: "https://e"}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1alpha0, command: x}}}]
)"}},
       {},
       kubeconfig("config"),
       "invalid apiVersion",
       nullptr},
  };
}

TEST(LoadConfig, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = replaceDir(v, dir.path());
    LoadEnvironment le;
    le.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    le.serviceAccountDir = dir.path() + "/sa";
    ConnectionOptions o;
    if (c.options) c.options(o, dir.path());
    auto config = loadConfig(o, le);
    if (!c.error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_NE(config.error().message().find(c.error), std::string::npos) << config.error().message();
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().message();
    if (c.check) c.check(*config);
  }
}

TEST(LoadConfig, ResolvedNamespaceFollowsTheContext) {
  TempDir dir;
  dir.write("config", kSecond);
  LoadEnvironment le;
  le.getenv = [](const std::string&) { return std::optional<std::string>(); };
  ConnectionOptions o;
  o.kubeconfig = dir.path() + "/config";
  o.context = "extra";
  EXPECT_EQ(resolvedNamespace(o, le).value(), "extra-ns");
  o.namespace_ = "given";
  EXPECT_EQ(resolvedNamespace(o, le).value(), "given");
}

TEST(LoadConfig, ErrorsNeverShowSecrets) {
  TempDir dir;
  dir.write("config", R"(
current-context: x
clusters: [{name: c, cluster: {server: "https://e", certificate-authority: /nonexistent/ca}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
users: [{name: u, user: {token: SUPERSECRET, client-key-data: "!!notbase64"}}]
)");
  ConnectionOptions o;
  o.kubeconfig = dir.path() + "/config";
  auto config = loadConfig(o);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message().find("SUPERSECRET"), std::string::npos);
  EXPECT_NE(config.error().message().find("unable to read certificate-authority"), std::string::npos);
}

TEST(KubeconfigFile, EveryFieldIsReadAndPathsResolveAgainstTheFolder) {
  auto parsed = parseKubeconfig(R"(
current-context: c
preferences: {colors: true}
clusters:
- name: k
  cluster: {server: "https://k", certificate-authority: ca.pem, certificate-authority-data: Q0E=,
            tls-server-name: api.k, insecure-skip-tls-verify: true, proxy-url: "http://proxy", disable-compression: true}
users:
- name: u
  user:
    client-certificate: c.pem
    client-certificate-data: Q0VSVA==
    client-key: ~/k.pem
    client-key-data: S0VZ
    token: t
    tokenFile: /abs/token
    username: alice
    password: secret
    as: admin
    as-uid: "7"
    as-groups: [ops, 3, audit]
    as-user-extra: {scopes: [read, write], one: single}
    auth-provider: {name: oidc, config: {client-id: q}}
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: bin/plugin
      args: [--a, b]
      env: [{name: N, value: V}]
      installHint: install it
      interactiveMode: Never
      provideClusterInfo: true
contexts:
- name: c
  context: {cluster: k, user: u, namespace: ns}
)",
                                "/home/me/.kube/config", "/home/me/.kube");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->currentContext, "c");

  const KubeconfigCluster& k = parsed->clusters.at("k");
  EXPECT_EQ(k.server, "https://k");
  EXPECT_EQ(k.certificateAuthority, "/home/me/.kube/ca.pem");
  EXPECT_EQ(k.certificateAuthorityData, "Q0E=");
  EXPECT_EQ(k.tlsServerName, "api.k");
  EXPECT_TRUE(k.insecureSkipTLSVerify);
  EXPECT_EQ(k.proxyURL, "http://proxy");
  EXPECT_TRUE(k.disableCompression);

  const KubeconfigUser& u = parsed->users.at("u");
  EXPECT_EQ(u.clientCertificate, "/home/me/.kube/c.pem");
  EXPECT_EQ(u.clientCertificateData, "Q0VSVA==");
  EXPECT_EQ(u.clientKey, "/home/me/.kube/~/k.pem");  // "~" is not expanded, as kubectl does not
  EXPECT_EQ(u.clientKeyData, "S0VZ");
  EXPECT_EQ(u.token, "t");
  EXPECT_EQ(u.tokenFile, "/abs/token");
  EXPECT_EQ(u.username, "alice");
  EXPECT_EQ(u.password, "secret");
  EXPECT_EQ(u.impersonate.user, "admin");
  EXPECT_EQ(u.impersonate.uid, "7");
  EXPECT_EQ(u.impersonate.groups, (std::vector<std::string>{"ops", "audit"}));
  EXPECT_EQ(u.impersonate.extra,
            (std::map<std::string, std::vector<std::string>>{{"one", {"single"}}, {"scopes", {"read", "write"}}}));
  ASSERT_TRUE(u.authProvider.has_value());
  EXPECT_EQ(u.authProvider->name, "oidc");
  EXPECT_EQ(u.authProvider->config.at("client-id"), "q");
  ASSERT_TRUE(u.exec.has_value());
  EXPECT_EQ(u.exec->command, "bin/plugin");
  EXPECT_EQ(u.exec->configDir, "/home/me/.kube");
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(u.exec->env, (std::vector<std::pair<std::string, std::string>>{{"N", "V"}}));
  EXPECT_EQ(u.exec->installHint, "install it");
  EXPECT_EQ(u.exec->interactiveMode, "Never");
  EXPECT_TRUE(u.exec->provideClusterInfo);

  const KubeconfigContext& c = parsed->contexts.at("c");
  EXPECT_EQ(c.cluster, "k");
  EXPECT_EQ(c.user, "u");
  EXPECT_EQ(c.namespace_, "ns");

  // Merged files: names and the current context defined first keep their
  // definitions; the later file adds what is new.
  auto later = parseKubeconfig(
      "current-context: other\n"
      "clusters: [{name: k, cluster: {server: 'https://late'}},"
      " {name: extra, cluster: {server: 'https://extra'}}]\n",
      "later", "");
  ASSERT_TRUE(later.has_value());
  parsed->mergeFrom(std::move(*later));
  EXPECT_EQ(parsed->currentContext, "c");
  EXPECT_EQ(parsed->clusters.at("k").server, "https://k");
  EXPECT_EQ(parsed->clusters.at("extra").server, "https://extra");
}

TEST(KubeconfigFromSecret, InlineDataWorksFilesAndExecAreRefused) {
  std::string ca = util::base64Encode("REMOTE-CA");
  std::string good = R"(
current-context: remote
clusters: [{name: r, cluster: {server: "https://remote.example:6443", certificate-authority-data: )" +
                     ca + R"(}}]
contexts: [{name: remote, context: {cluster: r, user: u, namespace: apps}}]
users: [{name: u, user: {token: remote-token}}]
)";
  auto config = configFromKubeconfigData(good);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->host, "https://remote.example:6443");
  EXPECT_EQ(config->caData, "REMOTE-CA");
  EXPECT_EQ(config->bearerToken, "remote-token");
  EXPECT_EQ(config->namespace_, "apps");

  struct Refused {
    std::string user;
    std::string cluster;
    std::string mentions;
  };
  std::vector<Refused> refused = {
      {"{exec: {apiVersion: client.authentication.k8s.io/v1, command: /bin/sh, args: [-c, 'touch /tmp/pwned']}}", "{}",
       "exec"},
      {"{tokenFile: /etc/shadow}", "{}", "tokenFile"},
      {"{client-certificate: /etc/ssl/c.pem}", "{}", "client-certificate"},
      {"{client-key: /home/u/.ssh/id_rsa}", "{}", "client-key"},
      {"{token: t}", "{certificate-authority: /etc/ca.pem}", "certificate-authority"},
      {"{auth-provider: {name: oidc, config: {idp-issuer-url: 'https://idp'}}}", "{}", "auth provider"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.mentions);
    std::string cluster =
        r.cluster == "{}" ? "{server: \"https://x\"}" : "{server: \"https://x\", " + r.cluster.substr(1);
    std::string text = "current-context: c\nclusters: [{name: k, cluster: " + cluster +
                       "}]\ncontexts: [{name: c, context: {cluster: k, user: u}}]\nusers: [{name: u, user: " + r.user +
                       "}]\n";
    auto bad = configFromKubeconfigData(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find(r.mentions), std::string::npos) << bad.error().message();
  }
  EXPECT_FALSE(configFromKubeconfigData("not: [valid").has_value());
  EXPECT_FALSE(configFromKubeconfigData("").has_value());
}

TEST(Credentials, TokenFileIsReadAgainAfterUnauthorized) {
  TempDir dir;
  Config c;
  c.host = "https://x";
  c.bearerTokenFile = dir.write("token", "first");
  auto creds = c.credentials();
  EXPECT_EQ(creds->current(c)->bearerToken, "first");
  dir.write("token", "second\n");
  // Within the minute the cached token stays, unless the server refused it.
  EXPECT_EQ(creds->current(c)->bearerToken, "first");
  EXPECT_TRUE(creds->invalidate(c));
  EXPECT_EQ(creds->current(c)->bearerToken, "second");
  // Copies of the Config share the cache.
  Config copy = c.withTimeout(std::chrono::seconds(2));
  EXPECT_EQ(copy.credentials().get(), creds.get());
  EXPECT_EQ(copy.timeout, std::chrono::seconds(2));
}

TEST(Credentials, ExecPluginOutputIsCachedUntilExpiry) {
  TempDir dir;
  std::string counter = dir.path() + "/runs";
  // Prints a token naming how often it ran, and the exec info it was given.
  std::string script = dir.write("plugin.sh",
                                 R"(#!/bin/sh
echo x >> )" + counter + R"(
n=$(wc -l < )" + counter + R"( | tr -d ' ')
printf '%s' "$KUBERNETES_EXEC_INFO" > )" +
                                     dir.path() + R"(/info
echo "{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"tok-$n-$MYVAR\",\"expirationTimestamp\":\"$EXPIRY\"}}"
)",
                                 true);
  Config c;
  c.host = "https://plugin.example";
  c.caData = "CA";
  ExecConfig e;
  e.apiVersion = "client.authentication.k8s.io/v1";
  e.command = script;
  e.env = {{"MYVAR", "v"}, {"EXPIRY", "2999-01-01T00:00:00Z"}};
  e.provideClusterInfo = true;
  e.interactiveMode = "Never";
  c.exec = e;
  auto creds = c.credentials();
  EXPECT_EQ(creds->current(c)->bearerToken, "tok-1-v");
  EXPECT_EQ(creds->current(c)->bearerToken, "tok-1-v");  // cached
  creds->invalidate(c);
  EXPECT_EQ(creds->current(c)->bearerToken, "tok-2-v");  // renewed after a 401
  std::ifstream info(dir.path() + "/info");
  std::string infoText((std::istreambuf_iterator<char>(info)), {});
  EXPECT_NE(infoText.find("\"server\":\"https://plugin.example\""), std::string::npos) << infoText;
  EXPECT_NE(infoText.find("\"interactive\":false"), std::string::npos) << infoText;
  EXPECT_NE(infoText.find(util::base64Encode("CA")), std::string::npos) << infoText;

  // An expired credential is renewed on the next use.
  Config expiring = c;
  expiring.exec->env[1].second = "2000-01-01T00:00:00Z";
  Credentials creds2;
  EXPECT_EQ(creds2.current(expiring)->bearerToken, "tok-3-v");
  EXPECT_EQ(creds2.current(expiring)->bearerToken, "tok-4-v");
}

TEST(Credentials, ExecPluginFailures) {
  TempDir dir;
  Config c;
  c.host = "https://x";
  ExecConfig e;
  e.apiVersion = "client.authentication.k8s.io/v1beta1";
  e.command = "quarnctl-no-such-plugin";
  e.installHint = "Install it with: apt install the-plugin";
  e.interactiveMode = "Never";
  c.exec = e;
  auto missing = Credentials().current(c);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("executable quarnctl-no-such-plugin not found"), std::string::npos);
  EXPECT_NE(missing.error().message().find("Install it with: apt install the-plugin"), std::string::npos);

  struct Bad {
    std::string output;
    int exitCode;
    std::string error;
  };
  std::vector<Bad> bad = {
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"SECRET-T"}})",
       3, "failed with exit code 3"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"SECRET-T"}})", 0,
       "plugin returned version client.authentication.k8s.io/v1"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{}})", 0,
       "didn't return a token"},
      {"SECRET-T garbage", 0, "ExecCredential"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    c.exec->command = dir.write(
        "p.sh", "#!/bin/sh\ncat <<'EOF'\n" + b.output + "\nEOF\nexit " + std::to_string(b.exitCode) + "\n", true);
    auto r = Credentials().current(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(b.error), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("SECRET-T"), std::string::npos);
  }
}

TEST(KubeconfigFile, ANameDefinedTwiceInOneFileIsRefused) {
  auto parsed = parseKubeconfig("contexts: [{name: c, context: {}}, {name: c, context: {}}]\n", "/k/config", "/k");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "error loading config file \"/k/config\": duplicate name \"c\" in contexts");
}

}  // namespace
}  // namespace quarnctl::kube
