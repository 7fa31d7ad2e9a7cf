/*
 * Joins the emulator's parts into one running cluster. start() registers the built-in and Flux
 * types, stores the Flux definitions and only then opens the server. Calls made here resolve an
 * apiVersion and kind to a registered type and go straight to the Store, the same one the HTTP
 * server is given. All that state lives in Impl and not in the ApiServer, so a server can be
 * dropped and a new one made without losing objects. Separate mutexes guard the Flux settings, the
 * server with its port, and the list of controllers.
 */
#include "testcluster/cluster.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testcluster/api_server.h"
#include "testcluster/certs.h"
#include "testcluster/flux_sim.h"
#include "testcluster/scenario.h"
#include "testcluster/status.h"
#include "util/base64.h"
#include "util/files.h"

namespace quarnctl::testcluster {

using nlohmann::json;

namespace {

constexpr std::string_view kFluxPartOf = "app.kubernetes.io/part-of";

// versions: the storage version first.
json crdObject(const std::vector<ResourceType>& versions, bool labelled) {
  // The list must not be empty: its first entry supplies the names, group and scope of the whole
  // definition.
  const ResourceType& t = versions.front();
  json served = json::array();
  for (const auto& v : versions) {
    // Comparing addresses marks the first element alone as the storage version: {"v1", "v1beta2"}
    // gives storage true for v1 and false for v1beta2. The loop variable has to stay a reference
    // for this to work.
    served.push_back({{"name", v.version}, {"served", true}, {"storage", &v == &versions.front()}});
  }
  json crd = {
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", t.resource + "." + t.group}}},
      {"spec",
       {{"group", t.group},
        {"names",
         {{"kind", t.kind},
          {"listKind", t.kind + "List"},
          {"plural", t.resource},
          {"singular", t.singular()},
          {"shortNames", t.shortNames}}},
        {"scope", t.namespaced ? "Namespaced" : "Cluster"},
        {"versions", served}}},
  };
  if (labelled) {
    crd["metadata"]["labels"] = {{std::string(kFluxPartOf), "flux"}, {"app.kubernetes.io/instance", "flux-system"}};
  }
  return crd;
}

}  // namespace

// Declaration order matters. Members are destroyed in reverse, so the controllers and the server
// go before the store, types and logs they work on.
struct Cluster::Impl {
  Options options;
  // Stays empty without TLS, and the PEM getters then return empty strings. The server config
  // points at this member, so it has to be filled before serve() and must outlive the server.
  TlsMaterial tlsMaterial;
  TypeRegistry types;
  Store store;
  Faults faults;
  RequestLog log;
  ReadPathSettings readPaths;
  Authorizer authorizer;
  UnservedVersionLog unservedVersions;

  std::mutex fluxMutex;  // guards fluxRelease and the Flux CRD settings
  FluxRelease fluxRelease;
  // The last values given to setFluxCRDs, kept so that setFluxProfile can rewrite the definitions
  // with the same choice.
  bool fluxCRDs = true;
  bool fluxCRDsLabelled = true;

  mutable std::mutex serverMutex;  // guards server and port
  std::unique_ptr<ApiServer> server;
  // Set by each successful serve() and not reset by stop(), so url() and restart() still know the
  // port while nothing is being served.
  int port = 0;

  std::mutex controllersMutex;
  std::vector<std::unique_ptr<Controller>> controllers;

  // The store and read paths are built from the member `options`, since `o` has already been moved
  // from. This relies on `options` being declared before them.
  explicit Impl(Options o) : options(std::move(o)), store(options.store), readPaths(options.readPaths) {}

  ServerConfig serverConfig() const {
    ServerConfig c;
    c.tls = options.tls;
    c.tlsMaterial = options.tls ? &tlsMaterial : nullptr;
    c.token = options.token;
    c.threads = options.threads;
    c.maxBodyBytes = options.maxBodyBytes;
    c.bookmarkInterval = options.bookmarkInterval;
    c.maxWatchDuration = options.maxWatchDuration;
    return c;
  }

