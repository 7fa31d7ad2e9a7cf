#include "kube/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/endless_server.h"
#include "../support/ok_server.h"
#include "../support/silent_server.h"
#include "cluster_fixture.h"
#include "kube/errors.h"
#include "kube/limits.h"
#include "kube/merge_patch.h"
#include "kube/transport.h"
#include "project_version.h"
#include "send_fault.h"

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::configMap;
using testing::kConfigMaps;
using testing::kKustomizations;

class ClientTest : public testing::ClusterTest {};

// Threads of this process whose name starts with the prefix (the test
// cluster's server threads share the process, so a plain count says nothing).
int threadsNamed(const std::string& prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with(prefix);
  }
  return n;
}

TEST_F(ClientTest, TokenAndClientCertificateAuthentication) {
  for (auto auth : {testcluster::Auth::Token, testcluster::Auth::ClientCert}) {
    SCOPED_TRACE(auth == testcluster::Auth::Token ? "token" : "client certificate");
    testcluster::KubeconfigOptions k;
    k.auth = auth;
    auto c = client(load(k));
    auto list = c->list(ctx, kConfigMaps, "default");
    EXPECT_TRUE(list.has_value()) << list.error().message();
  }
  ConnectionOptions wrong;
  wrong.token = "not-the-token";
  auto c = client(load({}, wrong));
  auto list = c->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(util::isKind(list.error(), util::ErrorKind::Unauthorized));
  EXPECT_EQ(list.error().code(), 401);
}

TEST_F(ClientTest, HeadersCarryImpersonationUserAgentAndCompression) {
  ConnectionOptions o;
  o.impersonate = "jane";
  o.impersonateGroups = {"devs", "ops"};
  o.impersonateUID = "uid-7";
  auto c = client(load({}, o));
  ASSERT_TRUE(c->list(ctx, kConfigMaps, "default").has_value());
  auto requests = cluster->requests();
  ASSERT_FALSE(requests.empty());
  const auto& r = requests.back();
  EXPECT_EQ(r.header("Impersonate-User"), "jane");
  EXPECT_EQ(r.header("Impersonate-Uid"), "uid-7");
  EXPECT_EQ(r.impersonateGroups, (std::vector<std::string>{"devs", "ops"}));
  EXPECT_EQ(r.header("User-Agent"), "quarnctl/" + std::string(kVersion));
  EXPECT_NE(r.header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(r.header("Authorization").find("test-token"), std::string::npos);  // the log redacts it

  o = {};
  o.disableCompression = true;
  cluster->clearRequests();
  ASSERT_TRUE(client(load({}, o))->list(ctx, kConfigMaps, "default").has_value());
  EXPECT_EQ(cluster->requests().back().header("Accept-Encoding"), "");
}

TEST_F(ClientTest, TLSServerNameIsUsedForVerification) {
  testcluster::KubeconfigOptions k;
  k.serverName = "testcluster.local";
  auto good = client(load(k))->list(ctx, kConfigMaps, "default");
  EXPECT_TRUE(good.has_value()) << good.error().message();

  ConnectionOptions o;
  o.tlsServerName = "wrong.example";
  auto bad = client(load({}, o))->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("Get \"" + cluster->url() + "/api/v1/namespaces/default/configmaps\""),
            std::string::npos)
      << bad.error().message();
}

