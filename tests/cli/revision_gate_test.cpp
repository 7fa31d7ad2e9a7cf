// The revision gate judged on graphs built in the test: one graph per case,
// from sources, charts, Kustomizations and HelmReleases at given revisions.
#include "cli/revision_gate.h"

#include <gtest/gtest.h>

#include "cli/run_judge.h"
#include "graph/stored_objects.h"

namespace quarnctl::cli {
namespace {

using flux::testing::json;

// Forty hex digits, the length of a SHA-1 commit id. The expected texts below spell its start out
// as 4e1243bd, so a change here means changing those literals too.
const std::string kHash = "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";
const std::string kRev = "main@sha1:" + kHash;
const std::string kOld = "main@sha1:" + std::string(40, 'b');
const std::string kNext = "main@sha1:" + std::string(40, 'c');
// Contains no part of kHash, so an OCI source holding it can match kRev through its origin
// metadata alone.
const std::string kDigest = "latest@sha256:" + std::string(64, 'd');
// A chart version carries the commit as build metadata cut to 12 digits, here 1.0.0+4e1243bd22c6.
// The chart of kOld has the same 1.0.0, so the part after the plus sign tells them apart.
const std::string kChartAtRev = "1.0.0+" + kHash.substr(0, 12);
const std::string kChartAtOld = "1.0.0+" + std::string(12, 'b');

// One status condition, healthy by default, so empty braces in a list stand for Ready, True at
// generation 1. Fields are filled by position: type is last so that a case can give status, reason
// and message and keep Ready, while a Stalled condition has to write the generation first to reach
// it.
struct Ready {
  std::string status = "True";
  std::string reason = "ReconciliationSucceeded";
  std::string message = "Applied revision";
  int64_t observedGeneration = 1;
  std::string type = "Ready";
};
const Ready kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};

json conditions(const std::vector<Ready>& list) {
  json out = json::array();
  for (const auto& c : list) {
    out.push_back({{"type", c.type},
                   {"status", c.status},
                   {"reason", c.reason},
                   {"message", c.message},
                   {"observedGeneration", c.observedGeneration}});
  }
  return out;
}

json object(const std::string& apiVersion, const std::string& kind, const std::string& name, json spec, json status,
            int64_t generation = 1) {
  // The status stays at generation 1 whatever the metadata gets. Passing generation 2 therefore
  // makes an object whose spec changed after its status was written, and its Ready no longer
  // counts.
  status["observedGeneration"] = 1;
  return {{"apiVersion", apiVersion},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "flux-system"}, {"generation", generation}}},
          {"spec", std::move(spec)},
          {"status", std::move(status)}};
}

// An empty revision stays in the artifact as an empty string, unlike in ks, which drops it. The
// case of an artifact not fetched relies on this.
json git(const std::string& name, const std::string& revision) {
  return object("source.toolkit.fluxcd.io/v1", "GitRepository", name, json::object(),
                {{"artifact", {{"revision", revision}}}, {"conditions", conditions({{}})}});
}

// revision is what the objects using this source report, here a digest, and origin is the commit
// it was pushed from. A gate expecting kRev finds the source by origin and then has to look for
// kDigest on those objects.
json oci(const std::string& name, const std::string& revision, const std::string& origin) {
  return object("source.toolkit.fluxcd.io/v1", "OCIRepository", name, json::object(),
                {{"artifact", {{"revision", revision}, {"metadata", {{"org.opencontainers.image.revision", origin}}}}},
                 {"conditions", conditions({{}})}});
}

// A source of current Flux (Bucket, ExternalArtifact) holding `revision`.
json artifactSource(const std::string& kind, const std::string& name, const std::string& revision) {
  return object("source.toolkit.fluxcd.io/v1", kind, name, json::object(),
                {{"artifact", {{"revision", revision}}}, {"conditions", conditions({{}})}});
}

// Empty revisions are left out of the status, as on an object that has attempted or applied
// nothing. Attempted comes before applied, so kRev followed by kOld is an object on its way from
// kOld to kRev.
json ks(const std::string& name, const std::string& attempted, const std::string& applied, std::vector<Ready> c = {{}},
        const std::string& source = "GitRepository/repo", int64_t generation = 1) {
  // source is Kind/name and has to contain the slash: OCIRepository/manifests splits at position
  // 13 into kind OCIRepository and name manifests.
  auto slash = source.find('/');
  json status = {{"conditions", conditions(c)}};
  if (!attempted.empty()) status["lastAttemptedRevision"] = attempted;
  if (!applied.empty()) status["lastAppliedRevision"] = applied;
  return object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", name,
                {{"sourceRef", {{"kind", source.substr(0, slash)}, {"name", source.substr(slash + 1)}}}}, status,
                generation);
}

