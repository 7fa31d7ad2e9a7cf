/*
 * Decodes Flux JSON and checks what is read from the record: the phase with its reason, whether an
 * attempt has ended, the status verdict and the revisions. The phase and the verdict come from
 * separate functions over the same record, so one table checks them side by side and shows where
 * they differ. No Flux object is created here; evaluateStatus() takes the record, the missing
 * dependencies and, if there is one, the previous verdict directly.
 */
#include "flux/flux_reading.h"

#include <gtest/gtest.h>

#include "flux/flux_object.h"
#include "flux/objects.h"

namespace quarnctl::flux {
namespace {

using testing::decode;
using testing::json;

// The observed generation is fixed at 1 to match release(), so the generation rules stay out of
// the way and the reason decides the outcome.
json condition(const std::string& type, const std::string& status, const std::string& reason,
               const std::string& message = "msg") {
  return {{"type", type}, {"status", status}, {"reason", reason}, {"message", message}, {"observedGeneration", 1}};
}

// A HelmRelease at generation 1 with these conditions and spec.
json release(json conditions, json spec = json::object()) {
  // Both arguments are taken by value and moved in, so passing the shared kRetry copies it and
  // leaves it intact for other rows.
  return {{"apiVersion", "helm.toolkit.fluxcd.io/v2"},
          {"kind", "HelmRelease"},
          {"metadata", {{"name", "app"}, {"namespace", "apps"}, {"generation", 1}}},
          {"spec", std::move(spec)},
          {"status", {{"observedGeneration", 1}, {"conditions", std::move(conditions)}}}};
}

// With this spec a failed upgrade reads as Retrying instead of Failed, and the status text gains "
// (retrying)".
const json kRetry = {{"upgrade", {{"strategy", {{"name", "RetryOnFailure"}}}}}};

struct PhaseCase {
  const char* name;
  json object;
  Phase phase;
  // A view is enough because the rows fill it from string literals, which live as long as the
  // program.
  std::string_view reason;
  // Not the same as Phase::Failed: "InitFailed" is a failure that leaves the attempt open, while
  // "UpgradeFailed" without retries and "RetriesExceeded" end it.
  bool endsAttempt;
  std::string status;  // the status text, without a previous version
};

// Neighbouring rows change one input to show what it decides. UpgradeFailed alone ends the
// attempt, with RetryOnFailure it is retrying, and with a Stalled condition added it has failed
// again, now with the Stalled reason. Suspension overrides the phase and empties the reason, yet
// the status text still reports the Ready condition.
TEST(FluxReading, PhasesAndReasonsOfCurrentFlux) {
  const std::vector<PhaseCase> cases = {
      {"ready", release(json::array({condition("Ready", "True", "UpgradeSucceeded")})), Phase::Ready,
       "UpgradeSucceeded", false, "UpgradeSucceeded - msg"},
      {"waiting for a dependency", release(json::array({condition("Ready", "False", "DependencyNotReady")})),
       Phase::WaitingForDependency, "DependencyNotReady", false, "DependencyNotReady - msg"},
      {"a newer revision cancelled the health check: progress",
       release(json::array({condition("Ready", "False", "HealthCheckCanceled", "New reconciliation triggered by x")})),
       Phase::Progressing, "HealthCheckCanceled", false, "HealthCheckCanceled - New reconciliation triggered by x"},
      {"unknown status is progress", release(json::array({condition("Ready", "Unknown", "Progressing")})),
       Phase::Progressing, "Progressing", false, "Progressing - msg"},
      {"upgrade failed, remediated: a failure that ends the attempt",
       release(json::array({condition("Ready", "False", "UpgradeFailed")})), Phase::Failed, "UpgradeFailed", true,
       "UpgradeFailed - msg"},
      {"upgrade failed with RetryOnFailure: retrying",
       release(json::array({condition("Ready", "False", "UpgradeFailed")}), kRetry), Phase::Retrying, "UpgradeFailed",
       false, "UpgradeFailed - msg (retrying)"},
      {"RetryOnFailure given up: stalled ends the attempt",
       release(
           json::array({condition("Ready", "False", "UpgradeFailed"), condition("Stalled", "True", "RetriesExceeded")}),
           kRetry),
       Phase::Failed, "RetriesExceeded", true, "Stalled - RetriesExceeded: msg"},
      {"an unlisted reason is a failure but does not end an attempt",
       release(json::array({condition("Ready", "False", "InitFailed")})), Phase::Failed, "InitFailed", false,
       "InitFailed - msg"},
      {"drift shows in the status text",
       release(json::array({condition("Ready", "True", "UpgradeSucceeded"),
                            condition("Drifted", "True", "DriftDetected", "Deployment/apps/app changed")})),
       Phase::Ready, "UpgradeSucceeded", false, "UpgradeSucceeded - msg (drifted: Deployment/apps/app changed)"},
      {"suspended", release(json::array({condition("Ready", "False", "UpgradeFailed")}), {{"suspend", true}}),
       Phase::Suspended, "", false, "UpgradeFailed - msg"},
  };
  for (const auto& c : cases) {
    // Decoded once, so the phase and the status text are checked against the same record.
    FluxAdapter object = decode(c.object);
    PhaseReading reading = phaseOf(object);
    EXPECT_EQ(reading.phase, c.phase) << c.name;
    EXPECT_EQ(reading.reason, c.reason) << c.name;
    // Works from the reading alone, so phase and reason must already carry what the decision
    // needs.
    EXPECT_EQ(endsAttempt(reading), c.endsAttempt) << c.name;
    // Without missing dependencies or a previous verdict, the text can only come from the object
    // itself.
    EXPECT_EQ(evaluateStatus(object, {}, nullptr).status, c.status) << c.name;
  }
}

// A health check cancelled by a newer revision counts as progress, so a ready previous verdict is
// kept whole, text included, although the Ready condition is False.
TEST(FluxReading, HealthCheckCanceledKeepsAReadyObjectReady) {
  FluxAdapter object = decode(release(json::array({condition("Ready", "False", "HealthCheckCanceled")})));
  Verdict previous{true, "ReconciliationSucceeded - Applied revision: main@sha1:1"};
  Verdict v = evaluateStatus(object, {}, &previous);
  EXPECT_TRUE(v.ready);
  EXPECT_EQ(v.status, previous.status);
}

// Each kind reports revisions its own way. A Kustomization has separate attempted and applied
// fields, a HelmRelease yields an applied revision only while it is ready, and a source fills the
// fetched revision from its artifact.
TEST(FluxReading, RevisionsPerKind) {
  json ks = testing::kustomization("ns", "k", {});
  ks["status"]["lastAttemptedRevision"] = "main@sha1:2";
  ks["status"]["lastAppliedRevision"] = "main@sha1:1";
  FluxAdapter kustomization = decode(ks);
  auto k = revisionsOf(kustomization);
  EXPECT_EQ(k.attempted, "main@sha1:2");
  EXPECT_EQ(k.applied, "main@sha1:1");
  EXPECT_TRUE(k.fetched.empty());

  // Only lastAttemptedRevision is set. Since the release is ready, "6.0.3" also counts as applied,
  // whereas the failed release below has attempted "6.0.4" and applied nothing.
  json ready = release(json::array({condition("Ready", "True", "UpgradeSucceeded")}));
  ready["status"]["lastAttemptedRevision"] = "6.0.3";
  EXPECT_EQ(revisionsOf(decode(ready)).applied, "6.0.3");
  json failed = release(json::array({condition("Ready", "False", "UpgradeFailed")}));
  failed["status"]["lastAttemptedRevision"] = "6.0.4";
  EXPECT_EQ(revisionsOf(decode(failed)).attempted, "6.0.4");
  EXPECT_TRUE(revisionsOf(decode(failed)).applied.empty());

  // Has neither a spec nor a generation, which the artifact revision does not need.
  json bucket = {{"kind", "Bucket"},
                 {"metadata", {{"name", "b"}, {"namespace", "ns"}}},
                 {"status", {{"artifact", {{"revision", "sha256:abc"}}}}}};
  EXPECT_EQ(revisionsOf(decode(bucket)).fetched, "sha256:abc");
}

TEST(FluxReading, ExternalArtifactWithoutReportedGenerationsIsReady) {
  // Its producer, not a Flux controller, may write neither generation.
  json artifact = {
      {"kind", "ExternalArtifact"},
      {"metadata", {{"name", "a"}, {"namespace", "ns"}, {"generation", 3}}},
      {"status",
       {{"artifact", {{"revision", "sha256:abc"}}},
        {"conditions",
         json::array({{{"type", "Ready"}, {"status", "True"}, {"reason", "Succeeded"}, {"message", "ok"}}})}}}};
  // For a Kustomization, a Ready condition without observedGeneration reads as 0 and blocks
  // readiness. Here the generation is 3 and nothing was observed, yet the object must be ready.
  Verdict v = evaluateStatus(decode(artifact), {}, nullptr);
  EXPECT_TRUE(v.ready) << v.status;
}

}  // namespace
}  // namespace quarnctl::flux