TEST_F(ClientTest, NotFoundConflictAndAlreadyExistsAreRecognised) {
  auto c = client();
  auto missing = c->get(ctx, kKustomizations, "flux-system", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(util::isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "kustomizations.kustomize.toolkit.fluxcd.io \"x\" not found");
  EXPECT_TRUE(util::isNotFound(util::errorf("failed to get Kustomization x: {}", missing.error())));

  auto created = c->create(ctx, kConfigMaps, "default", configMap("default", "cm"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto again = c->create(ctx, kConfigMaps, "default", configMap("default", "cm"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isAlreadyExists(again.error()));

  json stale = *created;
  ASSERT_TRUE(c->patch(ctx, kConfigMaps, "default", "cm", R"({"data":{"k":"changed"}})").has_value());
  stale["data"]["k"] = "mine";
  auto conflict = c->update(ctx, kConfigMaps, "default", stale);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(util::isConflict(conflict.error()));

  ASSERT_TRUE(c->remove(ctx, kConfigMaps, "default", "cm").has_value());
  EXPECT_TRUE(util::isNotFound(c->remove(ctx, kConfigMaps, "default", "cm").error()));
}

TEST_F(ClientTest, MergePatchSendsOnlyTheDifference) {
  auto c = client();
  json cm = configMap("default", "annotated");
  cm["metadata"]["annotations"] = {{"old", "1"}, {"keep", "2"}};
  auto created = c->create(ctx, kConfigMaps, "default", cm);
  ASSERT_TRUE(created.has_value());
  json modified = *created;
  modified["metadata"]["annotations"].erase("old");
  modified["metadata"]["annotations"]["new"] = "3";
  json patch = createMergePatch(*created, modified);
  EXPECT_EQ(patch, json::parse(R"({"metadata":{"annotations":{"new":"3","old":null}}})"));
  cluster->clearRequests();
  auto patched = c->patch(ctx, kConfigMaps, "default", "annotated", patch.dump());
  ASSERT_TRUE(patched.has_value()) << patched.error().message();
  EXPECT_EQ((*patched)["metadata"]["annotations"], json::parse(R"({"keep":"2","new":"3"})"));
  auto requests = cluster->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].contentType, "application/merge-patch+json");
}

TEST_F(ClientTest, ListsPageWithSelectorsAndKeepKindsOnItems) {
  for (int i = 0; i < 1203; ++i) {
    json labels = {{"parity", i % 2 ? "odd" : "even"}};
    ASSERT_TRUE(cluster->create(configMap("paged", fmt::format("cm-{:04}", i), labels)).has_value());
  }
  auto c = client();
  ListOptions page;
  page.limit = 500;
  auto first = c->list(ctx, kConfigMaps, "paged", page);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->items.size(), 500u);
  EXPECT_FALSE(first->continueToken.empty());
  EXPECT_FALSE(first->resourceVersion.empty());

  cluster->clearRequests();
  auto all = c->listAll(ctx, kConfigMaps, "paged");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->items.size(), 1203u);
  EXPECT_EQ(cluster->requests().size(), 3u);
  std::set<std::string> names;
  for (const auto& item : all->items) {
    EXPECT_EQ(item["kind"], "ConfigMap");
    EXPECT_EQ(item["apiVersion"], "v1");
    names.insert(item["metadata"]["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 1203u);

  ListOptions odd;
  odd.labelSelector = "parity=odd";
  auto odds = c->listAll(ctx, kConfigMaps, "paged", odd);
  ASSERT_TRUE(odds.has_value());
  EXPECT_EQ(odds->items.size(), 601u);
}

TEST_F(ClientTest, DiscoveryMapsKindsAndReportsPartialResults) {
  auto c = client();
  auto m = c->discovery().mapping(ctx, "kustomize.toolkit.fluxcd.io/v1", "Kustomization");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->resource, kKustomizations);
  EXPECT_TRUE(m->namespaced);
  EXPECT_FALSE(c->isNamespaced(ctx, "apiextensions.k8s.io/v1", "CustomResourceDefinition").value());
  EXPECT_FALSE(c->isNamespaced(ctx, "v1", "Namespace").value());
  auto unknown = c->isNamespaced(ctx, "example.com/v1", "Widget");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "no matches for kind \"Widget\" in version \"example.com/v1\"");

  auto all = c->discovery().preferredResources(ctx);
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->error.has_value());
  size_t groups = all->lists.size();
  bool sawSourceV1 = false;
  for (const auto& l : all->lists) sawSourceV1 = sawSourceV1 || l.groupVersion == "source.toolkit.fluxcd.io/v1";
  EXPECT_TRUE(sawSourceV1);

  cluster->failRequests(1, 500, "/apis/apps/v1");
  auto partial = c->discovery().preferredResources(ctx);
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE(partial->error.has_value());
  EXPECT_NE(partial->error->message().find("apps/v1"), std::string::npos);
  EXPECT_EQ(partial->lists.size(), groups - 1);

  // getObject goes through the mapping; a cluster-scoped kind ignores the namespace.
  ASSERT_TRUE(cluster->create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "default"}}}})
                  .has_value());
  auto ns = c->getObject(ctx, "v1", "Namespace", "ignored", "default");
  EXPECT_TRUE(ns.has_value()) << ns.error().message();
}

