// A simulator of the Flux controllers, as far as a client of the API can see
// them: it watches the Flux kinds the cluster serves (at the versions its Flux
// release serves) and writes their status the way source-, kustomize- and
// helm-controller do, creates what they would create (HelmCharts, Helm storage
// Secrets, the applied workloads), and honours reconcile requests. Scenarios run it with `controllers: [flux]`.
//
// Behaviour
// - An object reconciles when first seen, on a new generation, on a new
//   `reconcile.fluxcd.io/requestedAt` value, when a sim annotation changes,
//   and every interval. A reconciliation first waits for its source and its
//   `dependsOn` objects to be Ready at their generation (Ready False,
//   DependencyNotReady, checked again after the retry interval or, for a
//   source, as soon as the source gets an artifact), then shows Ready Unknown
//   "Progressing" with Reconciling True for its delay, then ends Ready True
//   (or as scripted below). Afterwards status.lastHandledReconcileAt holds the
//   request it handled.
// - Sources (GitRepository, HelmRepository, OCIRepository, Bucket,
//   ExternalArtifact) get an artifact; a Kustomization's sourceRef may name any
//   of them but HelmRepository.
// - A HelmRelease with spec.chart gets its HelmChart "<namespace>-<name>" in
//   the chart source's namespace, named in status.helmChart. One with
//   spec.chartRef (OCIRepository, ExternalArtifact or HelmChart; the
//   namespace defaults to the release's) uses that object and gets no
//   HelmChart; from an artifact the chart version is the OCIRepository's tag
//   when it is a version (else 1.0.0) plus "+<12 hex of the digest>". Each
//   install or upgrade writes a release storage Secret, the manifest's
//   Deployment and Service, and status.history (a failed
//   install or upgrade writes a "failed" release; a release that never
//   installed is uninstalled before the next attempt). A failed HelmRelease
//   retries after its retry interval, on a new generation or sim annotation,
//   or at once on a new requestedAt equal to `reconcile.fluxcd.io/forceAt`;
//   a plain new requestedAt is only acknowledged. With
//   spec.install.strategy.name (or upgrade's, for upgrades) RetryOnFailure a
//   failure is retried every strategy.retryInterval without remediation (no
//   uninstall before the next try) and is never stalled, scripted or not.
// - A Kustomization applies one ConfigMap "<name>-settings" and one Deployment
//   "<name>" (or what sim.quarnctl.io/applies lists) in spec.targetNamespace or
//   its own namespace, and lists them in status.inventory. Workloads are
//   healthy while it succeeds and failing (with Events) while it fails.
// - Objects with spec.suspend true are left alone. Deleting a HelmRelease
//   removes the HelmChart made for it, its release Secrets and objects; deleting a Kustomization
//   with spec.prune removes what it applied.
//
// Annotations read on Flux objects (durations are simulated time: the
// cluster's time scale divides them):
//   sim.quarnctl.io/delay: 5s           length of one reconciliation
//                                       (default: 1s sources and charts,
//                                       2s Kustomization, 3s HelmRelease)
//   sim.quarnctl.io/interval: 30s       reconcile period instead of spec.interval
//   sim.quarnctl.io/retryInterval: 5s   wait before a failed object tries again
//                                       and before a waiting one checks its
//                                       dependencies again (default:
//                                       spec.retryInterval, else the interval;
//                                       waiting: at most 10s)
//   sim.quarnctl.io/fail: "UpgradeFailed:upgrade retries exhausted"
//                                       reconciliations fail with this Ready
//                                       reason and message; without a leading
//                                       "Reason:" the kind's usual reason
//                                       (ReconciliationFailed, InstallFailed or
//                                       UpgradeFailed, ...) is used
//   sim.quarnctl.io/failTimes: "1"      only that many attempts fail, then
//                                       they succeed (counted from the last
//                                       change of any sim annotation)
//   sim.quarnctl.io/stall: "Reason:message"   Stalled True, Ready False, and no
//                                       retries until something changes
//   sim.quarnctl.io/applies: "Deployment/web, Service/web, ConfigMap/ns/cfg,
//                             HelmRelease/apps/podinfo"
//                                       what a Kustomization applies; kinds the
//                                       simulator cannot create are listed in
//                                       the inventory only
//   sim.quarnctl.io/revision: "<40 hex>"  a GitRepository or OCIRepository
//                                       (Bucket, ExternalArtifact: new content
//                                       with a digest of its own)
//                                       fetches this commit (a push): its
//                                       artifact becomes "<branch>@sha1:<hex>",
//                                       or for OCI "<tag>@sha256:<digest>" with
//                                       the commit as origin revision in the
//                                       artifact's metadata; text that is not
//                                       40 hex stands for a commit of its own
//   sim.quarnctl.io/failAtRevision: "<hex prefix>"
//                                       fail and stall apply only to attempts
//                                       at a source revision whose hash begins
//                                       with this prefix; others succeed
// A HelmRelease whose chart spec has reconcileStrategy Revision gets a chart
// revision "<version>+<12 hex of the source revision>", so that each source
// revision releases anew, as with Flux.
// Timelines of scripted changes: see flux_sim_timeline.h.
#pragma once

#include <memory>

#include "testcluster/scenario.h"

namespace quarnctl::testcluster {

std::unique_ptr<Controller> makeFluxSimulator();
// Makes the simulator available to scenarios under the name "flux".
void registerFluxController();

}  // namespace quarnctl::testcluster