  // Called with serverMutex held.
  util::Status serve(int onPort) {
    // The new server stays local until listen() succeeds; a failure leaves `server` and `port` as
    // they were.
    auto s = std::make_unique<ApiServer>(
        serverConfig(), ServerState{store, types, faults, log, readPaths, authorizer, unservedVersions});
    if (auto st = s->listen(onPort); !st) return st;
    // Asked of the server after listening, because with onPort 0 the number is not known earlier.
    port = s->port();
    server = std::move(s);
    return {};
  }

  util::Result<ResourceType> typeOf(std::string_view apiVersion, std::string_view kind) const {
    // An exact match in the registry wins; only when there is none does the Flux fallback run.
    // With the "current" release, Kustomization at kustomize.toolkit.fluxcd.io/v1beta2 is not
    // registered and resolves to v1.
    auto t = types.findKind(apiVersion, kind);
    if (!t) t = servedVersionOf(apiVersion, kind);
    if (!t) {
      return util::fail(apiError(404, fmt::format("no type {} of {} is served", kind, apiVersion)));
    }
    return *t;
  }

  // A Flux kind named at a version of its group that is not served: the
  // version that is.
  std::optional<ResourceType> servedVersionOf(std::string_view apiVersion, std::string_view kind) const {
    auto fluxKind = fluxKindNamed(kind);
    if (!fluxKind) return std::nullopt;
    // The group has to be the Flux kind's own. Otherwise a Bucket of example.com/v1 would turn
    // into the Flux Bucket. A core apiVersion such as "v1" has no slash and so no group to match.
    auto slash = apiVersion.find('/');
    if (slash == std::string_view::npos || apiVersion.substr(0, slash) != fluxKindDeclaration(*fluxKind).group) {
      return std::nullopt;
    }
    return servedFluxType(types, *fluxKind);
  }

  util::Result<ResourceType> typeOf(const json& obj) const {
    // json::value() throws on anything but an object, so this check turns such input into an error
    // result. Missing fields read as empty strings and go through the normal lookup.
    if (!obj.is_object()) return util::fail(badRequest("an object must be a JSON object"));
    return typeOf(obj.value("apiVersion", ""), obj.value("kind", ""));
  }
};

util::Result<std::unique_ptr<Cluster>> Cluster::start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // Looked up first, so an unknown profile name fails before any keys are generated.
  auto release = fluxRelease(impl->options.fluxProfile);
  if (!release) return util::fail(release.error());
  impl->fluxRelease = std::move(*release);
  if (impl->options.tls) {
    auto material = generateTlsMaterial({"testcluster.local"});
    if (!material) return util::fail(material.error());
    impl->tlsMaterial = std::move(*material);
  }
  // Types come before setFluxCRDs, which looks up the CustomResourceDefinition type and quietly
  // does nothing when it is not registered.
  addBuiltinTypes(impl->types);
  serveFluxRelease(impl->types, impl->fluxRelease);
  registerFluxController();  // scenarios name it "flux"
  std::unique_ptr<Cluster> cluster(new Cluster(std::move(impl)));
  // Done before the server listens, so the first client already sees the definitions.
  cluster->setFluxCRDs(cluster->impl_->options.fluxCRDs, cluster->impl_->options.fluxCRDsLabelled);
  {
    // serve() expects this lock. On failure it is released before `cluster` is destroyed, which
    // matters because the destructor reaches stop() and takes the same mutex.
    std::lock_guard lock(cluster->impl_->serverMutex);
    if (auto st = cluster->impl_->serve(cluster->impl_->options.port); !st) {
      return util::fail(st.error());
    }
  }
  return cluster;
}

Cluster::Cluster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Cluster::~Cluster() {
  {
    // Controllers work on the store directly, so they are stopped first, then the server, and last
    // the watches still open in the store.
    std::lock_guard lock(impl_->controllersMutex);
    for (auto& c : impl_->controllers) c->stop();
    impl_->controllers.clear();
  }
  stop();
  impl_->store.closeWatches();
}

