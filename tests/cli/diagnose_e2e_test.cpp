// why, trace and graph as a user runs them: the real binary against the test
// cluster over HTTPS, loaded with workloads that fail the common ways.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

// Nothing runs in this scenario, so every test can read the same cluster.
class Diagnose : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. `fixture` is set before the scenario is loaded,
  // so TearDownTestSuite() frees the cluster even when loading fails.
  static void SetUpTestSuite() {
    fixture = new ClusterFixture();
    auto loaded = fixture->cluster->loadFile(QUARNCTL_SOURCE_DIR "/testcluster/scenarios/why-failures.yaml");
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  static ProcessResult run(std::vector<std::string> args, const std::string& kubeconfig = "") {
    auto argv = fixture->quarnctl(std::move(args));
    // Index 2 must be the kubeconfig path, after the binary and its option; a change to that order
    // in ClusterFixture::quarnctl() has to be followed here.
    if (!kubeconfig.empty()) argv[2] = kubeconfig;
    return runProcess(argv, {}, 60s);
  }
  static ClusterFixture* fixture;
};
ClusterFixture* Diagnose::fixture = nullptr;

// Each search starts behind the previous match, so parts may have other text between them but may
// not swap or overlap: {"a", "b"} fails on "b a". A missing part ends only this function; the
// calling test goes on to its next check.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order) \"" << part << "\" in:\n" << text;
    at = found + part.size();
  }
}

