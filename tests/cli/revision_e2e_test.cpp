// watch --revision, the real binary against the test cluster: the Flux
// simulator converges on a first commit, the test pushes the next one while
// quarnctl waits for it, and the run ends as the revision is applied, fails,
// is superseded, or never comes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/eventually.h"
#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

// Forty repeats of one hex digit have the length of a full commit hash. The three commits differ
// from their first digits on, so a short prefix such as 4e1243b can match only the pushed one.
const std::string kFirst = std::string(40, 'a');
const std::string kPushed = "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";
const std::string kLater = std::string(40, 'c');
// The branch@algorithm:hash form, which the tests compare whole with the revisions found in
// statuses and in the output.
const std::string kPushedRev = "main@sha1:" + kPushed;

// A fleet at kFirst: infra, then apps (the slowest), a release whose chart
// is built from the Git source, and monitoring from an OCI artifact.
const std::string kScenario = R"(
apiVersion: testcluster.quarnctl.io/v1
kind: Scenario
fluxCRDs: labelled
controllers: [flux]
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: GitRepository
metadata: {name: fleet, namespace: flux-system, annotations: {sim.quarnctl.io/revision: )" +
                              kFirst + R"(}}
spec: {interval: 1h, url: "https://example.com/fleet.git", ref: {branch: main}}
---
apiVersion: source.toolkit.fluxcd.io/v1
kind: OCIRepository
metadata: {name: manifests, namespace: flux-system, annotations: {sim.quarnctl.io/revision: )" +
                              kFirst + R"(}}
spec: {interval: 1h, url: "oci://ghcr.io/example/manifests", ref: {tag: latest}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: infra, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 2s}}
spec: {interval: 1h, path: ./infra, sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system, annotations: {sim.quarnctl.io/delay: 8s}}
spec: {interval: 1h, path: ./apps, dependsOn: [{name: infra}], sourceRef: {kind: GitRepository, name: fleet}}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: monitoring, namespace: flux-system}
spec: {interval: 1h, path: ./, sourceRef: {kind: OCIRepository, name: manifests}}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: web, namespace: flux-system}
spec:
  interval: 1h
  chart: {spec: {chart: ./charts/web, reconcileStrategy: Revision, sourceRef: {kind: GitRepository, name: fleet}}}
)";

const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";

// Gives "" for a field that is not there yet, so a poll can call it before a controller has
// written any status. A field that holds something other than a string makes get throw. The name
// becomes part of a JSON pointer, so a slash in it would descend a level.
std::string statusField(const json& object, const std::string& field) {
  auto path = json::json_pointer("/status/" + field);
  return object.contains(path) ? object[path].get<std::string>() : "";
}

// One change of a source's revision during a run. The commit is the bare hash, without the branch,
// as the simulator's revision annotation takes it.
struct Push {
  std::string kind, name, commit;
  std::string after;  // pushed once standard error shows this
};

// The cases fill these fields by position, so a new field belongs at the end or every row shifts.
// Fields left out keep their defaults.
struct RevisionCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, json> annotations = {};  // Kustomization name -> annotations set before the run
  std::vector<Push> pushes = {};
  // In the cases below: 0 when the revision is applied, 2 when the time is up, 3 when it fails or
  // is superseded.
  int status = 0;
  std::string err = {};  // a log message the run writes
  // Left empty, it checks nothing, because an empty string is found at position 0 of any output.
  std::string out = {};  // text on standard output
  std::function<void(ClusterFixture&, const ProcessResult&)> check = {};
};

// Ends before the revision, so the same text fits a case that waits for a full revision and one
// that waits for a prefix.
const std::string kWaitingForSource = "Waiting for a source to fetch revision ";

Push pushFleet(const std::string& commit = kPushed, const std::string& after = kWaitingForSource) {
  return {"GitRepository", "fleet", commit, after};
}

