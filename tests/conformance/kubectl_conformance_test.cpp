// quarnctl connects like kubectl. For every kubeconfig and flag combination
// below, kubectl 1.32 and quarnctl run side by side against the test
// cluster; what the cluster received from each (credential, verified client
// certificate, impersonation, SNI, Host) and the tunnels a proxy was asked
// for must be the same, and so must success or refusal. Refusals name a text
// that both errors carry, so that quarnctl keeps the wording users know.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conformance/apps_scenario.h"
#include "connect_proxy.h"
#include "support/process.h"
#include "testcluster/certs.h"
#include "testcluster/cluster.h"
#include "util/base64.h"

namespace quarnctl::testing {
namespace {

using namespace std::chrono_literals;

// An absolute path, so the kubectl found on PATH plays no part. SetUpTestSuite and the test body
// both look for this file: without it the suite starts no servers and each row is skipped instead
// of failed.
constexpr const char* kKubectl = "/usr/lib/google-cloud-sdk/bin/kubectl.1.32";
// The raw API path of the object that quarnctl is asked for as Kustomization/flux-system/apps.
// Change one and the other has to follow, or the two programs no longer ask for the same thing.
constexpr const char* kKustomization =
    "/apis/kustomize.toolkit.fluxcd.io/v1/namespaces/flux-system/kustomizations/apps";

// One line of the comparison table. rows() fills it by position, so a new field belongs at the
// end: inserted in the middle it would shift the values of the longer rows. Fields a row leaves
// out keep the defaults given here, which describe a run that succeeds outside a cluster.
struct Row {
  std::string name;
  std::string kubeconfig;  // YAML with $PLACEHOLDERS (see Conformance::expand); empty: none
  // Expanded and then appended after the arguments of both programs, so a row can only use flags
  // that kubectl and quarnctl spell alike.
  std::vector<std::string> flags;
  // Laid over the defaults in run() after expansion. A row may therefore replace any of them,
  // KUBECONFIG included, as the merged-files row does.
  std::map<std::string, std::string> env;
  // Holds for both programs: each exit status is checked against it, not only against the other's,
  // so a row where both fail unexpectedly does not pass.
  bool succeeds = true;
  // Expanded before the search, so it may contain $DIR. Left empty, the row still demands a
  // refusal but pins no text.
  std::string wording;  // for refusals: a text that both errors contain
  // Runs the programs with a service account folder mounted at the path pods use. Such rows are
  // skipped where a mount namespace cannot be created.
  bool inCluster = false;
  // A text quarnctl's error carries where kubectl's own message misleads.
  std::string clearerWording;
};

// A kubeconfig from flow-style YAML lists of clusters, users and contexts.
std::string kubeconfig(const std::string& clusters, const std::string& users,
                       const std::string& contexts = "[{name: c, context: {cluster: k, user: u}}]") {
  // The three lists go in verbatim; their braces are harmless to fmt because they arrive as
  // arguments, not in the format string. The current context is fixed to c, so a custom contexts
  // list needs an entry of that name unless the row selects another with --context.
  return fmt::format("apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters: {}\nusers: {}\ncontexts: {}\n",
                     clusters, users, contexts);
}

// The usual one cluster "k", one user "u" and one context "c".
std::string simple(const std::string& cluster, const std::string& user) {
  // Relies on the default contexts argument, which ties k and u together under the name c. Both
  // parameters are complete flow mappings with their own braces.
  return kubeconfig("[{name: k, cluster: " + cluster + "}]", "[{name: u, user: " + user + "}]");
}

// Still a template: gtest builds the rows before SetUpTestSuite starts the cluster, so the URL and
// CA are not known yet and are filled in by expand() at each run. The single quotes keep the
// substituted text a plain YAML string.
const std::string kCluster = "{server: '$URL', certificate-authority-data: '$CA_DATA'}";
// The same cluster under a host name that does not resolve. It is reachable only through the
// proxy, which ignores the name and connects to the cluster's port, so these rows show whether a
// proxy was really used.
const std::string kNamedCluster = "{server: 'https://testcluster.local:$PORT', certificate-authority-data: '$CA_DATA'}";
const std::string kToken = "{token: test-token}";

// Sets no CA of its own, unlike kCluster, so the caller decides how the server is trusted. The
// fields must not be empty or repeat server.
std::string withCluster(const std::string& fields) { return "{server: '$URL', " + fields + "}"; }

// An exec plugin; a relative command resolves against the kubeconfig's folder.
std::string exec(const std::string& version, const std::string& command, const std::string& more = "") {
  // Doubled braces are fmt's escape for literal ones. The extra text lands directly behind the
  // quoted command, so it has to be empty or begin with a comma: v1, ./token-v1.sh and kNever give
  // {exec: {apiVersion: client.authentication.k8s.io/v1, command: './token-v1.sh',
  // interactiveMode: Never}}.
  return fmt::format("{{exec: {{apiVersion: client.authentication.k8s.io/{}, command: '{}'{}}}}}", version, command,
                     more);
}

// Starts with a comma because exec() appends it after the command. It is a std::string rather than
// a literal so that rows can add further fields with +.
const std::string kNever = ", interactiveMode: Never";

// The values of a row come in the order of Row's fields: name, kubeconfig, flags, environment,
// succeeds, wording, inCluster, clearerWording. Empty braces stand in for fields that are skipped
// on the way to a later one. A row's position becomes part of its test name, so inserting one in
// the middle renumbers the tests after it.
std::vector<Row> rows() {
  return {
      // --- Combinations that agreed before ------------------------------------
      {"token and CA data", simple(kCluster, kToken)},
      {"CA file", simple(withCluster("certificate-authority: ca.pem"), kToken)},
      {"client certificate files", simple(kCluster, "{client-certificate: client.pem, client-key: client-key.pem}")},
      {"client certificate data",
       simple(kCluster, "{client-certificate-data: '$CERT_DATA', client-key-data: '$KEY_DATA'}")},
      {"token file", simple(kCluster, "{tokenFile: token.txt}")},
      {"merged KUBECONFIG: context and user from the first file, cluster from the second",
       "",
       {},
       {{"KUBECONFIG", "$DIR/first.yaml:$DIR/second.yaml"}}},
      {"--context",
       kubeconfig("[{name: k, cluster: " + kCluster + "}]",
                  "[{name: u, user: {token: wrong}}, {name: good, user: {token: test-token}}]",
                  "[{name: c, context: {cluster: k, user: u}}, {name: other, context: {cluster: k, user: good}}]"),
       {"--context", "other"}},
      {"--cluster and --user",
       kubeconfig("[{name: k, cluster: {server: 'https://127.0.0.1:1'}}, {name: real, cluster: " + kCluster + "}]",
                  "[{name: u, user: {token: wrong}}, {name: good, user: {token: test-token}}]"),
       {"--cluster", "real", "--user", "good"}},
      {"--server, --token and --certificate-authority alone",
       "",
       {"--server", "$URL", "--token", "test-token", "--certificate-authority", "$DIR/ca.pem"}},
      {"--token over the kubeconfig's token", simple(kCluster, "{token: wrong}"), {"--token", "test-token"}},
      {"--client-certificate and --client-key for a token user",
       simple(kCluster, kToken),
       {"--client-certificate", "$DIR/client.pem", "--client-key", "$DIR/client-key.pem"}},
      {"--insecure-skip-tls-verify drops the kubeconfig's CA",
       simple(kCluster, kToken),
       {"--insecure-skip-tls-verify"}},
      {"insecure-skip-tls-verify in the kubeconfig", simple(withCluster("insecure-skip-tls-verify: true"), kToken)},
      {"tls-server-name: SNI and verification use it, Host stays the URL's",
       simple(withCluster("certificate-authority-data: '$CA_DATA', tls-server-name: testcluster.local"), kToken)},
      {"--tls-server-name", simple(kCluster, kToken), {"--tls-server-name", "testcluster.local"}},
      {"a tls-server-name that the certificate does not name",
       simple(withCluster("certificate-authority-data: '$CA_DATA', tls-server-name: wrong.example"), kToken),
       {},
       {},
       false,
       "wrong.example"},
      {"namespace, request timeout, compression and cache folder flags",
       simple(kCluster, kToken),
       {"-n", "other", "--request-timeout", "20s", "--disable-compression", "--cache-dir", "$DIR/cache"}},
      {"impersonation in the kubeconfig", simple(kCluster,
                                                 "{token: test-token, as: alice, as-uid: '42', as-groups: [dev, ops], "
                                                 "as-user-extra: {scopes: [read, write]}}")},
      {"impersonation flags over the kubeconfig's",
       simple(kCluster, "{token: test-token, as: alice, as-groups: [dev]}"),
       {"--as", "bob", "--as-group", "admins", "--as-group", "auditors", "--as-uid", "7"}},
      {"exec plugin v1 with a token", simple(kCluster, exec("v1", "./token-v1.sh", kNever))},
      {"exec plugin v1beta1 without interactiveMode", simple(kCluster, exec("v1beta1", "./token-v1beta1.sh"))},
      {"exec plugin v1 with a client certificate",
       simple(kCluster, exec("v1", "./cert-v1.sh", ", interactiveMode: IfAvailable"))},
      {"exec plugin given the cluster",
       simple(kCluster, exec("v1", "./token-v1.sh", kNever + ", provideClusterInfo: true"))},
      {"in-cluster service account",
       "",
       {},
       {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "$PORT"}},
       true,
       "",
       true},
      {"HTTPS_PROXY for a server name tunnels through the proxy",
       simple(kNamedCluster, kToken),
       {},
       {{"HTTPS_PROXY", "$PROXY"}}},
      {"proxy-url in the kubeconfig, even for a loopback server",
       simple(withCluster("certificate-authority-data: '$CA_DATA', proxy-url: '$PROXY'"), kToken)},
      {"NO_PROXY exempts the server name, which then resolves nowhere",
       simple(kNamedCluster, kToken),
       {},
       {{"HTTPS_PROXY", "$PROXY"}, {"NO_PROXY", "example.com, .local"}},
       false},
      {"HTTP_PROXY is not for https servers", simple(kNamedCluster, kToken), {}, {{"HTTP_PROXY", "$PROXY"}}, false},
      {"a dead proxy is named as the proxy",
       simple(withCluster("certificate-authority-data: '$CA_DATA', proxy-url: 'http://127.0.0.1:1'"), kToken),
       {},
       {},
       false,
       "",
       false,
       "proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"unknown user",
       simple(kCluster, kToken),
       {"--user", "nobody"},
       {},
       false,
       "auth info \"nobody\" does not exist"},
      {"unknown context",
       simple(kCluster, kToken),
       {"--context", "nowhere"},
       {},
       false,
       "context \"nowhere\" does not exist"},
      {"unknown cluster",
       simple(kCluster, kToken),
       {"--cluster", "nowhere"},
       {},
       false,
       "cluster \"nowhere\" does not exist"},
      {"connection refused",
       simple("{server: 'https://127.0.0.1:1'}", kToken),
       {},
       {},
       false,
       "did you specify the right host or port?"},

      // --- 1-4: security -----------------------------------------------------
      {"1: no token to an http:// server", simple("{server: '$HTTP_URL'}", kToken), {}, {}, false},
      {"1: no plugin run for an http:// server",
       simple("{server: '$HTTP_URL'}", exec("v1", "./token-v1.sh", kNever)),
       {},
       {},
       false},
      {"2: HTTPS_PROXY is not used for a loopback address", simple(kCluster, kToken), {}, {{"HTTPS_PROXY", "$PROXY"}}},
      {"2: nor for localhost",
       simple("{server: 'https://localhost:$PORT', certificate-authority-data: '$CA_DATA'}", kToken),
       {},
       {{"HTTPS_PROXY", "http://127.0.0.1:1"}}},
      {"3: --certificate-authority over the kubeconfig's insecure-skip-tls-verify",
       simple(withCluster("insecure-skip-tls-verify: true"), kToken),
       {"--certificate-authority", "$DIR/ca.pem"}},
      {"3: ... and a wrong CA fails verification",
       simple(withCluster("insecure-skip-tls-verify: true"), kToken),
       {"--certificate-authority", "$DIR/other-ca.pem"},
       {},
       false,
       "certificate"},
      {"4: --as-group without a user to impersonate",
       simple(kCluster, kToken),
       {"--as-group", "admins"},
       {},
       false,
       "requesting uid, groups or user-extra for u without impersonating a user"},
      {"4: --as-uid without a user to impersonate",
       simple(kCluster, kToken),
       {"--as-uid", "7"},
       {},
       false,
       "requesting uid, groups or user-extra for u without impersonating a user"},
      {"4: as-groups and as-user-extra without as",
       simple(kCluster, "{token: test-token, as-groups: [dev], as-user-extra: {a: [b]}}"),
       {},
       {},
       false,
       "requesting uid, groups or user-extra for u without impersonating a user"},

      // --- 5-7: failing plugins end the command at once ------------------------
      {"5: a plugin that exits 3",
       simple(kCluster, exec("v1", "$DIR/fail.sh", kNever)),
       {},
       {},
       false,
       "getting credentials: exec: executable $DIR/fail.sh failed with exit code 3"},
      {"6: a plugin command that is not installed",
       simple(kCluster,
              exec("v1", "quarnctl-test-no-such-plugin", kNever + ", installHint: 'install it from the wiki'")),
       {},
       {},
       false,
       "install it from the wiki"},
      {"6: a plugin path that does not exist",
       simple(kCluster, exec("v1", "$DIR/absent.sh", kNever)),
       {},
       {},
       false,
       "no such file or directory"},
      {"7: interactiveMode Always without a terminal",
       simple(kCluster, exec("v1", "./token-v1.sh", ", interactiveMode: Always")),
       {},
       {},
       false,
       "exec plugin cannot support interactive mode: standard input is not a terminal"},

      // --- 8-12: credentials that kubectl uses ----------------------------------
      {"8: username and password", simple(kCluster, "{username: test-basic, password: test-token}")},
      {"9: oidc with an unexpired id-token",
       simple(kCluster,
              "{auth-provider: {name: oidc, config: {client-id: q, idp-issuer-url: 'https://idp.example', "
              "id-token: '$ID_TOKEN'}}}"),
       {},
       {},
       false},
      {"9: oidc with an expired id-token",
       simple(kCluster,
              "{auth-provider: {name: oidc, config: {client-id: q, idp-issuer-url: 'https://idp.example', "
              "id-token: '$EXPIRED_ID_TOKEN'}}}"),
       {},
       {},
       false,
       "id-token"},
      {"10: KUBERNETES_MASTER without a kubeconfig",
       "",
       {"--token", "test-token", "--certificate-authority", "$DIR/ca.pem"},
       {{"KUBERNETES_MASTER", "$URL"}}},
      {"11: --server drops the kubeconfig's tls-server-name",
       simple("{server: 'https://127.0.0.1:1', certificate-authority-data: '$CA_DATA', tls-server-name: wrong.example}",
              kToken),
       {"--server", "$URL"}},
      {"12: --server without a scheme is http, without credentials",
       simple(kCluster, kToken),
       {"--server", "127.0.0.1:$HTTP_PORT"},
       {},
       false},

      // --- 13-15: which credential ---------------------------------------------
      {"13: token and tokenFile: the file's token", simple(kCluster, "{token: wrong, tokenFile: token.txt}")},
      {"13: --token and a tokenFile: still the file's token",
       simple(kCluster, "{tokenFile: token.txt}"),
       {"--token", "wrong"}},
      {"14: tokenFile ~/ is not expanded",
       simple(kCluster, "{tokenFile: ~/token.txt}"),
       {},
       {},
       false,
       "no such file or directory"},
      {"15: token and exec: the token, and the plugin never runs",
       simple(kCluster,
              "{token: test-token, exec: {apiVersion: client.authentication.k8s.io/v1, command: '$DIR/fail.sh', "
              "interactiveMode: Never}}")},

      // --- 16-19: configurations kubectl refuses ------------------------------
      {"16: --client-certificate with client-certificate-data",
       simple(kCluster, "{client-certificate-data: '$CERT_DATA', client-key-data: '$KEY_DATA'}"),
       {"--client-certificate", "$DIR/client.pem"},
       {},
       false,
       "client-cert-data and client-cert are both specified for u. client-cert-data will override."},
      {"17: a CA with insecure-skip-tls-verify",
       simple(withCluster("certificate-authority-data: '$CA_DATA', insecure-skip-tls-verify: true"), kToken),
       {},
       {},
       false,
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"17: --certificate-authority with --insecure-skip-tls-verify",
       simple(kCluster, kToken),
       {"--certificate-authority", "$DIR/ca.pem", "--insecure-skip-tls-verify"},
       {},
       false,
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"18: exec v1 without interactiveMode",
       simple(kCluster, exec("v1", "./token-v1.sh")),
       {},
       {},
       false,
       "interactiveMode must be specified for u to use exec authentication plugin"},
      {"19: two contexts of one name",
       kubeconfig("[{name: k, cluster: " + kCluster + "}]", "[{name: u, user: " + kToken + "}]",
                  "[{name: c, context: {cluster: k, user: u}}, {name: c, context: {cluster: k, user: u}}]"),
       {},
       {},
       false,
       "duplicate name \"c\""},
      {"19: two users of one name",
       kubeconfig("[{name: k, cluster: " + kCluster + "}]",
                  "[{name: u, user: {token: a}}, {name: u, user: {token: b}}]"),
       {},
       {},
       false,
       "duplicate name \"u\""},
  };
}

// What one program run made the servers see.
struct Seen {
  // Zero means success; the test looks at nothing else in it.
  int status = -1;
  // Searched for the row's wording and printed on failure, but never compared between the
  // programs, whose messages may differ around the shared text.
  std::string err;
  // A set, so the number and order of requests do not count: two identical requests leave one
  // line, while a single request without the token adds a second one and breaks equality.
  std::set<std::string> identities;  // one line per distinct way a request presented itself
  // Deduplicated for the same reason: several connections to one target leave one entry.
  std::set<std::string> tunnels;     // CONNECT targets asked of the proxy
};

// Flattens what a request revealed about its sender into one comparable line. Method and path are
// left out on purpose of the comparison, since the two commands need not fetch the same paths. A
// header or credential added here becomes something both programs must send alike.
std::string identity(const testcluster::RequestRecord& r) {
  return fmt::format("tls={} sni={} host={} credential={} client-cert={} as={} as-uid={} as-groups={} as-extra={}",
                     r.tls, r.serverName, r.header("Host"), r.credential, r.clientCertificate,
                     r.header("Impersonate-User"), r.header("Impersonate-Uid"), fmt::join(r.impersonateGroups, ","),
                     fmt::join(r.impersonateExtra, ","));
}

// The encoding of JWT segments: the URL alphabet and no padding. For {"alg":"none"}, 14 bytes,
// plain base64 gives eyJhbGciOiJub25lIn0= and the result is the same text without the final equals
// sign.
std::string base64url(const std::string& text) {
  std::string b = util::base64Encode(text);
  // The two alphabets differ only in these characters: + becomes - and / becomes _.
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The status is pasted in as raw JSON, so it must already be a complete object such as
// {"token":"test-token"}; a bare string would make the document invalid.
std::string execCredential(const std::string& version, const std::string& status) {
  return fmt::format(R"({{"apiVersion":"client.authentication.k8s.io/{}","kind":"ExecCredential","status":{}}})",
                     version, status);
}

// Runs all rows against one set of servers and one folder, held in static members because gtest
// creates a new fixture object per row. The servers' request logs and the kubeconfig file are
// shared too, so runs must follow one another within a process; two at once would mix their
// records.
class Conformance : public ::testing::TestWithParam<Row> {
 protected:
  // The order matters: the proxy needs the TLS cluster's port, and writeFiles() calls expand(),
  // which reads both clusters, the proxy and the folder.
  static void SetUpTestSuite() {
    // Leaves the static pointers null. The test body makes the same check before it touches them,
    // and deleting null in the teardown does nothing.
    if (!std::filesystem::exists(kKubectl)) return;
    testcluster::Options options;
    options.threads = 32;
    auto tls = testcluster::Cluster::start(options);
    ASSERT_TRUE(tls) << tls.error().message();
    // Ownership passes to the static raw pointer here and ends in TearDownTestSuite.
    cluster_ = tls->release();
    options.tls = false;
    auto http = testcluster::Cluster::start(options);
    ASSERT_TRUE(http) << http.error().message();
    httpCluster_ = http->release();
    for (auto* c : {cluster_, httpCluster_}) {
      ASSERT_TRUE(c->load(kAppsScenario));
    }
    // Tunnels end at the TLS cluster whatever target they name; the plain one is not reachable
    // through the proxy.
    proxy_ = new ConnectProxy(cluster_->port());
    dir_ = new TempDir();
    writeFiles(dir_->path());
  }

  // The proxy goes first because it forwards to the cluster's port.
  static void TearDownTestSuite() {
    delete proxy_;
    delete cluster_;
    delete httpCluster_;
    delete dir_;
  }

  // Creates missing parent folders, which home/ and sa/ rely on, and replaces an existing file,
  // which run() relies on for the kubeconfig.
  static void write(const std::string& path, const std::string& content, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement. The content is thus on
    // disk before the file is run, and Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(path, std::ios::binary) << content;
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Certificates, token files, plugins, merged kubeconfig files and a
  // service account folder, beside the kubeconfigs the rows write.
  static void writeFiles(const std::string& dir) {
    write(dir + "/ca.pem", cluster_->caPem());
    // A freshly generated CA that did not sign the cluster's certificate, for the row in which
    // verification has to fail.
    write(dir + "/other-ca.pem", testcluster::generateTlsMaterial({}).value().caCertPem);
    write(dir + "/client.pem", cluster_->clientCertPem());
    write(dir + "/client-key.pem", cluster_->clientKeyPem());
    // Ends with a newline, as token files often do, so the row succeeds only if the reader strips
    // it before sending the token.
    write(dir + "/token.txt", "test-token\n");
    // A valid token in the folder that run() sets as HOME. If ~/ were expanded, the tokenFile row
    // would succeed, so its expected refusal really tests the missing expansion.
    write(dir + "/home/token.txt", "test-token\n");
    // Each plugin prints a prepared ExecCredential.
    auto plugin = [&](const std::string& name, const std::string& output) {
      // The JSON sits in a file of its own and the script only prints it, so tokens and PEM text
      // need no shell quoting.
      write(dir + "/" + name + ".json", output);
      write(dir + "/" + name, "#!/bin/sh\ncat '" + dir + "/" + name + ".json'\n", true);
    };
    plugin("token-v1.sh", execCredential("v1", R"({"token":"test-token"})"));
    plugin("token-v1beta1.sh", execCredential("v1beta1", R"({"token":"test-token"})"));
    // Built with the JSON library because PEM text spans several lines, and dump() escapes the
    // line breaks.
    nlohmann::json certStatus = {{"clientCertificateData", cluster_->clientCertPem()},
                                 {"clientKeyData", cluster_->clientKeyPem()}};
    plugin("cert-v1.sh", execCredential("v1", certStatus.dump()));
    // Serves two purposes: the row for exit code 3 expects its failure, and the row with both
    // token and exec uses it to prove that the plugin is not run, since running it would end that
    // command.
    write(dir + "/fail.sh", "#!/bin/sh\necho 'the plugin failed' >&2\nexit 3\n", true);
    // Names a cluster k that it does not define, so the context works only once the second file is
    // merged in.
    write(dir + "/first.yaml",
          "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\nusers: [{name: u, user: {token: "
          "test-token}}]\n");
    // Its user u carries a wrong token: success shows that the first file's entry wins. The
    // relative ca.pem is looked up beside this file.
    write(dir + "/second.yaml",
          expand("clusters: [{name: k, cluster: {server: '$URL', certificate-authority: ca.pem}}]\n"
                 "users: [{name: u, user: {token: wrong}}]\n"));
    // The three file names a pod finds in its service account folder; run() mounts this folder in
    // that place.
    write(dir + "/sa/token", "test-token");
    write(dir + "/sa/ca.crt", cluster_->caPem());
    write(dir + "/sa/namespace", "flux-system");
  }

  // Fills in $DIR, $URL, $PORT, $HTTP_URL, $HTTP_PORT, $PROXY, $CA_DATA,
  // $CERT_DATA, $KEY_DATA, $ID_TOKEN and $EXPIRED_ID_TOKEN.
  static std::string expand(std::string text) {
    // An unsigned token header. Both ID tokens below end in a dot with nothing behind it, which is
    // the empty signature that goes with it.
    const std::string header = base64url(R"({"alg":"none"})");
    // Looked up anew at each call, so the servers, the proxy and the folder must all exist by
    // then. The exp claims are in seconds since 1970: 4102444800 lies decades ahead and 1000000000
    // is long past.
    const std::map<std::string, std::string> values = {
        {"$DIR", dir_->path()},
        {"$URL", cluster_->url()},
        {"$PORT", std::to_string(cluster_->port())},
        {"$HTTP_URL", httpCluster_->url()},
        {"$HTTP_PORT", std::to_string(httpCluster_->port())},
        {"$PROXY", proxy_->url()},
        {"$CA_DATA", util::base64Encode(cluster_->caPem())},
        {"$CERT_DATA", util::base64Encode(cluster_->clientCertPem())},
        {"$KEY_DATA", util::base64Encode(cluster_->clientKeyPem())},
        {"$ID_TOKEN", header + "." + base64url(R"({"exp":4102444800,"sub":"oidc-user"})") + "."},
        {"$EXPIRED_ID_TOKEN", header + "." + base64url(R"({"exp":1000000000,"sub":"oidc-user"})") + "."},
    };
    // In name order, a name comes before the longer ones that end with it
    // ($HTTP_PORT before $PORT, $EXPIRED_ID_TOKEN before $ID_TOKEN).
    for (const auto& [name, value] : values) {
      // Replaces each occurrence and searches again from the start of the text. A value must not
      // contain its own placeholder, or the loop would not end.
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
  }

  // Runs one program for the row and collects what the servers saw.
  static Seen run(const Row& row, std::vector<std::string> command) {
    // Stays empty for rows without a kubeconfig. KUBECONFIG is then empty as well, and the default
    // location under HOME leads into the test folder, where no configuration is written.
    std::string kubeconfigPath;
    if (!row.kubeconfig.empty()) {
      // Rewritten for each run and kept beside ca.pem, token.txt and the plugins, because relative
      // paths in a kubeconfig start from its own folder.
      kubeconfigPath = dir_->path() + "/kubeconfig.yaml";
      write(kubeconfigPath, expand(row.kubeconfig));
    }
    // Settings of the machine that runs the tests must not leak in: a proxy or cluster variable
    // from the developer's shell would change what is compared. Proxy variables are blanked in
    // both spellings because both are honoured.
    std::map<std::string, std::string> env = {{"HOME", dir_->path() + "/home"},
                                              {"KUBECONFIG", kubeconfigPath},
                                              {"HTTPS_PROXY", ""},
                                              {"https_proxy", ""},
                                              {"HTTP_PROXY", ""},
                                              {"http_proxy", ""},
                                              {"NO_PROXY", ""},
                                              {"no_proxy", ""},
                                              {"KUBERNETES_MASTER", ""},
                                              {"KUBERNETES_SERVICE_HOST", ""},
                                              {"KUBERNETES_SERVICE_PORT", ""}};
    // Applied last so that the row wins over the defaults above.
    for (const auto& [name, value] : row.env) env[name] = expand(value);
    for (const auto& flag : row.flags) command.push_back(expand(flag));
    if (row.inCluster) {
      // The service account folder exists only in a private mount namespace.
      std::vector<std::string> wrapped = {
          "unshare",
          "--mount",
          "sh",
          "-c",
          "mount -t tmpfs none /var/run && mkdir -p /var/run/secrets/kubernetes.io/serviceaccount && "
          "mount --bind \"$0\" /var/run/secrets/kubernetes.io/serviceaccount && exec \"$@\"",
          dir_->path() + "/sa"};
      // The shell takes the argument after the script, the sa folder, as $0 and the rest as $@, so
      // the program's command goes behind it unchanged. The final exec replaces the shell, and the
      // exit status is the program's own.
      wrapped.insert(wrapped.end(), command.begin(), command.end());
      command = std::move(wrapped);
    }
    // Forgets what the previous run left behind, so that the records read below belong to this
    // program alone. This has to happen before the process starts.
    cluster_->clearRequests();
    httpCluster_->clearRequests();
    proxy_->clear();
    // The limit keeps a program that hangs from blocking the whole suite.
    ProcessResult result = runProcess(command, env, 60s);
    Seen seen{result.status, result.err, {}, {}};
    // Reads both logs whichever server the row names, so a request that strays to the plain HTTP
    // one shows up too, marked by its tls field.
    for (auto* c : {cluster_, httpCluster_}) {
      for (const auto& r : c->requests()) seen.identities.insert(identity(r));
    }
    for (const auto& t : proxy_->targets()) seen.tunnels.insert(t);
    return seen;
  }

  // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, and null when kubectl
  // is not installed.
  static inline testcluster::Cluster* cluster_ = nullptr;
  static inline testcluster::Cluster* httpCluster_ = nullptr;
  static inline ConnectProxy* proxy_ = nullptr;
  static inline TempDir* dir_ = nullptr;
};

// Tries it out, since whether a mount namespace may be created depends on the privileges of the
// test process. The static keeps the answer, so the probe runs once per process.
bool canUnshare() {
  static const bool can = runProcess({"unshare", "--mount", "true"}).status == 0;
  return can;
}

// Runs kubectl first and quarnctl second under identical conditions, then compares what each left
// behind in the servers. All checks are EXPECT, so one failing row reports every difference at
// once.
TEST_P(Conformance, SameAsKubectl) {
  // Has to come before run(), which dereferences pointers that are null in this case.
  if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "kubectl 1.32 is not installed at " << kKubectl;
  const Row& row = GetParam();
  if (row.inCluster && !canUnshare()) GTEST_SKIP() << "no private mount namespace for the service account folder";
  Seen kubectl = run(row, {kKubectl, "get", "--raw", kKustomization});
  Seen quarnctl = run(row, {quarnctlBinary(), "inventory", "Kustomization/flux-system/apps"});
  // Both outputs go into every failure message, because a difference can seldom be explained from
  // one side.
  std::string both = fmt::format("kubectl (status {}):\n{}\nquarnctl (status {}):\n{}", kubectl.status, kubectl.err,
                                 quarnctl.status, quarnctl.err);

  EXPECT_EQ(kubectl.status == 0, row.succeeds) << both;
  EXPECT_EQ(quarnctl.status == 0, row.succeeds) << both;
  // Applies to refused rows as well: a program that fails in the end but first sends a credential
  // the other withheld is caught here.
  EXPECT_EQ(quarnctl.identities, kubectl.identities) << both;
  // Needed beside the identities, because the proxy forwards to the same cluster and a tunnelled
  // request can look just like a direct one there.
  EXPECT_EQ(quarnctl.tunnels, kubectl.tunnels) << both;
  if (!row.wording.empty()) {
    // Expanded so that a message naming a file, such as $DIR/fail.sh, matches the real path.
    std::string wording = expand(row.wording);
    EXPECT_NE(kubectl.err.find(wording), std::string::npos) << both;
    EXPECT_NE(quarnctl.err.find(wording), std::string::npos) << both;
  }
  // Asked of quarnctl only; kubectl's message is not held to it.
  if (!row.clearerWording.empty()) {
    EXPECT_NE(quarnctl.err.find(row.clearerWording), std::string::npos) << both;
  }
}

// gtest accepts only letters, digits and underscores in these names and requires them to be
// unique. The row's index in front guarantees the latter even if two descriptions reduce to the
// same text.
INSTANTIATE_TEST_SUITE_P(Rows, Conformance, ::testing::ValuesIn(rows()), [](const auto& row) {
  std::string name = fmt::format("{:02}_", row.index);
  // Each run of other characters becomes a single underscore. The seventh row, --context, starts
  // as 06_ and its dashes add nothing, which gives 06_context.
  for (char c : row.param.name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  while (name.back() == '_') name.pop_back();
  return name;
});

}  // namespace
}  // namespace quarnctl::testing