int Cluster::port() const {
  std::lock_guard lock(impl_->serverMutex);
  return impl_->port;
}

bool Cluster::tls() const { return impl_->options.tls; }

// port() locks serverMutex, so this and kubeconfig() must not be called with that mutex held.
std::string Cluster::url() const { return fmt::format("{}://127.0.0.1:{}", tls() ? "https" : "http", port()); }

std::string Cluster::caPem() const { return impl_->tlsMaterial.caCertPem; }
std::string Cluster::clientCertPem() const { return impl_->tlsMaterial.clientCertPem; }
std::string Cluster::clientKeyPem() const { return impl_->tlsMaterial.clientKeyPem; }
std::string Cluster::token() const { return impl_->options.token; }

std::string Cluster::kubeconfig(const KubeconfigOptions& o) const {
  json cluster = {{"server", o.server.empty() ? url() : o.server}};
  if (tls()) {
    // Either the flag or the CA is written, not both: Kubernetes clients reject a root CA combined
    // with the insecure flag.
    if (o.insecureSkipTlsVerify) {
      cluster["insecure-skip-tls-verify"] = true;
    } else {
      cluster["certificate-authority-data"] = util::base64Encode(caPem());
    }
    if (!o.serverName.empty()) cluster["tls-server-name"] = o.serverName;
  }
  json user = json::object();
  // An explicit token wins over `auth`: with a user's token set, Auth::ClientCert has no effect.
  if (!o.token.empty()) {
    user["token"] = o.token;
  } else if (o.auth == Auth::Token) {
    user["token"] = token();
  } else {
    user["client-certificate-data"] = util::base64Encode(clientCertPem());
    user["client-key-data"] = util::base64Encode(clientKeyPem());
  }
  json context = {{"cluster", "testcluster"}, {"user", "test-user"}};
  if (!o.ns.empty()) context["namespace"] = o.ns;
  // The extra brace level around clusters, users and contexts makes each a one-element array, the
  // list form a kubeconfig needs. With one level less, nlohmann would build a plain object.
  json config = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters", {{{"name", "testcluster"}, {"cluster", cluster}}}},
      {"users", {{{"name", "test-user"}, {"user", user}}}},
      {"contexts", {{{"name", "testcluster"}, {"context", context}}}},
      {"current-context", "testcluster"},
      {"preferences", json::object()},
  };
  return config.dump(2) + "\n";
}

util::Status Cluster::writeKubeconfig(const std::string& path, Auth auth, std::string ns) const {
  KubeconfigOptions options;
  options.auth = auth;
  options.ns = std::move(ns);
  return writeKubeconfig(path, options);
}

util::Status Cluster::writeKubeconfig(const std::string& path, const KubeconfigOptions& options) const {
  std::ofstream out(path, std::ios::trunc);
  out << kubeconfig(options);
  // Closing before the check flushes the buffer, so a late write error shows up in the stream
  // state. A failed open leaves the stream failed too, so the one test covers both.
  out.close();
  if (!out) return util::fail(fmt::format("cannot write kubeconfig {}", path));
  return {};
}

util::Result<json> Cluster::create(json obj) {
  // For a Flux object the type found may have another version than the one `obj` names.
  auto type = impl_->typeOf(obj);
  if (!type) return util::fail(type.error());
  return impl_->store.create(*type, std::move(obj));
}

util::Status Cluster::apply(json obj) {
  auto type = impl_->typeOf(obj);
  if (!type) return util::fail(type.error());
  auto applied = impl_->store.apply(*type, std::move(obj));
  if (!applied) return util::fail(applied.error());
  return {};
}

std::optional<json> Cluster::get(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                 std::string_view name) const {
  auto type = impl_->typeOf(apiVersion, kind);
  // An unknown type gives nullopt here, where the other object calls return the 404 error.
  if (!type) return std::nullopt;
  return impl_->store.get(*type, ns, name);
}