// Ties a release to a commit in two steps: observedSourceArtifactRevision is the source revision
// the chart was built from, and the artifact's revision is the version the release then attempts.
// For release web the name has to be flux-system-web.
json chart(const std::string& name, const std::string& revision, const std::string& sourceRevision) {
  return object("source.toolkit.fluxcd.io/v1", "HelmChart", name,
                {{"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}},
                {{"artifact", {{"revision", revision}}},
                 {"observedSourceArtifactRevision", sourceRevision},
                 {"conditions", conditions({{}})}});
}

// A release "flux-system/<name>" whose chart is HelmChart flux-system/flux-system-<name>.
json release(const std::string& name, const std::string& attempted, std::vector<Ready> c = {{}}, json spec = {}) {
  if (spec.is_null()) spec = json::object();
  // A release built here reports an attempted version and no applied one, so its conditions have
  // to tell the rest: the same kChartAtRev is Done with Ready True and Failed with UpgradeFailed.
  return object("helm.toolkit.fluxcd.io/v2", "HelmRelease", name, spec,
                {{"lastAttemptedRevision", attempted}, {"conditions", conditions(c)}});
}

// The steps keep this order: store the objects, resolve over what is stored, then process
// readiness on the resolved graph. ResolveAll is checked with EXPECT because the ASSERT macros
// return without a value and cannot stand in a function that returns one.
graph::ObjectMapPtr graphOf(const std::vector<json>& objects) {
  auto g = graph::ObjectMap::New();
  for (const auto& o : objects) graph::testing::storeObject(*g, o, true);
  EXPECT_TRUE(g->ResolveAll());
  g->ProcessReadyWithDeps();
  return g;
}

flux::ExpectedRevision expected(const std::string& text = kRev) {
  auto parsed = flux::ExpectedRevision::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

std::vector<std::string> pendingNames(const GateVerdict& v) {
  std::vector<std::string> out;
  for (const auto& p : v.pending) out.push_back(p.name);
  return out;
}

// One row of the table. The defaults expect nothing pending, nothing failed, kRev and no target,
// so a row can stop after want. A row that sets revision or target has to write empty braces for
// the fields it skips.
struct GateCase {
  const char* name;
  std::vector<json> objects;
  GateState want;
  std::vector<std::string> pending = {};  // Waiting: who has not applied it yet
  std::string failed = {};                // Failed: the object
  std::string revision = kRev;
  // Kind/namespace/name of the object whose tree is judged, or empty for no such limit. With apps
  // as target the gate is Done while late is still in progress.
  std::string target = {};
};

TEST(RevisionGate, JudgesTheGraphAsItStands) {
  // Three rows share this condition to show that it is judged by what the object attempted: at
  // kRev it is Failed, at kOld the object is still Waiting, and under a source without kRev it is
  // left out and the gate is Done.
  const Ready healthFailed{"False", "HealthCheckFailed", "timeout waiting for: [Deployment/apps/api]"};
  const std::vector<GateCase> cases = {
      {"no source holds the revision yet", {git("repo", kOld), ks("apps", kOld, kOld)}, GateState::WaitingForSource},
      {"an artifact not fetched at all is not the revision",
       {git("repo", ""), ks("apps", "", "")},
       GateState::WaitingForSource},
      {"attempted but still in progress",
       {git("repo", kRev), ks("apps", kRev, kOld, {kProgressing})},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"ready at the previous revision is not done",
       {git("repo", kRev), ks("apps", kOld, kOld)},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"applied, and ready for the current generation", {git("repo", kRev), ks("apps", kRev, kRev)}, GateState::Done},
      {"applied but Ready describes an older generation",
       {git("repo", kRev), ks("apps", kRev, kRev, {{}}, "GitRepository/repo", 2)},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"the slowest gated object holds the run",
       {git("repo", kRev), ks("a", kRev, kRev), ks("b", kRev, kOld, {kProgressing}), ks("c", kRev, kRev)},
       GateState::Waiting,
       {"Kustomization/flux-system/b"}},
      {"a hash prefix matches",
       {git("repo", kRev), ks("apps", kRev, kRev)},
       GateState::Done,
       {},
       {},
       kHash.substr(0, 7)},
      {"a failure at the revision",
       {git("repo", kRev), ks("apps", kRev, kOld, {healthFailed})},
       GateState::Failed,
       {},
       "Kustomization/flux-system/apps"},
      {"a failure at an older revision is not this revision's",
       {git("repo", kRev), ks("apps", kOld, kOld, {healthFailed})},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"waiting for a dependency is not a failure",
       {git("repo", kRev),
        ks("apps", kRev, kOld, {{"False", "DependencyNotReady", "dependency 'flux-system/infra' is not ready"}})},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"objects of other sources are not gated",
       {git("repo", kRev), git("other", kOld), ks("apps", kRev, kRev),
        ks("infra", kOld, kOld, {healthFailed}, "GitRepository/other")},
       GateState::Done},
      {"an OCI artifact pushed from the commit, applied by its digest",
       {oci("manifests", kDigest, kRev), ks("apps", kDigest, kDigest, {{}}, "OCIRepository/manifests")},
       GateState::Done},
      {"an OCI artifact pushed from the commit, previous digest still applied",
       {oci("manifests", kDigest, kRev), ks("apps", kDigest, kOld, {kProgressing}, "OCIRepository/manifests")},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"a release whose chart was built from the revision",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev), release("web", kChartAtRev)},
       GateState::Done},
      {"a release still at the chart of the previous revision",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev), release("web", kChartAtOld)},
       GateState::Waiting,
       {"HelmRelease/flux-system/web"}},
      {"a release that failed to upgrade to it",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev),
        release("web", kChartAtRev, {{"False", "UpgradeFailed", "Helm upgrade failed"}})},
       GateState::Failed,
       {},
       "HelmRelease/flux-system/web"},
      {"a release whose remediation gave up",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev),
        release("web", kChartAtRev,
                {{"False", "UpgradeFailed", "upgrade failed"},
                 {"True", "RetriesExceeded", "Failed to upgrade after 1 attempt(s)", 1, "Stalled"}})},
       GateState::Failed,
       {},
       "HelmRelease/flux-system/web"},
      {"a release with its chart straight from an OCIRepository",
       {oci("charts", kDigest, kRev), release("web", "6.0.3+" + std::string(12, 'd'), {{}},
                                              {{"chartRef", {{"kind", "OCIRepository"}, {"name", "charts"}}}})},
       GateState::Done},
      {"a Kustomization from a Bucket",
       {artifactSource("Bucket", "manifests", kDigest), ks("apps", kDigest, kDigest, {{}}, "Bucket/manifests")},
       GateState::Done,
       {},
       {},
       kDigest},
      {"a Kustomization from an ExternalArtifact, still at the previous one",
       {artifactSource("ExternalArtifact", "generated", kDigest),
        ks("apps", kDigest, kOld, {kProgressing}, "ExternalArtifact/generated")},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"},
       {},
       kDigest},
      {"a newer revision cancelled the health check: progress, not failure",
       {git("repo", kRev),
        ks("apps", kRev, kOld, {{"False", "HealthCheckCanceled", "New reconciliation triggered by x"}})},
       GateState::Waiting,
       {"Kustomization/flux-system/apps"}},
      {"a release that retries on failure is not failed while it retries",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev),
        release("web", kChartAtRev, {{"False", "UpgradeFailed", "Helm upgrade failed"}},
                {{"upgrade", {{"strategy", {{"name", "RetryOnFailure"}}}}}})},
       GateState::Waiting,
       {"HelmRelease/flux-system/web"}},
      {"a release that retries on failure fails once stalled",
       {git("repo", kRev), chart("flux-system-web", kChartAtRev, kRev),
        release("web", kChartAtRev,
                {{"False", "UpgradeFailed", "upgrade failed"},
                 {"True", "RetriesExceeded", "Failed to upgrade after 5 attempt(s)", 1, "Stalled"}},
                {{"install", {{"strategy", {{"name", "RetryOnFailure"}}}}}})},
       GateState::Failed,
       {},
       "HelmRelease/flux-system/web"},
      {"a target whose tree holds only some gated objects",
       {git("repo", kRev), ks("apps", kRev, kRev), ks("late", kRev, kOld, {kProgressing})},
       GateState::Done,
       {},
       {},
       kRev,
       "Kustomization/flux-system/apps"},
      {"a target whose tree holds no gated object waits for its source",
       {git("repo", kRev), git("other", kOld), ks("apps", kRev, kRev),
        ks("infra", kOld, kOld, {{}}, "GitRepository/other")},
       GateState::WaitingForSource,
       {},
       {},
       kRev,
       "Kustomization/flux-system/infra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = graphOf(c.objects);
    // A gate remembers that a source held the revision, so each row gets its own. A shared one
    // could answer Superseded where a row expects WaitingForSource.
    RevisionGate gate(expected(c.revision), c.target);
    GateVerdict v = gate.Judge(*g);
    EXPECT_EQ(v.state, c.want) << describeGate(v, gate.Expected());
    // Pending and failed are compared in each row, so a Done row also proves that nothing is
    // pending and a Waiting row that no object is named as failed.
    EXPECT_EQ(pendingNames(v), c.pending);
    EXPECT_EQ(v.object, c.failed);
  }
}