TEST_F(ClientTest, ConnectionFailuresNameTheURL) {
  ConnectionOptions o;
  o.server = "https://127.0.0.1:1";
  o.insecureSkipTLSVerify = true;
  o.token = "t";
  auto c = client(loadConfig(o).value());
  auto r = c->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Get \"https://127.0.0.1:1/api/v1/namespaces/default/configmaps\": dial tcp 127.0.0.1:1: connect: "
            "connection refused - did you specify the right host or port?");
}

TEST_F(ClientTest, CancellationAndTimeoutsEndRequests) {
  auto c = client();
  cluster->setLatency(3s);
  auto cancellable = util::Context::withCancel(ctx);
  auto pending = std::async(std::launch::async, [&] { return c->list(cancellable, kConfigMaps, "default"); });
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  cancellable->cancel();
  auto r = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(util::isKind(r.error(), util::ErrorKind::Canceled)) << r.error().message();
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();

  ConnectionOptions o;
  o.requestTimeout = "300ms";
  auto timed = client(load({}, o))->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(util::isKind(timed.error(), util::ErrorKind::DeadlineExceeded)) << timed.error().message();
  cluster->setLatency(0ms);
}

TEST_F(ClientTest, ManyRequestsInFlightWithoutAThreadEach) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cluster->create(configMap("many", fmt::format("cm-{}", i))).has_value());
  ConnectionOptions o;
  o.qps = -1;
  o.burst = -1;
  auto c = client(load({}, o));
  std::vector<std::future<util::Result<json>>> pending;
  for (int i = 0; i < 2000; ++i) pending.push_back(c->getAsync(ctx, kConfigMaps, "many", fmt::format("cm-{}", i % 50)));
  int during = threadsNamed("quarnctl-");
  size_t ok = 0;
  for (auto& p : pending) ok += p.get().has_value();
  EXPECT_EQ(ok, 2000u);
  EXPECT_EQ(during, 1);  // the transport's one thread
}

TEST_F(ClientTest, RateLimitHoldsRequestsBack) {
  ConnectionOptions o;
  o.qps = 5;
  o.burst = 1;
  auto c = client(load({}, o));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c->list(ctx, kConfigMaps, "default").has_value());
  // Five waits of 200 ms at least; only the lower bound is certain.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(ClientTest, ServerWarningsGoToTheHandler) {
  cluster->setWarnings({"v1beta1 is deprecated"});
  Config config = load();
  std::vector<std::pair<int, std::string>> seen;
  std::mutex m;
  config.warningHandler = [&](int code, const std::string&, const std::string& text) {
    std::lock_guard lock(m);
    seen.emplace_back(code, text);
  };
  ASSERT_TRUE(client(config)->list(ctx, kConfigMaps, "default").has_value());
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 299);
  EXPECT_EQ(seen[0].second, "v1beta1 is deprecated");
}