util::Result<json> Cluster::patch(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                  std::string_view name, const json& mergePatch) {
  auto type = impl_->typeOf(apiVersion, kind);
  if (!type) return util::fail(type.error());
  return impl_->store.mergePatch(*type, ns, name, mergePatch);
}

util::Status Cluster::remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                             std::string_view name) {
  auto type = impl_->typeOf(apiVersion, kind);
  if (!type) return util::fail(type.error());
  auto removed = impl_->store.remove(*type, ns, name);
  if (!removed) return util::fail(removed.error());
  return {};
}

util::Status Cluster::load(std::string_view text) {
  // The steps below run in a fixed order: objects need their types registered, and controllers
  // start once the objects are in the store. The first failure ends the load, and what was applied
  // before it stays.
  auto scenario = parseScenario(text);
  if (!scenario) return util::fail(scenario.error());
  // Goes before the scenario's own types, because switching the release removes the registered
  // types of every Flux kind and would take a scenario type of the same group and plural with it.
  if (scenario->fluxProfile) {
    if (auto st = setFluxProfile(*scenario->fluxProfile); !st) return st;
  }
  for (auto& t : scenario->types) addType(std::move(t));
  if (scenario->fluxCRDs) {
    setFluxCRDs(*scenario->fluxCRDs, scenario->fluxCRDsLabelled.value_or(true));
  }
  for (const auto& objectText : scenario->objects) {
    // parse() throws on malformed text, so this counts on parseScenario handing over valid JSON.
    json obj = json::parse(objectText);
    if (auto st = apply(std::move(obj)); !st) {
      // Quotes at most the first 120 bytes of the object, to keep the message readable.
      return util::fail(util::errorf("scenario object {}: {}", objectText.substr(0, 120), st.error()));
    }
  }
  for (const auto& name : scenario->controllers) {
    if (auto st = startController(name); !st) return st;
  }
  return {};
}

util::Status Cluster::loadFile(const std::string& path) {
  auto text = util::readFile(path);
  if (!text) return util::fail(fmt::format("cannot read scenario {}", path));
  if (auto st = load(*text); !st) return util::fail(util::errorf("{}: {}", path, st.error()));
  return {};
}

util::Status Cluster::startController(std::string_view name) {
  auto controller = makeController(name);
  if (!controller) return util::fail(controller.error());
  (*controller)->start(impl_->store, impl_->types, SimClock{impl_->options.timeScale});
  // The controller is already running when it joins the list, which exists so that the destructor
  // can stop it. Names are not checked for duplicates: starting one twice runs two simulators.
  std::lock_guard lock(impl_->controllersMutex);
  impl_->controllers.push_back(std::move(*controller));
  return {};
}

Store& Cluster::store() { return impl_->store; }
TypeRegistry& Cluster::types() { return impl_->types; }

void Cluster::addType(ResourceType type) { impl_->types.add(std::move(type)); }

void Cluster::addUser(User user) { impl_->authorizer.addUser(std::move(user)); }

void Cluster::setFluxCRDs(bool present, bool labelled) {
  auto crdType = impl_->types.find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  // Without the type nothing changes, not even the remembered settings.
  if (!crdType) return;
  // Held across all the store writes, so two callers cannot mix definitions of different releases
  // or settings.
  std::lock_guard lock(impl_->fluxMutex);
  impl_->fluxCRDs = present;
  impl_->fluxCRDsLabelled = labelled;
  // One definition per kind the release has, listing the versions it serves;
  // kinds it lacks have none.
  for (const auto& d : fluxKindDeclarations()) {
    auto kind = std::find_if(impl_->fluxRelease.kinds.begin(), impl_->fluxRelease.kinds.end(),
                             [&](const FluxRelease::Kind& k) { return k.kind == d.kind; });
    // The loop covers every declared kind, not just the release's, to clear what an earlier
    // release left. Going from "current" to "2.5" removes
    // externalartifacts.source.toolkit.fluxcd.io. A definition may well be absent already, so the
    // result of the removal is ignored.
    if (present && kind != impl_->fluxRelease.kinds.end()) {
      // Keeps the release's order, from which crdObject takes the storage version.
      std::vector<ResourceType> versions;
      for (const auto& v : kind->versions) versions.push_back(fluxResourceType(d.kind, v));
      (void)impl_->store.apply(*crdType, crdObject(versions, labelled));
    } else {
      (void)impl_->store.remove(*crdType, "", fmt::format("{}.{}", d.plural, d.group));
    }
  }
}