TEST(RevisionGate, NamesTheFailureAndWhatIsPending) {
  // apps has failed while web is still in progress, and the verdict is Failed: a failure at the
  // revision does not wait for the pending objects to finish.
  auto g = graphOf({git("repo", kRev), ks("apps", kRev, kOld, {{"False", "BuildFailed", "kustomize build failed"}}),
                    ks("web", kRev, kOld, {kProgressing})});
  RevisionGate gate(expected(), "");
  GateVerdict failed = gate.Judge(*g);
  ASSERT_EQ(failed.state, GateState::Failed);
  EXPECT_EQ(failed.reason, "BuildFailed");
  EXPECT_EQ(failed.message, "kustomize build failed");
  EXPECT_EQ(describeGate(failed, gate.Expected()),
            "Kustomization/flux-system/apps failed at revision " + kRev + ": BuildFailed - kustomize build failed");

  auto waiting = graphOf({git("repo", kRev), ks("web", kRev, kOld, {kProgressing})});
  GateVerdict v = gate.Judge(*waiting);
  ASSERT_EQ(v.state, GateState::Waiting);
  ASSERT_EQ(v.pending.size(), 1u);
  // The verdict keeps full revisions. The hash is cut to 8 digits when the text is made, so kOld
  // with its forty b's is printed as main@sha1:bbbbbbbb.
  EXPECT_EQ(v.pending[0].applied, kOld);
  EXPECT_EQ(v.pending[0].attempted, kRev);
  EXPECT_EQ(describeGateTimeout(v, gate.Expected()),
            "Revision " + kRev +
                " was not applied by Kustomization/flux-system/web (applied main@sha1:bbbbbbbb, attempted "
                "main@sha1:4e1243bd)");
  // The first gate has already seen the source at kRev, so the text for a source that has not
  // fetched it needs a gate without that memory.
  RevisionGate fresh(expected(), "");
  EXPECT_EQ(describeGateTimeout(fresh.Judge(*graphOf({git("repo", kOld)})), fresh.Expected()),
            "No source fetched revision " + kRev);
  EXPECT_EQ(describeGate(v, gate.Expected()),
            "Waiting for revision " + kRev +
                " to be applied by Kustomization/flux-system/web (applied main@sha1:bbbbbbbb, attempted "
                "main@sha1:4e1243bd)");
}

