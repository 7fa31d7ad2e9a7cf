// The real quarnctl binary against the test cluster where a new user, a CI
// pipeline or a restricted account meets the watch: --once on a cluster that
// is not ready, SIGTERM, negative durations, nothing to watch, a
// namespace-scoped watch, suspended dependencies, and a user who may not
// write annotations.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

// The apiVersion strings that f.get and f.setReady take, together with kind, namespace and name,
// to address an object.
const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";
const std::string kHr = "helm.toolkit.fluxcd.io/v2beta2";
// Keeps an object from counting as ready until a test calls setReady on it; fixtures built without
// a condition are treated as ready from the start.
const ConditionSpec kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};

// Works on its own copy, so the result can go straight into f.add. Suspension is independent of
// the ready condition: the tests combine it with kProgressing to get an object that is both
// suspended and not ready.
json suspended(json object) {
  object["spec"]["suspend"] = true;
  return object;
}

// Adds one for each logged request whose method matches, refused ones included. The count covers
// the whole life of the cluster, so a test that cares about a later phase has to take a count
// first and compare against it.
size_t countRequests(const ClusterFixture& f, const std::string& method) {
  size_t n = 0;
  for (const auto& r : f.cluster->requests()) n += r.method == method;
  return n;
}

// An object without annotations gives false, because value() falls back to an empty object. The
// metadata key itself must be present, since operator[] on a const json does not create it.
bool hasAnnotationWithPrefix(const json& object, const std::string& prefix) {
  // items() views into its json: the annotations must outlive the loop.
  json annotations = object["metadata"].value("annotations", json::object());
  for (const auto& [k, v] : annotations.items()) {
    if (k.starts_with(prefix)) return true;
  }
  return false;
}

// Keeps order and duplicates, so comparing the result with a complete vector also checks how many
// times a line was logged.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace

// Nothing ever makes stuck ready, so only --once can end this run inside the 20 s limit. The exit
// status is 0 although an object is still not ready.
TEST(WatchMends, OnceInLogModeEndsAfterTheInitialPassWhateverIsNotReady) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(suspended(kustomization("flux-system", "paused", {}, kProgressing)));
  f.add(kustomization("flux-system", "stuck", {}, kProgressing));
  // A quiet cluster: no event ever comes.
  auto r = runProcess(f.quarnctl({"watch", "--log", "--once"}), {}, 20s);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  EXPECT_FALSE(linesStartingWith(lines, "Kustomization/flux-system/stuck").empty()) << r.err;
}

// Status 1 alone would not prove an interrupt, since refused options also exit with 1; the last
// log line tells the two apart.
TEST(WatchMends, SigtermEndsTheRunLikeAnInterruptAndSavesTheReport) {
  ClusterFixture f;
  f.add(kustomization("flux-system", "stuck", {}, kProgressing));
  std::string report = f.dir.file("report.html");
  Process p(f.quarnctl({"watch", "--log", "--save", report}));
  // The signal goes out only after stuck has been logged, so it meets a watch that is already
  // under way and not a process still starting up.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/stuck")) << p.errSoFar();
  p.signal(SIGTERM);
  auto r = p.wait(30s);
  EXPECT_EQ(r.status, 1) << r.err;
  auto lines = logMessages(r.err);
  // back() on an empty vector is undefined, so this check has to stop the test first.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Command was interrupted");
  EXPECT_TRUE(std::filesystem::exists(report));
}

TEST(WatchMends, BadDurationsAreRefusedBeforeAnyRequestNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--timeout", "-5s"}, "Error: --timeout: negative duration \"-5s\""},
      {{"--unit-timeout", "-1m"}, "Error: --unit-timeout: negative duration \"-1m\""},
  };
  ClusterFixture f;
  for (const auto& c : cases) {
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Both cases share one cluster, so this single check after the loop covers them together:
  // neither run may have sent even one request.
  EXPECT_TRUE(f.cluster->requests().empty());
}

// The whole message list is compared, so the order counts and any additional log line fails the
// test. Finding nothing is a warning and not an error: the status stays 0.
TEST(WatchMends, NothingToWatchWarnsBeforeAllDone) {
  ClusterFixture f;
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"-n", "nosuchns"}, "Warning: no Flux object found in namespace \"nosuchns\""},
      {{}, "Warning: no Flux object found in any namespace"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{c.warning, "All Done: all resources are ready!"}));
  }
}