TEST_F(ClientTest, RotatedTokenFileIsReadAgainAfterUnauthorized) {
  std::string tokenPath = dir.write("token", "stale-token");
  std::string path = dir.path() + "/kubeconfig-file";
  std::ofstream(path)
      << "current-context: c\nclusters: [{name: k, cluster: {server: \"" << cluster->url()
      << "\", insecure-skip-tls-verify: true}}]\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
      << "users: [{name: u, user: {tokenFile: token}}]\n";
  ConnectionOptions o;
  o.kubeconfig = path;
  auto c = client(loadConfig(o).value());
  dir.write("token", cluster->token() + "\n");
  auto r = c->list(ctx, kConfigMaps, "default");
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(ClientTest, ExecCredentialsAreRenewedAfterUnauthorized) {
  // The first run hands out a token the server refuses, later runs the right one.
  std::string counter = dir.path() + "/runs";
  dir.write("plugin.sh",
            "#!/bin/sh\necho x >> " + counter + "\nif [ $(wc -l < " + counter +
                ") -eq 1 ]; then t=expired; else t=" + cluster->token() +
                "; fi\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":"
                "\"ExecCredential\",\"status\":{\"token\":\"'$t'\"}}'\n",
            true);
  std::string path = dir.path() + "/kubeconfig-exec";
  std::ofstream(path)
      << "current-context: c\nclusters: [{name: k, cluster: {server: \"" << cluster->url()
      << "\", insecure-skip-tls-verify: true}}]\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
      << "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, "
         "command: ./plugin.sh, interactiveMode: Never}}}]\n";
  ConnectionOptions o;
  o.kubeconfig = path;
  auto c = client(loadConfig(o).value());
  auto r = c->list(ctx, kConfigMaps, "default");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::ifstream runs(counter);
  int lines = 0;
  for (std::string l; std::getline(runs, l);) ++lines;
  EXPECT_EQ(lines, 2);
  // Cached from now on.
  EXPECT_TRUE(c->list(ctx, kConfigMaps, "default").has_value());
  std::ifstream runs2(counter);
  lines = 0;
  for (std::string l; std::getline(runs2, l);) ++lines;
  EXPECT_EQ(lines, 2);
}

TEST_F(ClientTest, ACredentialFailureEndsAListInsteadOfHangingIt) {
  // Lists are read as a stream; a request that never started must still end
  // its reader.
  Config config = load();
  config.bearerToken.clear();
  ExecConfig e;
  e.apiVersion = "client.authentication.k8s.io/v1";
  e.command = dir.write("fail.sh", "#!/bin/sh\nexit 3\n", true);
  e.interactiveMode = "Never";
  config.exec = e;
  auto c = client(config);
  auto r = c->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("getting credentials: exec: executable " + e.command + " failed with exit code 3"),
            std::string::npos)
      << r.error().message();
  auto async = c->listAsync(ctx, kConfigMaps, "default").get();
  EXPECT_FALSE(async.has_value());
}

TEST_F(ClientTest, NamesAreEscapedInPathsAndImpossibleNamesAreRefused) {
  ASSERT_TRUE(cluster->create(configMap("default", "x")).has_value());
  auto c = client();
  // Unescaped, the "?" would have turned the rest into a query and read "x".
  auto odd = c->get(ctx, kConfigMaps, "default", "x?labelSelector=a");
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(util::isNotFound(odd.error())) << odd.error().message();
  cluster->clearRequests();
  for (std::string name : {"..", "../../secrets/x", "a%2Fb"}) {
    SCOPED_TRACE(name);
    auto r = c->get(ctx, kConfigMaps, "default", name);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("invalid resource name"), std::string::npos) << r.error().message();
    EXPECT_FALSE(c->getAsync(ctx, kConfigMaps, "default", name).get().has_value());
    EXPECT_FALSE(c->patch(ctx, kConfigMaps, "default", name, "{}").has_value());
  }
  EXPECT_FALSE(c->list(ctx, kConfigMaps, "../kube-system").has_value());
  EXPECT_TRUE(cluster->requests().empty());
}

TEST_F(ClientTest, APasswordInTheServerURLIsNeverShown) {
  ConnectionOptions o;
  o.server = "https://admin:hunter2@127.0.0.1:1";
  o.insecureSkipTLSVerify = true;
  auto r = client(loadConfig(o).value())->list(ctx, kConfigMaps, "default");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("Get \"https://admin:***@127.0.0.1:1/api/v1/"), std::string::npos)
      << r.error().message();
}

