/*
 * Tests the inventory command and the summary printed when a wait ends, against a test cluster
 * holding a small fixed set of Flux objects. The first tests call the command's function
 * in-process and capture stdout or the log. The later ones start the built binary, because exit
 * statuses, the split between stdout and stderr, and signals show only from outside; they are
 * skipped when it has not been built. Tests load kObjects into their own cluster first, and the
 * expected tables follow from its statuses and inventory entries.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/inventory_cmd.h"
#include "cli/timeout_summary.h"
#include "diagnose/dependency_picture.h"
#include "e2e_support.h"
#include "inventory/clients.h"
#include "support/eventually.h"
#include "support/process.h"
#include "util/yaml_json.h"

using namespace quarnctl;
using namespace quarnctl::inventory::testing;
using nlohmann::json;

namespace {

// Shared beginning of the error for a target that cannot be parsed. Tests append the argument in
// quotes, exactly as it was given.
const std::string kMalformed =
    "Resource identifier should be provided as Kind/namespace/name or Kind/name, Kind being one of Kustomization "
    "(ks), HelmRelease (hr), GitRepository (gitrepo), HelmRepository (helmrepo), HelmChart (hc), OCIRepository "
    "(ocirepo), Bucket, ExternalArtifact: got ";

class InventoryCommand : public ClusterTest {
 protected:
  // Call this after SetUp, which fills in kubeconfigPath. The result is a copy, so a test may
  // change its own flags freely.
  cli::ConnectionFlags flags() {
    cli::ConnectionFlags f;
    f.kubeconfig = kubeconfigPath;
    return f;
  }
};

// Names and gaps here matter to the tests. The Kustomization and one HelmRelease are both called
// "apps", which the summary has to keep apart. Neither HelmRelease has its HelmChart, so both
// count as missing a dependency. The Deployment has one of two replicas available, which gives
// "Available: 1/2".
constexpr const char* kObjects = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: demo}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: demo}
spec: {replicas: 2}
status: {replicas: 2, updatedReplicas: 2, readyReplicas: 1, availableReplicas: 1}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: GitRepository
metadata: {name: repo, namespace: flux-system}
spec: {interval: 1m, url: "https://example.com/repo"}
status:
  conditions: [{type: Ready, status: "True", reason: Succeeded, message: "stored artifact"}]
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 1m, sourceRef: {kind: GitRepository, name: repo}}
status:
  conditions: [{type: Ready, status: "False", reason: HealthCheckFailed, message: "health check failed"}]
  inventory:
    entries:
    - {id: demo_settings__ConfigMap, v: v1}
    - {id: demo_web_apps_Deployment, v: v1}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: apps, namespace: flux-system}
spec: {interval: 1m}
status:
  conditions: [{type: Ready, status: "Unknown", message: "waiting"}]
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: other, namespace: flux-system}
spec: {interval: 1m}
status:
  conditions: [{type: Ready, status: "Unknown", message: "still waiting"}]
)";

}  // namespace

TEST_F(InventoryCommand, MisuseLogsOneLineAndEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // No argument and two arguments are treated alike: the command takes exactly one identifier.
  for (const auto& c : std::vector<Case>{
           {{}, "You should provide a resource identifier as argument"},
           {{"Kustomization/a/b", "HelmRelease/a/b"}, "You should provide a resource identifier as argument"},
       }) {
    std::vector<std::string> logged;
    // Replaces the fixture's sink. It refers to a local vector, so it has to be unset before the
    // iteration ends.
    util::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    auto status = cli::inventoryCmdRun(c.args, flags());
    util::setLogSink(nullptr);
    // Misuse is not an error result: the call succeeds and carries exit status 1, having logged
    // the message itself. Failures in ReturnedErrors come back as errors for the caller to print.
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.message), std::string::npos) << logged[0];
  }
}

TEST_F(InventoryCommand, ReturnedErrors) {
  load(kObjects);
  struct Case {
    std::string arg;
    std::string error;
  };
  // The rows cover a known kind the command does not support, identifiers with an empty or surplus
  // part, and well-formed targets that do not exist. The short form "gitrepo" is reported by its
  // full kind.
  for (const auto& c : std::vector<Case>{
           {"gitrepo/flux-system/repo",
            "\"GitRepository\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease"},
           {"Kustomization/", kMalformed + "\"Kustomization/\""},
           {"Kustomization/flux-system/apps/extra", kMalformed + "\"Kustomization/flux-system/apps/extra\""},
           {"Kustomization//apps", kMalformed + "\"Kustomization//apps\""},
           {"Kustomization/flux-system/none",
            "failed to get Kustomization flux-system/none: kustomizations.kustomize.toolkit.fluxcd.io \"none\" not "
            "found"},
           {"HelmRelease/flux-system/none",
            "failed to get HelmRelease flux-system/none: helmreleases.helm.toolkit.fluxcd.io \"none\" not found"},
       }) {
    auto st = cli::inventoryCmdRun({c.arg}, flags());
    ASSERT_FALSE(st) << c.arg;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // A malformed target is refused before the connection options are used.
  auto f = flags();
  // With a kubeconfig that does not exist, any attempt to connect first would give a different
  // error from the one expected.
  f.kubeconfig = (dir / "missing-kubeconfig").string();
  auto st = cli::inventoryCmdRun({"Widget/a/b"}, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kMalformed + "\"Widget/a/b\"");
}

TEST_F(InventoryCommand, EveryFormOfATargetNamesTheSameObject) {
  load(kObjects);
  std::string canonical;
  // The kind may be singular, plural or short, and its case does not matter. The last two targets
  // leave out the namespace and take it from the flags.
  for (std::string target : {"Kustomization/flux-system/apps", "kustomization/flux-system/apps", "ks/flux-system/apps",
                             "KS/apps", "kustomizations/apps"}) {
    auto f = flags();
    f.namespace_ = "flux-system";  // for the Kind/name forms
    ::testing::internal::CaptureStdout();
    auto st = cli::inventoryCmdRun({target}, f);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << target << ": " << st.error().message();
    // The first target's output becomes the reference for the rest.
    if (canonical.empty()) canonical = out;
    EXPECT_EQ(out, canonical) << target;
  }
  // Equal outputs alone would also pass if all were empty or wrong, so the reference itself is
  // checked for the expected row.
  EXPECT_NE(canonical.find("Kustomization/flux-system/apps InProgress"), std::string::npos) << canonical;
}

TEST_F(InventoryCommand, PrintsEveryRow) {
  load(kObjects);
  ::testing::internal::CaptureStdout();
  auto st = cli::inventoryCmdRun({"Kustomization/flux-system/apps"}, flags());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 0);
  // Rows under the Kustomization come from its inventory entries. It shows InProgress although its
  // Ready condition is "False", with the condition's message but an empty REASON column. The
  // HelmRelease of the same name does not appear.
  EXPECT_EQ(out,
            "IDENTIFIER                     STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/apps InProgress        health check failed\n"
            "├┄╴ConfigMap/demo/settings     Ready             Resource is always ready\n"
            "╰┄╴Deployment/demo/web         InProgress        Available: 1/2\n");
}

TEST_F(InventoryCommand, TimeoutSummary) {
  load(kObjects);
  // The graph a watch would have ended on.
  auto config = settings();
  auto client = inventory::GetClient(config);
  ASSERT_TRUE(client) << client.error().message();
  // One graph is read once and serves all the summaries below, so their differences come from the
  // reason, the waiting list and the skip flag alone.
  auto graph = diagnose::readDependencyGraph(util::Context::background(), **client, "");
  ASSERT_TRUE(graph) << graph.error().message();
  // Takes the object from the graph, so its status is the one computed there, missing dependencies
  // included, and not the raw status in the YAML.
  auto waiting = [&](const char* qualifiedName) {
    auto node = (*graph)->Get(qualifiedName);
    EXPECT_TRUE(node) << qualifiedName;
    return cli::WaitingObject{node->GetObject(), {}};
  };
  std::vector<cli::WaitingObject> progress = {waiting("Kustomization/flux-system/apps"),
                                              waiting("HelmRelease/flux-system/apps"),
                                              waiting("HelmRelease/flux-system/other")};
  // The last argument leaves out the why chains and trees: with true, only the heading and one
  // bullet line for each waiting object are printed.
  auto summary = [&](cli::EndReason reason, const std::vector<cli::WaitingObject>& p, bool skip) {
    ::testing::internal::CaptureStdout();
    cli::timeoutSummary(cli::Ending{reason}, nullptr, **graph, config, p, skip);
    return ::testing::internal::GetCapturedStdout();
  };

  // The Kustomization's line uses the reason and message of its Ready condition. For the
  // HelmReleases the missing chart takes the place of "waiting"; its name joins namespace and
  // release, so flux-system/apps looks for "flux-system-apps".
  EXPECT_EQ(
      summary(cli::EndReason::Timeout, progress, true),
      "Timed-out waiting for the following resources to be ready:\n"
      "    * Kustomization/flux-system/apps: HealthCheckFailed - health check failed\n"
      "    * HelmRelease/flux-system/apps: Not Ready - Missing dependencies: HelmChart/flux-system/flux-system-apps\n"
      "    * HelmRelease/flux-system/other: Not Ready - Missing dependencies: "
      "HelmChart/flux-system/flux-system-other\n");

  // The objects as the graph holds them, their missing charts included. The
  // why chain of each waiting object comes first. In the trees, the
  // HelmRelease named like a waiting Kustomization is left to it; only what
  // is not ready is shown.
  EXPECT_EQ(summary(cli::EndReason::ExitCondition, progress, false),
            "Following resources were not ready when exit condition matched:\n"
            "    Kustomization/flux-system/apps is not ready: HealthCheckFailed - health check failed\n"
            "    ╰┄╴Deployment/demo/web: InProgress - Available: 1/2\n"
            "    HelmRelease/flux-system/apps is not ready: Not Ready - Missing dependencies: "
            "HelmChart/flux-system/flux-system-apps\n"
            "    ╰┄╴waits for HelmChart/flux-system/flux-system-apps, which does not exist\n"
            "    HelmRelease/flux-system/other is not ready: Not Ready - Missing dependencies: "
            "HelmChart/flux-system/flux-system-other\n"
            "    ╰┄╴waits for HelmChart/flux-system/flux-system-other, which does not exist\n"
            "IDENTIFIER                     STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/apps InProgress        health check failed\n"
            "╰┄╴Deployment/demo/web         InProgress        Available: 1/2\n"
            "HelmRelease/flux-system/other  InProgress        still waiting\n"
            "╰┄╴┬┄┄[Conditions]\n"
            "   ╰┄╴Ready                    Unknown           still waiting\n");

  // Without the Kustomization the HelmRelease goes to the printer.
  std::string alone = summary(cli::EndReason::Timeout, {progress[1]}, false);
  EXPECT_NE(alone.find("HelmRelease/flux-system/apps"), std::string::npos) << alone;

  // An empty waiting list still prints the heading and the table's header row.
  EXPECT_EQ(summary(cli::EndReason::Timeout, {}, false),
            "Timed-out waiting for the following resources to be ready:\n"
            "IDENTIFIER STATUS REASON MESSAGE\n");
  // An interrupted wait with nothing left to report prints nothing, not even a heading.
  EXPECT_EQ(summary(cli::EndReason::Interrupted, {}, true), "");
}

namespace {

namespace support = quarnctl::testing;

// The program path goes first, as argv expects. Kept apart from runQuarnctl because the interrupt
// test needs a process it can signal while it runs.
std::vector<std::string> quarnctlCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{support::quarnctlBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs the quarnctl binary with the arguments and collects its output.
support::ProcessResult runQuarnctl(const std::vector<std::string>& args) {
  return support::runProcess(quarnctlCommand(args));
}

// The binary is a separate build product, so its absence skips a test instead of failing it.
bool quarnctlBuilt() { return std::filesystem::exists(support::quarnctlBinary()); }

}  // namespace

TEST_F(InventoryCommand, TheBinaryExitsWithTheDocumentedStatuses) {
  if (!quarnctlBuilt()) GTEST_SKIP() << "quarnctl not built";
  load(kObjects);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  const std::string kc = "--kubeconfig=" + kubeconfigPath;
  // Each row ends with the kubeconfig flag, so args[1] in the messages below exists even for the
  // row without an identifier. The short form "hc" must be reported as HelmChart.
  for (const auto& c : std::vector<Case>{
           {{"inventory", kc}, 1, "You should provide a resource identifier as argument\n"},
           {{"inventory", "a/b/c", "d/e/f", kc}, 1, "You should provide a resource identifier as argument\n"},
           {{"inventory", "Kustomization/flux-system/apps/x", kc}, 1, "Error: " + kMalformed},
           {{"inventory", "hc/flux-system/apps", kc},
            1,
            "\"HelmChart\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease"},
           {{"inventory", "Kustomization/flux-system/none", kc},
            1,
            "failed to get Kustomization flux-system/none: kustomizations.kustomize.toolkit.fluxcd.io \"none\" not "
            "found"},
       }) {
    auto r = runQuarnctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    // Failures leave stdout empty, so a script reading the table never mistakes an error text for
    // data.
    EXPECT_EQ(r.out, "") << c.args[1];
  }

  // This run comes before the forbidden type is added, and its output is the baseline for the
  // partial run below.
  auto ok = runQuarnctl({"inventory", "Kustomization/flux-system/apps", kc});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out,
            "IDENTIFIER                     STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/apps InProgress        health check failed\n"
            "├┄╴ConfigMap/demo/settings     Ready             Resource is always ready\n"
            "╰┄╴Deployment/demo/web         InProgress        Available: 1/2\n");

  // A type the caller may not list is reported and skipped; the table is
  // still printed and the command succeeds.
  testcluster::ResourceType secretive;
  secretive.group = "example.com";
  secretive.version = "v1";
  secretive.resource = "secretives";
  secretive.kind = "Secretive";
  // The type stays visible to discovery while listing it is refused, so the command meets the
  // refusal in the middle of its reads.
  secretive.forbiddenVerbs = {"list", "watch"};
  cluster->addType(secretive);
  auto partial = runQuarnctl({"inventory", "Kustomization/flux-system/apps", kc});
  EXPECT_EQ(partial.status, 0) << partial.err;
  // The table must be identical to the full one, since no inventory entry refers to the forbidden
  // type. The problem shows on stderr alone.
  EXPECT_EQ(partial.out, ok.out);
  EXPECT_NE(partial.err.find("Cannot fetch: "), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find("secretives"), std::string::npos) << partial.err;
}

TEST_F(InventoryCommand, AnInterruptStopsTheReadsButTheTableIsStillPrinted) {
  if (!quarnctlBuilt()) GTEST_SKIP() << "quarnctl not built";
  load(kObjects);
  // Slow answers keep reads in flight long enough for the signal to arrive before the command has
  // finished by itself.
  cluster->setLatency(std::chrono::milliseconds(1500));
  support::Process quarnctl(
      quarnctlCommand({"inventory", "Kustomization/flux-system/apps", "--kubeconfig=" + kubeconfigPath}));
  // Interrupt once the Kustomization has been read and discovery has begun
  // (requests are logged when answered), while later reads are in flight.
  EXPECT_TRUE(support::eventually([&] {
    bool readObject = false;
    for (const auto& r : cluster->requests()) {
      // The check comes before the update so that the read of the Kustomization does not count as
      // its own successor. With the log [.../kustomizations/apps, other path], the first entry
      // sets readObject and the second returns true.
      if (readObject && !r.path.ends_with("/kustomizations/apps")) return true;
      readObject = readObject || r.path.ends_with("/kustomizations/apps");
    }
    return false;
  }));
  quarnctl.signal(SIGINT);
  auto r = quarnctl.wait();
  // An interrupt is not a failure here: the command ends with status 0 and prints what it has,
  // while the cancelled reads are reported on stderr.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("IDENTIFIER")) << r.out;
  EXPECT_NE(r.out.find("Kustomization/flux-system/apps"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cancel"), std::string::npos) << r.err;
}

namespace {

// What jq prints for a filter over a JSON file (jq -r, lines joined).
std::string jq(const std::string& filter, const std::string& file) {
  // On failure the returned text matches no expected value, so the comparison fails and shows jq's
  // own error.
  auto r = support::runProcess({"jq", "-r", filter, file});
  return r.status == 0 ? r.out : "<jq failed: " + r.err + ">";
}

}  // namespace

TEST_F(InventoryCommand, JsonAndYamlOutputsHoldTheTreeForPipelines) {
  load(kObjects);
  const std::string kc = "--kubeconfig=" + kubeconfigPath;
  auto r = runQuarnctl({"inventory", "ks/flux-system/apps", "-o", "json", kc});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string file = (dir / "inventory.json").string();
  // The temporary stream is closed at the end of this statement, so the whole document is on disk
  // before jq opens it.
  std::ofstream(file) << r.out;
  struct Case {
    const char* filter;
    const char* want;
  };
  // The raw strings use the delimiter "jq" because the filters contain a parenthesis followed by a
  // quote, which would end a plain raw string. With -r, jq prints one line per result, so two
  // inventory entries give two lines. Unlike the table, the JSON carries the reason
  // HealthCheckFailed.
  for (const auto& c : std::vector<Case>{
           {R"jq("\(.kind)/\(.namespace)/\(.name) \(.status) \(.reason): \(.message)")jq",
            "Kustomization/flux-system/apps InProgress HealthCheckFailed: health check failed\n"},
           {R"jq(.conditions[] | "\(.type)=\(.status)")jq", "Ready=False\n"},
           {R"jq(.inventory[] | "\(.kind)/\(.namespace)/\(.name) \(.status) \(.message)")jq",
            "ConfigMap/demo/settings Ready Resource is always ready\nDeployment/demo/web InProgress Available: 1/2\n"},
           {R"jq([.inventory[].children | length] | @csv)jq", "0,0\n"},
       }) {
    EXPECT_EQ(jq(c.filter, file), c.want) << c.filter << "\n" << r.out;
  }

  // The YAML document reads back as the same value.
  auto y = runQuarnctl({"inventory", "Kustomization/flux-system/apps", "--output=yaml", kc});
  ASSERT_EQ(y.status, 0) << y.err;
  auto fromYaml = util::parseYaml(y.out);
  ASSERT_TRUE(fromYaml) << fromYaml.error().message() << "\n" << y.out;
  // Parsed values are compared, not text, so layout and key order do not matter. The two runs also
  // name the target differently, "ks" and "Kustomization", which must not show in the output.
  EXPECT_EQ(*fromYaml, json::parse(r.out)) << y.out;

  // An output format the command does not know ends with status 1 and leaves stdout empty, so a
  // pipeline receives no partial document.
  auto bad = runQuarnctl({"inventory", "ks/flux-system/apps", "-o", "wide", kc});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}