TEST(RevisionGate, TheWaitingLineNamesTenObjectsThenCountsTheRest) {
  std::vector<json> objects = {git("repo", kRev)};
  // Starting at 10 keeps the names at two digits, so app-10 to app-21 sort the same as text and as
  // numbers. The tenth name is app-19, the last one the line shows, and app-20 and app-21 are the
  // 2 that are counted.
  for (int i = 0; i < 12; ++i) objects.push_back(ks("app-" + std::to_string(10 + i), kRev, kOld, {kProgressing}));
  RevisionGate gate(expected(), "");
  // The test keeps no pointer to the graph beyond this statement, so the texts made later have to
  // come from what the verdict itself holds.
  GateVerdict v = gate.Judge(*graphOf(objects));
  ASSERT_EQ(v.pending.size(), 12u);
  std::string line = describeGate(v, gate.Expected());
  EXPECT_NE(line.find("Kustomization/flux-system/app-19 ("), std::string::npos) << line;
  EXPECT_EQ(line.find("Kustomization/flux-system/app-20"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" and 2 more")) << line;
  // The summary at the end names them all.
  EXPECT_NE(describeGateTimeout(v, gate.Expected()).find("Kustomization/flux-system/app-21"), std::string::npos);
}

// A source that held the revision and moves on before everything applied
// it: the pipeline can no longer confirm its own revision. A source that
// never held it is only waited for.
TEST(RevisionGate, ASourceThatMovesOnSupersedesTheRevision) {
  // One gate judges three graphs, and their order matters: the source is at kNext, then at kRev,
  // then at kNext again. The first and third answers differ because of what the gate saw in
  // between.
  RevisionGate gate(expected(), "");
  EXPECT_EQ(gate.Judge(*graphOf({git("repo", kNext), ks("apps", kOld, kOld)})).state, GateState::WaitingForSource);
  EXPECT_EQ(gate.Judge(*graphOf({git("repo", kRev), ks("apps", kRev, kOld, {kProgressing})})).state,
            GateState::Waiting);
  GateVerdict v = gate.Judge(*graphOf({git("repo", kNext), ks("apps", kRev, kOld, {kProgressing})}));
  ASSERT_EQ(v.state, GateState::Superseded);
  // For Superseded the object is the source that moved, not one that waits for it, and revision is
  // where the source went.
  EXPECT_EQ(v.object, "GitRepository/flux-system/repo");
  EXPECT_EQ(v.revision, kNext);
  EXPECT_EQ(describeGate(v, gate.Expected()), "Revision " + kRev +
                                                  " was superseded: GitRepository/flux-system/repo moved to " + kNext +
                                                  " before every object applied it");
}

