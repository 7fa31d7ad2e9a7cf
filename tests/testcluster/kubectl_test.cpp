// Conformance of the emulator with a real client: kubectl (/usr/bin/kubectl)
// must be satisfied with discovery, tables, JSON, watches, merge patches,
// selectors, chunked lists and both kinds of credentials. Skipped, visibly,
// where kubectl is not installed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testcluster/cluster.h"

namespace quarnctl::testcluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKubectl = "/usr/bin/kubectl";

using quarnctl::testing::Process;

// Waits until standard output holds `text` at least `times` times.
bool waitForOutput(Process& p, const std::string& text, int times = 1) {
  // The loop checks only the text and the clock, not whether the process is still alive, so a
  // child that exits early still costs the full 60 seconds before this returns false.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round searches everything printed since the process started, so `times` is a running
    // total and not a count of new output since an earlier call.
    std::string out = p.outSoFar();
    int found = 0;
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The result of one finished kubectl run. Callers look at `code` first and print `err` with a
// failure, because `out` means little when the command failed.
struct KubectlRun {
  int code;
  std::string out;
  std::string err;
};

// Each test gets its own emulator, kubeconfig and scratch directory, so objects created or patched
// in one test cannot show up in another. The in-process `cluster_` handle lets a test change state
// behind kubectl's back and inspect the requests kubectl sent.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here at once: the test body does not run, but TearDown still does,
    // with `dir_` empty and `cluster_` null.
    if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "kubectl is not installed at " << kKubectl;
    Options o;
    o.threads = 64;
    auto c = Cluster::start(o);
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
    // The cluster has to be running first, because its port is part of the directory name. Process
    // id plus port keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kubectl-test-" + std::to_string(getpid()) + "-" + std::to_string(cluster_->port()));
    std::filesystem::create_directories(dir_);
    kubeconfig_ = (dir_ / "kubeconfig").string();
    ASSERT_TRUE(cluster_->writeKubeconfig(kubeconfig_, Auth::Token));
    // The tests depend on these objects by name: `apps` is listed, watched and patched, and
    // `creds` is read back by the jsonpath test.
    ASSERT_TRUE(cluster_->load(R"(
apiVersion: v1
kind: Namespace
metadata: {name: flux-system}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system, labels: {tier: apps}}
spec: {interval: 10m, path: ./apps}
---
apiVersion: v1
kind: Secret
metadata: {name: creds, namespace: flux-system}
stringData: {password: s3cr3t}
)"));
  }
  void TearDown() override {
    // `dir_` is still empty if SetUp stopped before choosing a directory, and then there is
    // nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Builds the full command line, with the global flags ahead of the subcommand in `rest`. An
  // empty `kubeconfig` selects the fixture's token one. The private cache directory matters
  // because kubectl keeps discovery results on disk by server address, and a later cluster may
  // reuse the same port.
  std::vector<std::string> args(std::vector<std::string> rest, const std::string& kubeconfig = "") {
    std::vector<std::string> a = {kKubectl,
                                  "--kubeconfig",
                                  kubeconfig.empty() ? kubeconfig_ : kubeconfig,
                                  "--cache-dir",
                                  (dir_ / "cache").string(),
                                  "--request-timeout",
                                  "60s"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  KubectlRun kubectl(std::vector<std::string> rest, const std::string& kubeconfig = "") {
    // The process limit is twice the 60s request timeout set in `args`, which leaves kubectl time
    // to give up and report its own error.
    auto r = quarnctl::testing::runProcess(args(std::move(rest), kubeconfig), {}, 120s);
    return {r.status, r.out, r.err};
  }

  std::unique_ptr<Cluster> cluster_;
  std::filesystem::path dir_;
  std::string kubeconfig_;
};

// Parses the plain table that kubectl prints. The trailing space in the expected resource names
// makes the match cover the whole first column, and the one in "helm.toolkit.fluxcd.io/v2 " keeps
// a version such as v2beta2 from passing as v2.
TEST_F(KubectlTest, ApiResourcesShowsEveryKindWithItsVersionAndScope) {
  KubectlRun r = kubectl({"api-resources"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Expect {
    const char* resource;
    const char* apiVersion;
    const char* namespaced;
  } expected[] = {
      {"kustomizations ", "kustomize.toolkit.fluxcd.io/v1", "true"},
      {"helmreleases ", "helm.toolkit.fluxcd.io/v2 ", "true"},
      {"gitrepositories ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"helmrepositories ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"helmcharts ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"ocirepositories ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"buckets ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"externalartifacts ", "source.toolkit.fluxcd.io/v1 ", "true"},
      {"customresourcedefinitions ", "apiextensions.k8s.io/v1", "false"},
      {"namespaces ", "v1 ", "false"},
      {"deployments ", "apps/v1", "true"},
      {"poddisruptionbudgets ", "policy/v1", "true"},
  };
  std::istringstream lines(r.out);
  std::map<std::string, std::string> byResource;
  for (std::string line; std::getline(lines, line);) {
    for (const auto& e : expected) {
      // Keyed by resource name alone, so if two groups listed the same name the later line would
      // replace the earlier one.
      if (line.starts_with(e.resource)) byResource[e.resource] = line;
    }
  }
  for (const auto& e : expected) {
    ASSERT_TRUE(byResource.contains(e.resource)) << e.resource << "\n" << r.out;
    EXPECT_NE(byResource[e.resource].find(e.apiVersion), std::string::npos) << byResource[e.resource];
    // The spaces on both sides make "true" or "false" match as a column of its own and not as part
    // of another word.
    EXPECT_NE(byResource[e.resource].find(std::string(" ") + e.namespaced + " "), std::string::npos)
        << byResource[e.resource];
  }
}

TEST_F(KubectlTest, GetsEveryKindAsTableAndJson) {
  // The core group has an empty name and is fetched separately from the named groups below. This
  // check stops the test early if the core group offers nothing.
  ASSERT_TRUE(cluster_->types().resources("", "v1").size() > 0);
  std::vector<ResourceType> all;
  for (const auto& t : cluster_->types().resources("", "v1")) all.push_back(t);
  // A resource served at several versions is added once per version, so each version is requested
  // from kubectl in its own right.
  for (const auto& g : cluster_->types().groups()) {
    for (const auto& v : g.versions) {
      for (const auto& t : cluster_->types().resources(g.name, v)) all.push_back(t);
    }
  }
  // A lower bound, so that a type catalogue that came back nearly empty cannot let the loop below
  // pass without testing much.
  ASSERT_GE(all.size(), 23u);
  for (const auto& t : all) {
    std::string name = "sample-" + t.singular();
    json obj = {{"apiVersion", t.apiVersion()}, {"kind", t.kind}, {"metadata", {{"name", name}}}};
    if (t.namespaced) obj["metadata"]["namespace"] = "flux-system";
    // GitRepositories share one storage across versions: create once.
    if (!cluster_->get(t.apiVersion(), t.kind, "flux-system", name)) {
      ASSERT_TRUE(cluster_->create(obj)) << t.kind;
    }
    // kubectl's "resource.version.group"; the core group goes by the bare resource.
    std::string fullName = t.group.empty() ? t.resource : t.resource + "." + t.version + "." + t.group;
    // With resource "kustomizations", version "v1" and group "kustomize.toolkit.fluxcd.io" the
    // name is "kustomizations.v1.kustomize.toolkit.fluxcd.io". Spelling out the version stops
    // kubectl from choosing the group's preferred one.
    KubectlRun table = kubectl({"get", fullName, "-A"});
    EXPECT_EQ(table.code, 0) << fullName << ": " << table.err;
    EXPECT_NE(table.out.find(name), std::string::npos) << fullName << ":\n" << table.out;

    KubectlRun asJson = kubectl({"get", fullName, "-A", "-o", "json"});
    // This has to be an ASSERT: after a failed run the output may not be JSON, and the parse below
    // would throw.
    ASSERT_EQ(asJson.code, 0) << fullName << ": " << asJson.err;
    json list = json::parse(asJson.out);
    bool found = false;
    for (const auto& item : list["items"]) {
      // The list can also hold the objects loaded in SetUp, so only the sample is compared. Its
      // `apiVersion` must be the one asked for, even when the object was created through another
      // version.
      if (item["metadata"]["name"] != name) continue;
      found = true;
      EXPECT_EQ(item["apiVersion"], t.apiVersion()) << fullName;
      EXPECT_EQ(item["kind"], t.kind) << fullName;
    }
    EXPECT_TRUE(found) << fullName << ":\n" << asJson.out;
  }
}

TEST_F(KubectlTest, WatchSeesNewAndChangedObjects) {
  Process watch(args({"get", "kustomizations", "-A", "-w"}));
  // Seeing the seeded row first proves that the initial list is done. Without this wait, the
  // object created next could arrive through the list, and the test would not exercise the watch.
  ASSERT_TRUE(waitForOutput(watch, "apps")) << watch.errSoFar();
  ASSERT_TRUE(cluster_->create({{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
                                {"kind", "Kustomization"},
                                {"metadata", {{"name", "late-arrival"}, {"namespace", "flux-system"}}}}));
  EXPECT_TRUE(waitForOutput(watch, "late-arrival")) << watch.outSoFar() << watch.errSoFar();
  ASSERT_TRUE(cluster_->patch("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps",
                              {{"spec", {{"suspend", true}}}}));
  // The count is cumulative: the first "apps" is the row from the initial list, the second is the
  // row kubectl prints for the modified object.
  EXPECT_TRUE(waitForOutput(watch, "apps", 2)) << watch.outSoFar() << watch.errSoFar();
  // A watch does not end by itself, so it is stopped by signal and then waited for. Its exit
  // status is not checked, since it ended by request.
  watch.signal(SIGTERM);
  watch.wait();
}

TEST_F(KubectlTest, MergePatchReachesTheObject) {
  // Drops what was recorded before, so the loop at the end sees only the traffic of this one
  // kubectl call.
  cluster_->clearRequests();
  KubectlRun r = kubectl({"patch", "kustomization", "apps", "-n", "flux-system", "--type", "merge", "-p",
                          R"({"metadata":{"annotations":{"quarnctl/x":"1"}},"spec":{"suspend":true}})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("kustomization.kustomize.toolkit.fluxcd.io/apps patched"), std::string::npos) << r.out;
  auto obj = cluster_->get("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["metadata"]["annotations"]["quarnctl/x"], "1");
  EXPECT_EQ((*obj)["spec"]["suspend"], true);
  // The generation goes from 1 to 2: the change to `spec` raises it once, while the annotation in
  // the same patch adds nothing, as Kubernetes does not count metadata changes.
  EXPECT_EQ((*obj)["metadata"]["generation"], 2);
  bool sawPatch = false;
  for (const auto& req : cluster_->requests()) {
    // The log also holds kubectl's discovery and read requests, so only the PATCH is checked for
    // its content type. `sawPatch` guards against a log without one.
    if (req.method == "PATCH") {
      sawPatch = true;
      EXPECT_EQ(req.contentType, "application/merge-patch+json");
    }
  }
  EXPECT_TRUE(sawPatch);
}

TEST_F(KubectlTest, LabelSelectorAndChunkedLists) {
  // cm0 to cm2 get tier=web, cm3 and cm4 get tier=db, so three of the five match the selector.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cluster_->create({{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata",
                                   {{"name", "cm" + std::to_string(i)},
                                    {"namespace", "flux-system"},
                                    {"labels", {{"tier", i < 3 ? "web" : "db"}}}}}}));
  }
  cluster_->clearRequests();
  KubectlRun r = kubectl({"get", "configmaps", "-n", "flux-system", "-l", "tier=web", "--chunk-size=2", "-o", "name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "configmap/cm0\nconfigmap/cm1\nconfigmap/cm2\n");
  int pages = 0;
  bool continued = false;
  for (const auto& req : cluster_->requests()) {
    // Leaves out discovery requests, which go to other paths, so that `pages` counts list calls
    // alone.
    if (req.path != "/api/v1/namespaces/flux-system/configmaps") continue;
    ++pages;
    EXPECT_NE(req.query.find("limit=2"), std::string::npos) << req.query;
    EXPECT_NE(req.query.find("labelSelector=tier"), std::string::npos) << req.query;
    if (req.query.find("continue=") != std::string::npos) continued = true;
  }
  // Three matches at two per page make two requests: cm0 and cm1, then cm2 with a continue token.
  // This holds only if the selector is applied before the limit; cutting all five into pages first
  // would take three requests.
  EXPECT_EQ(pages, 2);
  EXPECT_TRUE(continued);
}

// The secret was loaded through `stringData`, yet it is read from `data`: the server has to fold
// the plain value in as base64, as Kubernetes does.
TEST_F(KubectlTest, SecretJsonpath) {
  KubectlRun r = kubectl({"get", "secret", "creds", "-n", "flux-system", "-o", "jsonpath={.data.password}"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "czNjcjN0");  // base64 of s3cr3t
}

TEST_F(KubectlTest, HttpsWithTokenOrClientCertificate) {
  // A non-empty `token` replaces the one in the generated kubeconfig. `error` is looked up in
  // standard error only when `ok` is false.
  struct Case {
    const char* name;
    KubeconfigOptions options;
    std::string token;
    bool ok;
    const char* error;
  };
  KubeconfigOptions token, cert, serverName, wrongName;
  cert.auth = Auth::ClientCert;
  serverName.serverName = "testcluster.local";
  wrongName.serverName = "wrong.example";
  // The two failures come from different places. With the wrong server name kubectl itself rejects
  // the certificate during the TLS handshake, whereas the wrong token passes TLS and is refused by
  // the server.
  Case cases[] = {
      {"token", token, "", true, ""},
      {"client certificate", cert, "", true, ""},
      {"tls-server-name", serverName, "", true, ""},
      {"unknown tls-server-name", wrongName, "", false, "certificate"},
      {"wrong token", token, "not-the-token", false, "Unauthorized"},
  };
  for (const auto& c : cases) {
    std::string text = cluster_->kubeconfig(c.options);
    if (!c.token.empty()) {
      // This relies on the generated kubeconfig being written as JSON. kubectl can read it because
      // JSON is also valid YAML.
      json config = json::parse(text);
      config["users"][0]["user"]["token"] = c.token;
      text = config.dump();
    }
    // `c` refers to the array element itself, so the pointer difference is its index, 0 to 4, and
    // each case gets a file of its own.
    std::string path = (dir_ / ("kubeconfig-" + std::to_string(&c - cases))).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kubectl opens it.
    std::ofstream(path) << text;
    KubectlRun r = kubectl({"get", "kustomizations", "-n", "flux-system", "-o", "name"}, path);
    if (c.ok) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "kustomization.kustomize.toolkit.fluxcd.io/apps\n") << c.name;
    } else {
      EXPECT_NE(r.code, 0) << c.name;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// The binary used by the demo and the benchmarks: serves a scenario file,
// writes a kubeconfig kubectl can use, and ends cleanly on SIGTERM.
TEST(QuarnTestclusterBinaryTest, ServesAScenarioToKubectlWatch) {
  if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "kubectl is not installed at " << kKubectl;
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("quarn-testcluster-bin-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string kubeconfig = (dir / "kubeconfig").string();
  // Port 0 lets the system pick a free port, which the test never needs to know because kubectl
  // takes the address from the written kubeconfig. The directory macros are string literals joined
  // to the paths at compile time.
  Process server({QUARNCTL_BINARY_DIR "/testcluster/quarn-testcluster", "--port", "0", "--scenario",
                  QUARNCTL_SOURCE_DIR "/testcluster/scenarios/flux-basic.yaml", "--kubeconfig-out", kubeconfig,
                  "--auth", "cert"});
  // This message is the ready signal; kubectl started earlier could find no kubeconfig.
  ASSERT_TRUE(waitForOutput(server, "kubeconfig written to")) << server.errSoFar();
  // Checked once without waiting, so the server has to print its address before the kubeconfig
  // message awaited above.
  EXPECT_NE(server.outSoFar().find("listening on https://127.0.0.1:"), std::string::npos) << server.outSoFar();

  Process watch({kKubectl, "--kubeconfig", kubeconfig, "--cache-dir", (dir / "cache").string(), "get", "kustomizations",
                 "-A", "-w"});
  EXPECT_TRUE(waitForOutput(watch, "infrastructure")) << watch.outSoFar() << watch.errSoFar();
  EXPECT_TRUE(waitForOutput(watch, "apps")) << watch.outSoFar() << watch.errSoFar();
  watch.signal(SIGTERM);
  watch.wait();

  server.signal(SIGTERM);
  auto ended = server.wait(60s);
  // Status 0 shows that the server handled SIGTERM and shut down in order, because the signal's
  // default action would have killed it. The "stopping" message confirms the same path.
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.out.find("stopping"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A cluster of an older Flux release (--flux-profile): kubectl finds each
// kind at the version that release serves, HelmRepositories at v1beta2
// although the source group prefers v1, and the bundled GA scenario loads.
TEST(QuarnTestclusterBinaryTest, ServesAnOlderFluxReleaseToKubectl) {
  if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "kubectl is not installed at " << kKubectl;
  const std::string binary = QUARNCTL_BINARY_DIR "/testcluster/quarn-testcluster";
  // A profile the binary does not know must end it with an error that names the flag. This runs
  // before the scratch directory is made, as it needs no files.
  auto refused = quarnctl::testing::runProcess({binary, "--flux-profile", "2.9"}, {}, 60s);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("--flux-profile"), std::string::npos) << refused.err;

  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("quarn-testcluster-2.2-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string kubeconfig = (dir / "kubeconfig").string();
  Process server({binary, "--port", "0", "--flux-profile", "2.2", "--scenario",
                  QUARNCTL_SOURCE_DIR "/testcluster/scenarios/flux-basic.yaml", "--kubeconfig-out", kubeconfig});
  ASSERT_TRUE(waitForOutput(server, "kubeconfig written to")) << server.errSoFar();
  struct Case {
    std::string resource, apiVersion;
  };
  // The bare resource name leaves the choice of version to kubectl, which takes it from discovery;
  // the `apiVersion` of the first item shows what it chose. The scenario therefore has to hold at
  // least one object of each of these kinds.
  for (const Case& c : {Case{"helmreleases", "helm.toolkit.fluxcd.io/v2beta2"},
                        Case{"helmrepositories", "source.toolkit.fluxcd.io/v1beta2"},
                        Case{"gitrepositories", "source.toolkit.fluxcd.io/v1"}}) {
    auto got =
        quarnctl::testing::runProcess({kKubectl, "--kubeconfig", kubeconfig, "--cache-dir", (dir / "cache").string(),
                                       "get", c.resource, "-A", "-o", "jsonpath={.items[0].apiVersion}"},
                                      {}, 120s);
    EXPECT_EQ(got.status, 0) << c.resource << ": " << got.err;
    EXPECT_EQ(got.out, c.apiVersion) << c.resource;
  }
  server.signal(SIGTERM);
  // The server must also end with status 0 under an older profile, and it is gone before its
  // directory is removed.
  EXPECT_EQ(server.wait(60s).status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarnctl::testcluster