TEST_F(Diagnose, WhyFindsAndExplainsEachFailure) {
  struct Case {
    std::string target;
    // The exit status of why: 1 while the target is not ready, 0 when it is.
    int status;
    std::vector<std::string> chain;  // in this order in the output
  };
  const std::vector<Case> cases = {
      {"ks/shop/database",
       1,
       {"Kustomization/shop/database is not ready: HealthCheckFailed",
        "Pod/shop/db-6d8f7c9b4-k2x9p (in Deployment/shop/db)",
        "PodScheduled=False Unschedulable: 0/3 nodes are available: 3 Insufficient memory.",
        "Warning FailedScheduling x12, "}},
      // The chain of three: frontend waits on backend, which waits on database.
      {"Kustomization/shop/frontend",
       1,
       {"Kustomization/shop/frontend is not ready: DependencyNotReady", "waits for Kustomization/shop/backend",
        "waits for Kustomization/shop/database: HealthCheckFailed", "Pod/shop/db-6d8f7c9b4-k2x9p", "Unschedulable"}},
      // Newest event first; the Normal one is left out.
      {"ks/shop/images",
       1,
       {"Pod/shop/api-5c7b9d8f6-q8w4z (in Deployment/shop/api): InProgress",
        "container app waiting ImagePullBackOff: Back-off pulling image", "Warning BackOff x31", "Warning Failed x4"}},
      {"ks/shop/workers",
       1,
       {"ReplicaSet/shop/worker-7f9c8d6b5 (in Deployment/shop/worker)", "ReplicaFailure=True FailedCreate",
        "serviceaccount \"worker\" not found", "Warning FailedCreate x17"}},
      {"ks/shop/search",
       1,
       {"Deployment/shop/search: Failed", "Progressing=False ProgressDeadlineExceeded",
        "ReplicaSet \"search-8d7f6c5b4\" has timed out progressing."}},
      // Down through the HelmRelease the Kustomization applied.
      {"ks/shop/platform",
       1,
       {"Pod/shop/cache-59d4c8b7f-7tq2m (in HelmRelease/shop/cache)",
        "container app waiting CrashLoopBackOff: back-off 2m40s", "(last run: Error, exit code 1)",
        "Warning BackOff x25"}},
      {"hr/shop/cache",
       1,
       {"HelmRelease/shop/cache is not ready: InstallFailed - Helm install failed",
        "Pod/shop/cache-59d4c8b7f-7tq2m (in Deployment/shop/cache)", "CrashLoopBackOff"}},
      {"ks/shop/payments",
       1,
       {"Kustomization/shop/payments is not ready", "waits for Kustomization/shop/ledger, which does not exist"}},
      {"ks/shop/analytics", 1, {"waits for Kustomization/shop/reports, which is suspended"}},
      {"ks/shop/storefront", 0, {"Kustomization/shop/storefront is ready: ReconciliationSucceeded"}},
  };
  for (const auto& c : cases) {
    // Names the target in a failure, since expectInOrder() reports its own line, which is the same
    // for every case.
    SCOPED_TRACE(c.target);
    auto r = run({"why", c.target});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    expectInOrder(r.out, c.chain);
  }
  // A ready object is one line; an absent one an error.
  std::string ready = run({"why", "ks/shop/storefront"}).out;
  // Counting line ends shows that nothing follows the verdict, which expectInOrder() would let
  // pass.
  EXPECT_EQ(std::count(ready.begin(), ready.end(), '\n'), 1) << ready;
  // An absent object exits with 1 just like one that is not ready, so the message on stderr is
  // what tells the two apart.
  auto absent = run({"why", "ks/shop/nothing"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("Error: failed to get Kustomization/shop/nothing"), std::string::npos) << absent.err;
}

TEST_F(Diagnose, WhyAsDataCarriesTheSameChain) {
  for (const std::string format : {"json", "yaml"}) {
    SCOPED_TRACE(format);
    auto r = run({"why", "ks/shop/frontend", "-o", format});
    EXPECT_EQ(r.status, 1) << r.err;
    json chain;
    if (format == "json") {
      chain = json::parse(r.out);
    } else {
      // YAML is not parsed here; the key's presence is enough, and the field checks below run for
      // JSON only.
      ASSERT_NE(r.out.find("waitsFor:"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(chain["name"], "frontend");
    // Two entries for a chain of three objects: the target is the top-level object itself, and
    // waitsFor holds what comes after it, nearest first.
    ASSERT_EQ(chain["waitsFor"].size(), 2u);
    EXPECT_EQ(chain["waitsFor"][0]["name"], "backend");
    EXPECT_EQ(chain["cause"]["name"], "database");
    EXPECT_EQ(chain["cause"]["reason"], "HealthCheckFailed");
    ASSERT_EQ(chain["notReady"].size(), 1u);
    const json& pod = chain["notReady"][0];
    EXPECT_EQ(pod["kind"], "Pod");
    // The owner that the text output puts in brackets behind the Pod, "(in Deployment/shop/db)".
    EXPECT_EQ(pod["under"], "Deployment/shop/db");
    EXPECT_EQ(pod["explanation"]["source"], "PodScheduled=False");
    EXPECT_EQ(pod["explanation"]["reason"], "Unschedulable");
    ASSERT_EQ(pod["events"].size(), 1u);
    // The same number that the text output prints as "x12".
    EXPECT_EQ(pod["events"][0]["count"], 12);
    // The age depends on when the test runs, so only its sign is checked.
    EXPECT_GT(pod["events"][0]["ageSeconds"].get<int64_t>(), 0);
  }
}

// A user who may not read Pods nor Events still learns which Flux object
// failed and which Deployment it waits for; what was refused is a note.
TEST_F(Diagnose, WhyDegradesToNotesWhenReadsAreRefused) {
  quarnctl::testcluster::User user{"oncall", "oncall-token", {}};
  quarnctl::testcluster::AccessRule reads;
  reads.verbs = {"get", "list"};
  // Rules name a resource as "resource.group"; those of the core group, such as configmaps below,
  // have no suffix.
  for (const auto& t : quarnctl::testcluster::fluxTypes()) reads.resources.push_back(t.resource + "." + t.group);
  // Pods and events must stay out of this list, as their refusal is what the test is about.
  for (const char* r : {"deployments.apps", "replicasets.apps", "configmaps", "secrets", "services"}) {
    reads.resources.push_back(r);
  }
  user.rules = {reads};
  // The user stays in the shared cluster after this test. The other tests are unaffected because
  // they run with the fixture's own kubeconfig.
  fixture->cluster->addUser(user);
  quarnctl::testcluster::KubeconfigOptions options;
  options.token = "oncall-token";
  std::string kubeconfig = fixture->dir.file("oncall-kubeconfig");
  ASSERT_TRUE(fixture->cluster->writeKubeconfig(kubeconfig, options));

  auto r = run({"why", "ks/shop/frontend"}, kubeconfig);
  EXPECT_EQ(r.status, 1) << r.err;
  // Where the full chain names the Pod, this one stops at its Deployment, which the user may read.
  // The refused events add a note and leave the exit status at 1, as for any target that is not
  // ready.
  expectInOrder(r.out, {"waits for Kustomization/shop/database: HealthCheckFailed", "Deployment/shop/db",
                        "note: events in namespace shop not read:", "forbidden"});
}

// trace answers where an object comes from, not whether it is healthy, so it exits with 0 for
// failing objects and for one that Flux does not manage.
TEST_F(Diagnose, TraceGoesUpToTheFluxObjectAndItsSource) {
  struct Case {
    std::string target;
    std::vector<std::string> chain;
  };
  const std::string revision = "revision main@sha1:4f2c1a9e0b7d3c5a6e8f9a0b1c2d3e4f5a6b7c8d";
  const std::vector<Case> cases = {
      {"Pod/shop/api-5c7b9d8f6-q8w4z",
       {"Pod/shop/api-5c7b9d8f6-q8w4z: InProgress", "owned by ReplicaSet/shop/api-5c7b9d8f6",
        "owned by Deployment/shop/api: InProgress", "applied by Kustomization/shop/images: HealthCheckFailed",
        "source GitRepository/flux-system/fleet, " + revision + ": Succeeded"}},
      {"deploy/shop/db", {"Deployment/shop/db", "applied by Kustomization/shop/database", "no revision applied yet"}},
      // A ConfigMap of a Helm release, up through the Kustomization that
      // applied the release; the release's source is the chart it was built from.
      {"cm/shop/cache-config",
       {"ConfigMap/shop/cache-config: Current", "applied by HelmRelease/shop/cache: InstallFailed",
        "source HelmChart/flux-system/shop-cache, revision 7.1.0", "applied by Kustomization/shop/platform",
        "source GitRepository/flux-system/fleet, " + revision}},
      {"configmaps/shop/loose", {"ConfigMap/shop/loose: Current", "ConfigMap/shop/loose is not managed by Flux"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = run({"trace", c.target});
    EXPECT_EQ(r.status, 0) << r.err;
    expectInOrder(r.out, c.chain);
  }

  // Asks for the first case's Pod again, by its short name and as JSON.
  auto data = run({"trace", "po/shop/api-5c7b9d8f6-q8w4z", "-o", "json"});
  ASSERT_EQ(data.status, 0) << data.err;
  json trace = json::parse(data.out);
  EXPECT_TRUE(trace["managed"].get<bool>());
  // The Pod itself is the first link, then its ReplicaSet, its Deployment and the Kustomization,
  // so index 3 is the last one and carries the source.
  ASSERT_EQ(trace["links"].size(), 4u);
  EXPECT_EQ(trace["links"][3]["relation"], "applied by");
  EXPECT_EQ(trace["links"][3]["source"]["kind"], "GitRepository");

  // A kind the cluster does not serve is an error, unlike the unmanaged ConfigMap above. The
  // wording is the one kubectl uses.
  auto unknownKind = run({"trace", "widgets/shop/x"});
  EXPECT_EQ(unknownKind.status, 1);
  EXPECT_NE(unknownKind.err.find("the server doesn't have a resource type \"widgets\""), std::string::npos)
      << unknownKind.err;
}

TEST_F(Diagnose, GraphRendersWithGraphvizAndAsMermaid) {
  auto dot = run({"graph"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  TempDir dir;
  { std::ofstream(dir.file("flux.dot")) << dot.out; }
  if (std::system("command -v dot >/dev/null") != 0) GTEST_SKIP() << "Graphviz dot is not installed";
  // The stream that wrote the file was a temporary, closed at the end of its statement, so dot
  // reads the complete text. A syntax error in the graph shows as a failing status here.
  auto svg = runProcess({"dot", "-Tsvg", dir.file("flux.dot")});
  ASSERT_EQ(svg.status, 0) << svg.err << dot.out;
  // Each Flux object and the missing dependency is one node of the drawing.
  for (const std::string title : {"Kustomization/shop/frontend", "Kustomization/shop/ledger", "HelmRelease/shop/cache",
                                  "GitRepository/flux&#45;system/fleet"}) {
    // Graphviz writes the node's name as the title and a hyphen as "&#45;", hence the spelling of
    // flux-system above. Matching the whole element keeps edge titles, which join two names, from
    // counting as nodes.
    EXPECT_NE(svg.out.find("<title>" + title + "</title>"), std::string::npos) << title;
  }

  // The target's tree only: frontend, its chain, their source.
  auto mermaid = run({"graph", "ks/shop/frontend", "-o", "mermaid"});
  ASSERT_EQ(mermaid.status, 0) << mermaid.err;
  std::map<std::string, std::string> ids;  // label's name line -> id
  // Captures id, kind, namespace/name, state and class. A line such as
  // n0["Kustomization<br/>shop/database<br/>failed: HealthCheckFailed"]:::failed gives "n0",
  // "shop/database" and twice "failed"; the reason after the state is skipped.
  std::regex node(R"re(^  (n\d+)\["(\w+)<br/>([\w-]+/[\w-]+)<br/>(\w+)[^"]*"\]:::(\w+)$)re");
  // A solid arrow is a dependency, a dotted one labelled "source" leads to the object's source.
  std::regex edge(R"(^  (n\d+) (-->|-\.->\|source\|) (n\d+)$)");
  std::set<std::string> edges;
  std::istringstream lines(mermaid.out);
  std::string line;
  // The header is taken off first, so that the loop sees only the graph's own lines.
  std::getline(lines, line);
  EXPECT_EQ(line, "flowchart LR");
  std::map<std::string, std::string> names;  // id -> name
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, node)) {
      names[m[1]] = m[3];
      EXPECT_EQ(m[4], m[5]) << line;  // the state in the label is the colour class
    } else if (std::regex_match(line, m, edge)) {
      // Ids are turned into names so that the check does not depend on their numbering. This needs
      // the node lines to come before the edges: an id not yet seen would give an empty name.
      edges.insert(names[m[1]] + (m[2] == "-->" ? " --> " : " source ") + names[m[3]]);
    }
  }
  // The three Kustomizations of the chain and the repository they share, which is drawn once.
  EXPECT_EQ(names.size(), 4u) << mermaid.out;
  // Comparing the whole set also catches edges to objects outside the target's tree, while the
  // order of the lines does not matter.
  EXPECT_EQ(edges,
            (std::set<std::string>{"shop/frontend --> shop/backend", "shop/backend --> shop/database",
                                   "shop/frontend source flux-system/fleet", "shop/backend source flux-system/fleet",
                                   "shop/database source flux-system/fleet"}))
      << mermaid.out;
  EXPECT_NE(mermaid.out.find("shop/database<br/>failed: HealthCheckFailed\"]:::failed"), std::string::npos);
}

// A watch that times out says first what broke: the chain of each object it
// waited for, before the inventory trees, and in its JSON result line.
TEST(DiagnoseWatch, TheSummaryStartsWithTheWhyChainOfEachWaitingObject) {
  // A cluster of its own, because the requests are counted below and those of other tests would be
  // among them.
  ClusterFixture f;
  auto loaded = f.cluster->loadFile(QUARNCTL_SOURCE_DIR "/testcluster/scenarios/why-failures.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();

  auto text = runProcess(f.quarnctl({"watch", "--log", "--timeout", "2s", "ks/shop/frontend"}));
  // Nothing in the scenario becomes ready, so the watch can only end by its time limit, which
  // gives status 2 instead of why's 1.
  EXPECT_EQ(text.status, 2) << text.err;
  // Only database is worked on: backend and frontend wait for it.
  expectInOrder(text.out, {"Timed-out waiting for the following resources to be ready:\n"
                           "    Kustomization/shop/database is not ready: HealthCheckFailed",
                           "    ╰┄╴Pod/shop/db-6d8f7c9b4-k2x9p (in Deployment/shop/db)",
                           "PodScheduled=False Unschedulable", "IDENTIFIER"});
  // Read once over one connection: the Flux objects come from the watch's
  // graph, and the inventory the chain and the table show, with the Warning
  // events the chain picks from, is resolved once.
  std::map<std::string, size_t> reads;  // by path
  // Counted before the second watch below, which would read the same paths again. Only GETs inside
  // namespace shop are looked at.
  for (const auto& r : f.cluster->requests()) {
    if (r.method == "GET" && r.path.find("/namespaces/shop/") != std::string::npos) ++reads[r.path];
  }
  EXPECT_EQ(reads["/apis/events.k8s.io/v1/namespaces/shop/events"], 1u);
  EXPECT_FALSE(reads.empty());
  for (const auto& [path, count] : reads) EXPECT_EQ(count, 1u) << path;
  // The object itself must not be fetched on its own, since the watch already holds it.
  EXPECT_EQ(reads.count("/apis/kustomize.toolkit.fluxcd.io/v1/namespaces/shop/kustomizations/database"), 0u);

  auto lines = runProcess(f.quarnctl({"watch", "--timeout", "2s", "-o", "json", "ks/shop/frontend"}));
  EXPECT_EQ(lines.status, 2) << lines.err;
  // The result is the last line.
  std::string out = lines.out.substr(0, lines.out.find_last_not_of('\n') + 1);
  // The trailing line ends are cut off above, so the last one left stands before the result:
  // "a\nb\n" becomes "a\nb" and gives "b". With a single line, rfind() finds nothing, and npos + 1
  // wraps to 0, the start of the text.
  json result = json::parse(out.substr(out.rfind('\n') + 1));
  ASSERT_EQ(result["type"], "result");
  std::map<std::string, json> whyOf;
  // An object without "why" is stored as null, so that the check on frontend can tell it from one
  // with a chain.
  for (const auto& o : result["notReadyObjects"]) whyOf[o["name"].get<std::string>()] = o.value("why", json());
  // All three are reported as not ready, although the watch explains only the one being worked on.
  ASSERT_EQ(whyOf.size(), 3u) << result.dump();
  EXPECT_TRUE(whyOf["frontend"].is_null()) << "only the objects worked on carry a chain";
  ASSERT_EQ(whyOf["database"]["notReady"].size(), 1u) << result.dump();
  EXPECT_EQ(whyOf["database"]["notReady"][0]["explanation"]["reason"], "Unschedulable");
}

TEST_F(Diagnose, HelpAndCompletionCoverTheCommands) {
  auto help = run({"help"});
  for (const std::string command : {"why", "trace", "graph"}) {
    // The line end, the indent and the space after the name match the command's own row in the
    // list, not a mention of it in other text.
    EXPECT_NE(help.out.find("\n  " + command + " "), std::string::npos) << help.out;
  }
  auto whyHelp = run({"why", "--help"});
  EXPECT_NE(whyHelp.out.find("why Kind/namespace/name [flags]"), std::string::npos) << whyHelp.out;

  auto complete = [](std::vector<std::string> words) {
    // The connection option goes before the words, so the last word stays the one being completed.
    // An empty last word asks for everything possible at that place.
    words.insert(words.begin(), {quarnctlBinary(), "__complete", "--kubeconfig", fixture->kubeconfig});
    return runProcess(words, {}, 30s).out;
  };
  std::string commands = complete({""});
  for (const std::string command : {"why\n", "trace\n", "graph\n"}) {
    EXPECT_NE(commands.find(command), std::string::npos) << commands;
  }
  // Comparing the whole output shows that graph offers its own formats and not the json and yaml
  // of the other two commands.
  EXPECT_EQ(complete({"graph", "-o", ""}), "dot\nmermaid\n");
  EXPECT_EQ(complete({"why", "--output", "y"}), "yaml\n");
  // This candidate comes from the objects in the cluster, so it also shows that the kubeconfig on
  // the line is used.
  EXPECT_NE(complete({"why", "ks/shop/fr"}).find("ks/shop/frontend"), std::string::npos);
}

}  // namespace