util::Status Cluster::setFluxProfile(std::string_view name) {
  // An unknown name returns here, with the served release untouched.
  auto release = fluxRelease(name);
  if (!release) return util::fail(release.error());
  bool present = false, labelled = false;
  {
    // The settings are copied out and the lock dropped before setFluxCRDs, which locks the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(impl_->fluxMutex);
    impl_->fluxRelease = std::move(*release);
    serveFluxRelease(impl_->types, impl_->fluxRelease);
    present = impl_->fluxCRDs;
    labelled = impl_->fluxCRDsLabelled;
  }
  setFluxCRDs(present, labelled);
  return {};
}

std::string Cluster::fluxProfile() const {
  std::lock_guard lock(impl_->fluxMutex);
  return impl_->fluxRelease.name;
}

void Cluster::closeWatches() {
  std::lock_guard lock(impl_->serverMutex);
  // The server is null after stop() or a failed restart(). The lock keeps it from being replaced
  // during the call.
  if (impl_->server) impl_->server->closeWatches();
}

void Cluster::expireResourceVersions() { impl_->store.expireResourceVersions(); }

void Cluster::failRequests(int count, int status, std::string pathContains) {
  // Fields not set keep their defaults: any method, any query, no Retry-After header.
  FailureRule rule;
  rule.count = count;
  rule.status = status;
  rule.pathContains = std::move(pathContains);
  impl_->faults.addFailure(std::move(rule));
}

void Cluster::failRequests(FailureRule rule) { impl_->faults.addFailure(std::move(rule)); }

void Cluster::setLatency(std::chrono::milliseconds latency, std::string pathContains) {
  impl_->faults.setLatency(latency, std::move(pathContains));
}

Faults& Cluster::faults() { return impl_->faults; }

void Cluster::setReadPaths(ReadPaths paths) { impl_->readPaths.set(paths); }
void Cluster::setTrickle(bool on) { impl_->faults.setTrickle(on); }
void Cluster::setGoneAsResponse(bool on) { impl_->faults.setGoneAsResponse(on); }
void Cluster::setWarnings(std::vector<std::string> warnings) { impl_->faults.setWarnings(std::move(warnings)); }

util::Status Cluster::restart() {
  std::lock_guard lock(impl_->serverMutex);
  // The old server has to let go of the port before a new one can listen on it. After stop() there
  // is none, and this simply starts serving again.
  if (impl_->server) {
    impl_->server->stop();
    impl_->server.reset();
  }
  // Uses the port last bound, not options.port, which may be 0 and would then pick a different
  // one. If listening fails, `port` is kept and restart() can be tried again.
  return impl_->serve(impl_->port);
}

void Cluster::stop() {
  std::unique_ptr<ApiServer> server;
  {
    std::lock_guard lock(impl_->serverMutex);
    // Taken out under the lock but stopped after it is released, so port() and running() do not
    // wait for the shutdown. A second caller finds null and does nothing.
    server = std::move(impl_->server);
  }
  if (server) server->stop();
}

bool Cluster::running() const {
  std::lock_guard lock(impl_->serverMutex);
  return impl_->server != nullptr;
}

std::vector<RequestRecord> Cluster::requests() const { return impl_->log.snapshot(); }
void Cluster::clearRequests() {
  impl_->log.clear();
  impl_->unservedVersions.clear();
}

size_t Cluster::unservedVersionRequests() const { return impl_->unservedVersions.count(); }
std::vector<std::string> Cluster::unservedVersionPaths() const { return impl_->unservedVersions.paths(); }

}  // namespace quarnctl::testcluster
