// An in-process Kubernetes API server emulator for tests, the demo and the
// benchmarks. It serves HTTPS (or HTTP) on a loopback port with bearer-token
// or client-certificate authentication, discovery, get/list/watch/create/
// update/delete/merge-patch for every registered type, and fault injection.
//
//   auto cluster = testcluster::Cluster::start({}).value();
//   cluster->writeKubeconfig(dir + "/kubeconfig", testcluster::Auth::Token);
//   cluster->create(R"({"apiVersion":"v1","kind":"Namespace",...})"_json);
//   ... run the program under test against the kubeconfig ...
//   for (auto& r : cluster->requests()) ...   // what it sent
//
// The server certificate names 127.0.0.1, ::1, localhost and
// testcluster.local (for tls-server-name). Watch streams end on
// timeoutSeconds, on closeWatches()/restart()/stop(), and when a TLS client
// hangs up; a plain-HTTP client that hangs up is noticed at the next event.
//
// Every method is thread-safe. Objects changed through this API go through
// the same store as API requests: they bump resourceVersion (and generation
// when `spec` changes) and notify watchers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testcluster/authorizer.h"
#include "testcluster/faults.h"
#include "testcluster/flux_releases.h"
#include "testcluster/read_paths.h"
#include "testcluster/request_log.h"
#include "testcluster/store.h"
#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster {

struct Options {
  bool tls = true;
  int port = 0;  // 0: an ephemeral port; always bound to 127.0.0.1
  std::string token = "test-token";
  size_t threads = 512;                   // at most, started as needed: every open watch holds one server thread
  size_t maxBodyBytes = 3 * 1024 * 1024;  // larger bodies: 413
  std::chrono::milliseconds bookmarkInterval{5000};  // for allowWatchBookmarks
  // Watches without timeoutSeconds end after this long, like a real server's
  // request timeout.
  std::chrono::seconds maxWatchDuration{1800};
  bool fluxCRDs = true;          // serve the CustomResourceDefinitions of the Flux kinds
  bool fluxCRDsLabelled = true;  // ... labelled app.kubernetes.io/part-of=flux
  // Which Flux release's API versions are served: "current" (Flux 2.8 and
  // later), "2.5" (2.3 to 2.5) or "2.2" (2.0 to 2.2); see flux_releases.h.
  std::string fluxProfile = std::string(kDefaultFluxRelease);
  double timeScale = 1.0;  // for controller simulators (scenario.h)
  Store::Options store;
  ReadPaths readPaths;  // how lists and watches are served
};

enum class Auth { Token, ClientCert };

struct KubeconfigOptions {
  Auth auth = Auth::Token;
  std::string ns;                      // the context's namespace; empty: none
  std::string serverName;              // tls-server-name, e.g. "testcluster.local"
  std::string server;                  // overrides the server URL, e.g. https://testcluster.local:<port>
  bool insecureSkipTlsVerify = false;  // instead of the CA data
  std::string token;                   // a user's token (Cluster::addUser) instead of the administrator's
};

class Cluster {
 public:
  static util::Result<std::unique_ptr<Cluster>> start(Options options = {});
  ~Cluster();  // stops serving
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  int port() const;
  std::string url() const;  // "https://127.0.0.1:<port>" (http:// without TLS)
  bool tls() const;
  std::string caPem() const;
  std::string clientCertPem() const;
  std::string clientKeyPem() const;
  std::string token() const;

  util::Status writeKubeconfig(const std::string& path, Auth auth = Auth::Token, std::string ns = "") const;
  util::Status writeKubeconfig(const std::string& path, const KubeconfigOptions& options) const;
  // The kubeconfig text itself, e.g. for a kubeconfig Secret.
  std::string kubeconfig(const KubeconfigOptions& options) const;

  // Objects, addressed by apiVersion and kind (which must be registered).
  // Being the test's set-up, not a client, these accept a Flux object at a
  // version of its group that the Flux release does not serve, and use the
  // served one.
  util::Result<nlohmann::json> create(nlohmann::json obj);
  util::Status apply(nlohmann::json obj);  // create or replace
  std::optional<nlohmann::json> get(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                    std::string_view name) const;
  util::Result<nlohmann::json> patch(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                     std::string_view name, const nlohmann::json& mergePatch);
  util::Status remove(std::string_view apiVersion, std::string_view kind, std::string_view ns, std::string_view name);
  // Applies a scenario (see scenario.h): its settings, types, objects (created
  // or replaced) and controllers.
  util::Status load(std::string_view yamlText);
  util::Status loadFile(const std::string& path);
  // Starts a registered controller simulator; it runs until the cluster ends.
  util::Status startController(std::string_view name);

  Store& store();
  // Every fault switch, including those without a shortcut below.
  Faults& faults();
  // How reads are served from now on (see read_paths.h).
  void setReadPaths(ReadPaths paths);
  TypeRegistry& types();
  // Adds a type to discovery and storage (e.g. one with verbs {"get"} only,
  // or forbiddenVerbs {"list","watch"}).
  void addType(ResourceType type);
  // Whether the Flux CustomResourceDefinition objects exist, and whether they
  // carry the label app.kubernetes.io/part-of=flux. The Flux types stay served.
  void setFluxCRDs(bool present, bool labelled = true);
  // Serves the API versions of another Flux release (see Options::fluxProfile);
  // objects stay, seen at the new versions. An unknown name is an error.
  util::Status setFluxProfile(std::string_view name);
  std::string fluxProfile() const;
  // A user besides the administrator, allowed only what its rules give;
  // other requests are answered 403 Forbidden.
  void addUser(User user);

  // Faults.
  // Ends every watch stream served over HTTP (in-process Store watchers of
  // controller simulators stay open).
  void closeWatches();
  void expireResourceVersions();  // every watch from a resourceVersion seen so far: 410
  void failRequests(int count, int status, std::string pathContains = "");
  void failRequests(FailureRule rule);
  // Requests whose path contains `pathContains` (all when empty) wait this long.
  void setLatency(std::chrono::milliseconds latency, std::string pathContains = "");
  // Watch streams write each event a few bytes at a time, with pauses.
  void setTrickle(bool on);
  // Watches from a too-old resourceVersion get a 410 response instead of an
  // ERROR event on a 200 stream.
  void setGoneAsResponse(bool on);
  // "Warning" headers added to every response ("299 - \"text\"").
  void setWarnings(std::vector<std::string> warnings);
  // Stops serving and serves again on the same port with the same state.
  util::Status restart();
  void stop();  // idempotent; open watches end
  bool running() const;

  std::vector<RequestRecord> requests() const;
  void clearRequests();  // and the unserved-version requests below
  // Requests (any verb, discovery too) to a version of a Flux API group that
  // the Flux release does not serve; each got a 404.
  size_t unservedVersionRequests() const;
  std::vector<std::string> unservedVersionPaths() const;

  struct Impl;

 private:
  explicit Cluster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnctl::testcluster