// Bodies that are collected whole (gets, patches, discovery) are capped: a
// server sending an endless one gets a clear error, not all of memory.
TEST_F(ClientTest, AnEndlessResponseBodyIsRefusedAtTheCap) {
  quarnctl::testing::EndlessServer endless(2 * kMaxResponseBodyBytes);
  ConnectionOptions o;
  o.server = endless.url();
  auto c = client(loadConfig(o).value());
  std::string tooLarge = fmt::format("response body larger than {} bytes", kMaxResponseBodyBytes);
  auto got = c->get(ctx, kConfigMaps, "default", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(
      got.error().message().find("Get \"" + endless.url() + "/api/v1/namespaces/default/configmaps/x\": " + tooLarge),
      std::string::npos)
      << got.error().message();
  auto patched = c->patch(ctx, kConfigMaps, "default", "x", R"({"data":{"k":"v"}})");
  ASSERT_FALSE(patched.has_value());
  EXPECT_NE(patched.error().message().find(tooLarge), std::string::npos) << patched.error().message();
  auto discovered = c->discovery().preferredResources(ctx);
  ASSERT_FALSE(discovered.has_value());
  EXPECT_NE(discovered.error().message().find(tooLarge), std::string::npos) << discovered.error().message();
}

TEST_F(ClientTest, ASilentServerFailsEveryRequestWithinTheRequestTimeout) {
  quarnctl::testing::SilentServer silent;
  ConnectionOptions o;
  o.server = "https://127.0.0.1:" + std::to_string(silent.port());
  o.insecureSkipTLSVerify = true;
  o.requestTimeout = "1s";
  auto c = client(loadConfig(o).value());
  auto start = std::chrono::steady_clock::now();
  auto got = c->get(ctx, kConfigMaps, "default", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(util::isKind(got.error(), util::ErrorKind::DeadlineExceeded)) << got.error().message();
  EXPECT_NE(got.error().message().find("timeout"), std::string::npos) << got.error().message();

  // A stream has no overall timeout, but its headers must come in time.
  Request watch;
  watch.path = "/api/v1/configmaps?watch=true";
  watch.timeout = util::Duration(-1);
  watch.onData = [](std::string_view) {};
  auto streamed = c->transport().roundTrip(ctx, std::move(watch));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(util::isKind(streamed.error(), util::ErrorKind::DeadlineExceeded)) << streamed.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Past the handshake, too: a server that holds its answer back.
  cluster->setLatency(5s);
  ConnectionOptions slow;
  slow.requestTimeout = "1s";
  Request late;
  late.path = "/api/v1/configmaps?watch=true";
  late.timeout = util::Duration(-1);
  late.onData = [](std::string_view) {};
  start = std::chrono::steady_clock::now();
  auto held = client(load({}, slow))->transport().roundTrip(ctx, std::move(late));
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().message().find("awaiting headers"), std::string::npos) << held.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  cluster->setLatency(0ms);
}

// A server may drop a connection just as a request goes out on it (an idle
// keep-alive connection timing out, a busy server shedding a new one): a
// read is sent again on a new connection, a write is not (the server may
// have acted on it).
TEST_F(ClientTest, AReadTheServerHungUpOnIsSentAgain) {
  // Plain HTTP: the first send on a new connection is the request itself.
  quarnctl::testing::OkServer server;
  ConnectionOptions o;
  o.server = server.url();
  auto c = client(loadConfig(o).value());
  int failedBefore = testing::sendsFailed();
  testing::failNextSendTo(server.port());
  auto got = c->get(ctx, kConfigMaps, "default", "x");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(testing::sendsFailed() - failedBefore, 1);
  EXPECT_EQ(server.requests(), 1);

  testing::failNextSendTo(server.port());
  auto patched = c->patch(ctx, kConfigMaps, "default", "x", R"({"data":{"k":"w"}})");
  ASSERT_FALSE(patched.has_value());
  EXPECT_EQ(patched.error().message(),
            "Patch \"" + server.url() + "/api/v1/namespaces/default/configmaps/x\": Send failure: Broken pipe");
  EXPECT_EQ(testing::sendsFailed() - failedBefore, 2);
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace quarnctl::kube