// Looks at one log message at a time, so text that spans two messages is not found. With no
// messages at all the answer is false, even for an empty text.
bool hasMessageContaining(const std::string& err, const std::string& text) {
  for (const auto& line : logMessages(err)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Each case gets a cluster of its own, so annotations and pushed commits cannot leak into the
// next. The cluster first settles on the first commit, then the case's annotations are set, the
// watch starts, and the pushes follow what it logs.
TEST(WatchRevision, EndsWhenTheRevisionIsAppliedFailsOrIsSuperseded) {
  // The text before the first colon is the reason and the rest is the message, which has a colon
  // of its own: the run reports "HealthCheckFailed - timeout waiting for: [Deployment/apps/api]".
  // The revision is given as its first seven digits, 4e1243b.
  const json failAtPushed = {{"sim.quarnctl.io/fail", "HealthCheckFailed:timeout waiting for: [Deployment/apps/api]"},
                             {"sim.quarnctl.io/failAtRevision", kPushed.substr(0, 7)}};
  const std::vector<RevisionCase> cases = {
      {"applied, by the slowest gated object too; --reconcile asks the sources to fetch",
       {"--revision", kPushedRev, "--reconcile"},
       {},
       {pushFleet()},
       0,
       "Revision " + kPushedRev + " is applied (sources: GitRepository/flux-system/fleet)",
       {},
       [](ClusterFixture& f, const ProcessResult&) {
         // apps has the longest delay and depends on infra, so finding the new revision here shows
         // that the run did not end at the first object to apply it.
         EXPECT_EQ(statusField(f.get(kKs, "Kustomization", "flux-system", "apps"), "lastAppliedRevision"), kPushedRev);
         // A chart built from a Git source carries the commit as a suffix of its version, cut to
         // 12 digits: here the revision must end with +4e1243bd22c6.
         EXPECT_TRUE(statusField(f.get("helm.toolkit.fluxcd.io/v2", "HelmRelease", "flux-system", "web"),
                                 "lastAttemptedRevision")
                         .ends_with("+" + kPushed.substr(0, 12)));
         json fleet = f.get("source.toolkit.fluxcd.io/v1", "GitRepository", "flux-system", "fleet");
         // This annotation is how Flux is asked to reconcile an object, so its presence on the
         // source shows that --reconcile reached it.
         EXPECT_TRUE(fleet["metadata"]["annotations"].contains("reconcile.fluxcd.io/requestedAt"));
       }},
      {"a hash prefix",
       {"--revision", kPushed.substr(0, 7)},
       {},
       {pushFleet()},
       0,
       "Revision " + kPushed.substr(0, 7) + " is applied"},
      {"the origin revision of an OCI artifact",
       {"--revision", kPushedRev, "Kustomization/flux-system/monitoring"},
       {},
       {{"OCIRepository", "manifests", kPushed, kWaitingForSource}},
       0,
       "Revision " + kPushedRev + " is applied (sources: OCIRepository/flux-system/manifests)",
       {},
       [](ClusterFixture& f, const ProcessResult&) {
         // For an OCI source the applied revision names the artifact, so the Git commit it was
         // built from has to be read from the origin revision.
         EXPECT_EQ(statusField(f.get(kKs, "Kustomization", "flux-system", "monitoring"), "lastAppliedOriginRevision"),
                   kPushedRev);
       }},
      {"a failure at the revision ends the run with the summary",
       {"--revision", kPushedRev},
       {{"apps", failAtPushed}},
       {pushFleet()},
       3,
       "Kustomization/flux-system/apps failed at revision " + kPushedRev +
           ": HealthCheckFailed - timeout waiting for: [Deployment/apps/api]",
       "Following resources were not ready when the revision failed:\n    Kustomization/flux-system/apps"},
      {"a target whose tree holds only some gated objects",
       {"--revision", kPushedRev, "Kustomization/flux-system/infra"},
       {{"apps", failAtPushed}},
       {pushFleet()},
       0,
       "Revision " + kPushedRev + " is applied"},
      {"superseded by a later push",
       {"--revision", kPushedRev},
       {{"apps", {{"sim.quarnctl.io/delay", "300s"}}}},
       {pushFleet(), pushFleet(kLater, "Waiting for revision " + kPushedRev + " to be applied by")},
       3,
       "Revision " + kPushedRev + " was superseded: GitRepository/flux-system/fleet moved to main@sha1:" + kLater},
      {"a source that never fetches it",
       {"--revision", kLater, "--timeout", "3s"},
       {},
       {},
       2,
       "Command timeout exceeded",
       "No source fetched revision " + kLater},
      {"an object that has not applied it when the time is up",
       {"--revision", kPushedRev, "--timeout", "8s"},
       {{"apps", {{"sim.quarnctl.io/delay", "300s"}}}},
       {pushFleet()},
       2,
       "Command timeout exceeded",
       "Revision " + kPushedRev + " was not applied by Kustomization/flux-system/apps (applied main@sha1:aaaaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarnctl::testcluster::Options options;
    options.timeScale = 10;
    ClusterFixture f(options);
    ASSERT_TRUE(f.cluster->load(kScenario));
    // The runs need a known starting point: the last case expects apps to be reported as still at
    // main@sha1:aaaaaaaa.
    ASSERT_TRUE(eventually([&] {
      for (const char* name : {"infra", "apps"}) {
        if (statusField(f.get(kKs, "Kustomization", "flux-system", name), "lastAppliedRevision") !=
            "main@sha1:" + kFirst) {
          return false;
        }
      }
      return true;
    }));
    // Set only after the fleet has settled. A delay of 300s put on apps any earlier would hold up
    // its first apply, and the wait above with it.
    for (const auto& [name, annotations] : c.annotations) {
      ASSERT_TRUE(
          f.cluster->patch(kKs, "Kustomization", "flux-system", name, {{"metadata", {{"annotations", annotations}}}}));
    }
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(f.quarnctl(args));
    // Each push waits for its own text, which fixes the order. In the superseded case the later
    // commit goes in only once the run is waiting for objects to apply the first push, so the
    // source moves on while apps still lags.
    for (const auto& push : c.pushes) {
      ASSERT_TRUE(p.waitForErr(push.after, 60s)) << p.errSoFar();
      ASSERT_TRUE(f.cluster->patch(
          push.kind == "GitRepository" ? "source.toolkit.fluxcd.io/v1" : "source.toolkit.fluxcd.io/v1", push.kind,
          "flux-system", push.name, {{"metadata", {{"annotations", {{"sim.quarnctl.io/revision", push.commit}}}}}}));
    }
    auto r = p.wait(120s);
    // Checked before the exit status, which says nothing about the outcome if the process had to
    // be given up on.
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    EXPECT_TRUE(hasMessageContaining(r.err, c.err)) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // Runs while the cluster is still up, as the checks read objects from it.
    if (c.check) c.check(f, r);
  }
}

// Refused before the cluster is asked anything, with the accepted forms.
TEST(WatchRevision, AMalformedRevisionIsRefusedBeforeAnyRequest) {
  ClusterFixture f;
  // In turn: no hash at all; six digits, one fewer than the prefix accepted above; a sha1 with 8
  // digits instead of 40; and a sha256 with 40 digits instead of 64.
  for (const std::string& revision :
       std::vector<std::string>{"main", "4e1243", "main@sha1:4e1243bd", "sha256:" + kPushed}) {
    auto r = runProcess(f.quarnctl({"watch", "--revision", revision}), {}, 30s);
    EXPECT_EQ(r.status, 1) << revision;
    EXPECT_NE(r.err.find("invalid revision \"" + revision + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("main@sha1:<40 hex>"), std::string::npos) << r.err;
  }
  // Asked once after the loop, so it covers all the refused runs together.
  EXPECT_TRUE(f.cluster->requests().empty());
}

// -o json: status lines of gated objects carry their revisions, and the
// result line the expected revision and its outcome.
TEST(WatchRevision, JsonLinesCarryTheRevisions) {
  quarnctl::testcluster::Options options;
  options.timeScale = 10;
  ClusterFixture f(options);
  ASSERT_TRUE(f.cluster->load(kScenario));
  // Waiting for apps is enough here, since it depends on infra.
  ASSERT_TRUE(eventually([&] {
    return statusField(f.get(kKs, "Kustomization", "flux-system", "apps"), "lastAppliedRevision") ==
           "main@sha1:" + kFirst;
  }));
  Process p(f.quarnctl({"watch", "-o", "json", "--revision", kPushedRev}));
  ASSERT_TRUE(p.waitForErr(kWaitingForSource, 60s)) << p.errSoFar();
  ASSERT_TRUE(f.cluster->patch("source.toolkit.fluxcd.io/v1", "GitRepository", "flux-system", "fleet",
                               {{"metadata", {{"annotations", {{"sim.quarnctl.io/revision", kPushed}}}}}}));
  auto r = p.wait(120s);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> lines;
  size_t from = 0;
  // Takes only text that ends in a newline: "{}\n[]\n" gives two values, then the search from
  // position 6 finds nothing and the loop ends. Any line that is not JSON makes parse throw, so
  // this also checks that standard output holds nothing else.
  for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(json::parse(r.out.substr(from, nl - from)));
  }
  ASSERT_FALSE(lines.empty());
  // The result must be the last line. The reference points into the vector, so nothing may be
  // added to it from here on.
  const json& result = lines.back();
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["exitStatus"], 0);
  EXPECT_EQ(result["revision"]["expected"], kPushedRev);
  EXPECT_EQ(result["revision"]["outcome"], "applied");
  // The OCI source stays at the first commit and must not be listed.
  EXPECT_EQ(result["revision"]["sources"], json::array({"GitRepository/flux-system/fleet"}));
  bool sawApplied = false;
  for (const auto& line : lines) {
    // Not every status line carries a revision, and reading a missing key of a const object is
    // undefined, hence the contains check first.
    if (line["type"] == "status" && line["name"] == "apps" && line.contains("revision")) {
      // One matching line is enough, because earlier lines for apps may still show the first
      // commit.
      sawApplied = sawApplied || line["revision"]["applied"] == kPushedRev;
    }
  }
  EXPECT_TRUE(sawApplied) << r.out;
}