// The judge with --revision: readiness at the previous revision ends
// nothing; the gate's verdict ends the run, with status 0 once applied and 3
// on a failure at the revision.
TEST(RevisionGate, DecidesTheEndOfTheRunInsteadOfReadiness) {
  struct Step {
    json object;
    std::optional<EndReason> ending;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"applied",
       {{git("repo", kRev), std::nullopt},
        {ks("apps", kRev, kOld, {kProgressing}), std::nullopt},
        {ks("apps", kRev, kRev), EndReason::RevisionApplied}}},
      {"failed",
       {{git("repo", kRev), std::nullopt},
        {ks("apps", kRev, kOld, {{"False", "HealthCheckFailed", "timeout"}}), EndReason::RevisionFailed}}},
      {"superseded", {{git("repo", kRev), std::nullopt}, {git("repo", kNext), EndReason::RevisionSuperseded}}},
  };
  for (const auto& [name, steps] : runs) {
    SCOPED_TRACE(name);
    auto g = graphOf({git("repo", kOld), ks("apps", kOld, kOld)});
    RevisionGate gate(expected(), "");
    RunSettings settings;
    // The settings hold a pointer to the gate, so the gate is declared before the judge and
    // outlives it.
    settings.revision = &gate;
    RunJudge judge(*g, settings);
    // Everything is ready, at the previous revision.
    EXPECT_FALSE(judge.firstLook().ending);
    for (const auto& step : steps) {
      // Storing an object under the name of an earlier one stands for an update of it. Readiness
      // is processed again before the judge hears of the change, so the judge sees the new state.
      auto stored = graph::testing::storeObject(*g, step.object, true);
      g->ProcessReadyWithDeps();
      // A change by itself does not end a run that has a gate. The verdict comes from
      // afterChanges, once the graph holds the change.
      EXPECT_FALSE(judge.onChange({stored.node->GetObject(), false}).ending);
      auto endings = judge.afterChanges();
      if (!step.ending) {
        // The message is evaluated only when the check fails, that is when there is a first
        // element, so front() is not called on an empty list.
        EXPECT_TRUE(endings.empty()) << endings.front().message;
        continue;
      }
      ASSERT_EQ(endings.size(), 1u);
      EXPECT_EQ(endings[0].reason, *step.ending) << endings[0].message;
      // Superseded shares the status of a failure: of the three endings, RevisionApplied alone
      // gives kFinished.
      EXPECT_EQ(endings[0].status(), *step.ending == EndReason::RevisionApplied ? kFinished : kExitConditionMatched);
      EXPECT_TRUE(judge.stillHolds(endings[0]));
    }
  }
}

TEST(RevisionNote, ShowsAppliedAndAttemptedInShortForm) {
  auto note = [](const json& o) { return revisionNote(*flux::testing::makeObject(o)); };
  EXPECT_EQ(note(ks("apps", kRev, kRev)), "applied main@sha1:4e1243bd");
  EXPECT_EQ(note(ks("apps", kRev, kOld)), "applied main@sha1:bbbbbbbb, attempted main@sha1:4e1243bd");
  EXPECT_EQ(note(ks("apps", "", "")), "");
  // The release status has no applied revision, so the attempted one is shown as applied when
  // Ready is True and as attempted while in progress. The chart version is not shortened:
  // 1.0.0+4e1243bd22c6 keeps its 12 digits.
  EXPECT_EQ(note(release("web", kChartAtRev)), "applied " + kChartAtRev);
  EXPECT_EQ(note(release("web", kChartAtRev, {kProgressing})), "attempted " + kChartAtRev);
  EXPECT_EQ(note(git("repo", kRev)), "");
}

}  // namespace
}  // namespace quarnctl::cli