// The sources do exist, but in flux-system, outside the namespace being watched. The run must not
// report them as missing and must still finish with everything ready.
TEST(WatchMends, NamespaceScopedWatchTakesDependenciesElsewhereAsUnknown) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  json podinfo = kustomization("apps", "podinfo", {}, {});
  podinfo["spec"]["sourceRef"]["namespace"] = "flux-system";
  f.add(podinfo);
  // Its chart lives with its HelmRepository in flux-system.
  json release = helmRelease("apps", "frontend", {});
  release["spec"]["chart"]["spec"]["sourceRef"]["namespace"] = "flux-system";
  f.add(release);
  // Flux names a release's chart namespace-name, so release frontend in apps gets the chart
  // apps-frontend, stored in the namespace of its source.
  f.add(helmChart("flux-system", "apps-frontend"));

  auto r = runProcess(f.quarnctl({"-n", "apps", "watch", "--log", "--once"}), {}, 20s);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Missing dependencies"), std::string::npos) << r.err;
  EXPECT_EQ(logMessages(r.err).back(), "All Done: all resources are ready!") << r.err;
  // Ready objects are neither marked nor asked to reconcile.
  EXPECT_EQ(countRequests(f, "PATCH"), 0u);
  EXPECT_FALSE(hasAnnotationWithPrefix(f.get(kKs, "Kustomization", "apps", "podinfo"), "quarnctl/"));
  EXPECT_FALSE(hasAnnotationWithPrefix(f.get(kHr, "HelmRelease", "apps", "frontend"), "quarnctl/"));
}

// With --ignore-suspended, infra gets no entry of its own in the summary but still appears as the
// reason apps is waiting. No status changes during the run, so it lasts until the 2 s timeout and
// exits with 2. The summary is expected on standard output, while log messages are read from
// standard error.
TEST(WatchMends, TimeoutSummaryNamesWhatWaitsForAnIgnoredSuspendedDependency) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(suspended(kustomization("flux-system", "infra", {}, kProgressing)));
  f.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  auto r = runProcess(f.quarnctl({"watch", "--log", "--ignore-suspended", "--timeout", "2s", "--skip-inventory"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            "Timed-out waiting for the following resources to be ready:\n"
            "    * Kustomization/flux-system/apps: waiting for suspended Kustomization/flux-system/infra\n");
}

TEST(WatchMends, RestrictedUserWatchesWithoutWritingAfterTheFirstForbiddenPatch) {
  ClusterFixture f;
  quarnctl::testcluster::User reader{"reader", "reader-token", {}};
  quarnctl::testcluster::AccessRule reads;
  reads.verbs = {"get", "list", "watch"};
  // Rules name a resource as plural.group, for example kustomizations.kustomize.toolkit.fluxcd.io.
  // With patch absent from the verbs, reads succeed and each PATCH is answered with 403.
  for (const auto& t : quarnctl::testcluster::fluxTypes()) reads.resources.push_back(t.resource + "." + t.group);
  reads.resources.push_back("customresourcedefinitions.apiextensions.k8s.io");
  reader.rules = {reads};
  f.cluster->addUser(reader);
  quarnctl::testcluster::KubeconfigOptions kubeconfig;
  kubeconfig.token = "reader-token";
  // Has to be written before the process starts, so that the run authenticates with the token
  // registered for reader above.
  ASSERT_TRUE(f.cluster->writeKubeconfig(f.kubeconfig, kubeconfig));

  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "infra", {}, kProgressing));
  f.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  Process p(f.quarnctl({"watch", "--log", "--reconcile"}));
  ASSERT_TRUE(p.waitForErr("Warning: no permission to patch")) << p.errSoFar();
  // The baseline for the comparison at the end: once the warning is out, the number of PATCH
  // requests must not grow.
  size_t patchesAtWarning = countRequests(f, "PATCH");
  EXPECT_GE(patchesAtWarning, 1u);
  // infra becoming ready would mark apps and ask Flux to reconcile it.
  f.setReady(kKs, "Kustomization", "flux-system", "infra");
  // Waiting for this line makes sure the watch has handled infra while apps is still not ready. If
  // both changed at once, the run could end without passing through the state in which it would
  // normally write to apps.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/infra state changed")) << p.errSoFar();
  f.setReady(kKs, "Kustomization", "flux-system", "apps");
  auto r = p.wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  // The result is what it would have been: the last object ready ends the run.
  EXPECT_EQ(lines.back(),
            "Kustomization/flux-system/apps state changed: ReconciliationSucceeded - Applied revision: main@sha1:1234")
      << r.err;
  // Comparing with a one-element vector proves the warning appears once, not once per object or
  // per attempt.
  EXPECT_EQ(linesStartingWith(lines, "Warning:"),
            std::vector<std::string>{"Warning: no permission to patch kustomizations.kustomize.toolkit.fluxcd.io "
                                     "in namespace \"flux-system\": reconcile marks and reconcile requests are off "
                                     "for the rest of this run"});
  EXPECT_TRUE(linesStartingWith(lines, "Failed to annotate").empty()) << r.err;
  EXPECT_EQ(countRequests(f, "PATCH"), patchesAtWarning);
  for (const auto& req : f.cluster->requests()) {
    if (req.method == "PATCH") {
      EXPECT_EQ(req.status, 403);
    }
  }
}
