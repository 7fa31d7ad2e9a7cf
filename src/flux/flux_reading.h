// What a Flux object means, read once for every consumer: the graph's links,
// the status rules, the revision gate, the run judge, `why`, `trace`,
// `graph` and the views all ask here, so that a rule of Flux (where a release
// takes its chart from, which reasons are progress, what a release that
// retries on failure is doing) is written in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flux/condition.h"
#include "flux/flux_adapters.h"

namespace quarnctl::flux {

// The first condition of type "Ready"; nullptr when there is none.
const Condition* readyCondition(const FluxAdapter& object);
// The first condition of type "Stalled" when its status is "True".
const Condition* stalledCondition(const FluxAdapter& object);
// The first condition of type "Drifted" when its status is "True".
const Condition* driftedCondition(const FluxAdapter& object);
// Ready=True written for the object's current generation: the controller
// finished with this very spec, not an earlier one.
bool readyForGeneration(const FluxAdapter& object);

// "Kind/namespace/name" of what the object is built from: a Kustomization's
// sourceRef; a HelmChart's sourceRef; a HelmRelease's chartRef when set
// (OCIRepository, HelmChart or ExternalArtifact), else the HelmChart that
// helm-controller made of its chart template: the one status.helmChart
// names, or until then "<namespace>-<name>" in the template source's
// namespace. Empty for the repository kinds.
std::string sourceOf(const FluxAdapter& object);

// The dependsOn entries as "Kind/namespace/name" (the kind defaults to the
// object's own, the namespace too), split into those of kinds the program
// watches and the others, which it can show but never wait for.
struct DeclaredDependencies {
  std::vector<std::string> watched;
  std::vector<std::string> unwatched;
};
DeclaredDependencies dependsOnOf(const FluxAdapter& object);

// Revisions in full, empty where the kind has none or reports none yet:
// what a source fetched (its artifact); what a Kustomization or HelmRelease
// last attempted and has applied (a release's applied revision is the chart
// revision it attempted once it is ready for its generation).
struct Revisions {
  std::string_view fetched;
  std::string_view attempted;
  std::string_view applied;
};
Revisions revisionsOf(const FluxAdapter& object);

// Where the controller is with the object, from its conditions and spec:
// not the program's verdict, which also weighs generations, reconcile
// requests and missing dependencies.
enum class Phase {
  Ready,
  WaitingForDependency,  // Ready=False, DependencyNotReady
  Progressing,           // a reconciliation under way (Progressing, HealthCheckCanceled, no reason, Unknown)
  Retrying,              // a release that retries on failure without remediation, not stalled
  Failed,                // Stalled=True, or Ready=False for any other reason
  Suspended,
};
struct PhaseReading {
  Phase phase = Phase::Progressing;
  std::string_view reason;  // of the condition that decided, when one did
  std::string_view message;
};
PhaseReading phaseOf(const FluxAdapter& object);

// A HelmRelease whose install or upgrade strategy is RetryOnFailure: Flux
// retries it every interval and never remediates.
bool retriesOnFailure(const FluxAdapter& object);

// Whether a Flux controller answers the object's reconcile requests
// (reconcile.fluxcd.io/requestedAt): an ExternalArtifact is written by
// another controller, which need not, so one asked would never show the
// request handled.
bool answersReconcileRequests(const FluxAdapter& object);

// Reasons of a Ready=False or Stalled=True condition that end the attempt
// at a revision, as opposed to work in progress or waiting for a dependency.
bool isFailureReason(std::string_view reason);

// The phase ends an attempt at a revision: a failure with one of those
// reasons. A release that retries fails for good only once it is stalled.
bool endsAttempt(const PhaseReading& reading);

}  // namespace quarnctl::flux
