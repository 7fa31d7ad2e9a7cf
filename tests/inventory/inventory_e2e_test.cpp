#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "inventory/printer.h"
#include "util/context.h"

using namespace quarnctl;
using namespace quarnctl::inventory::testing;
using nlohmann::json;

namespace {

constexpr const char* kApps = R"(
apiVersion: v1
kind: Namespace
metadata: {name: demo, uid: ns-demo}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: demo, uid: dep-web}
spec: {replicas: 1}
status:
  replicas: 1
  updatedReplicas: 1
  availableReplicas: 1
  readyReplicas: 0
---
apiVersion: apps/v1
kind: ReplicaSet
metadata:
  name: web-1
  namespace: demo
  uid: rs-web-1
  ownerReferences: [{apiVersion: apps/v1, kind: Deployment, name: web, uid: dep-web}]
spec: {replicas: 1}
status: {replicas: 1, fullyLabeledReplicas: 1, availableReplicas: 0}
---
apiVersion: v1
kind: Pod
metadata:
  name: web-1-a
  namespace: demo
  uid: pod-web-1-a
  ownerReferences: [{apiVersion: apps/v1, kind: ReplicaSet, name: web-1, uid: rs-web-1}]
status:
  phase: Running
  conditions:
  - {type: Ready, status: "False", reason: ContainersNotReady, message: "containers with unready status: [app]"}
---
apiVersion: events.k8s.io/v1
kind: Event
metadata: {name: web-1-a.1, namespace: demo}
regarding: {kind: Pod, name: web-1-a, namespace: demo, uid: pod-web-1-a}
reason: BackOff
note: Back-off restarting failed container
---
apiVersion: v1
kind: Event
metadata: {name: core-event, namespace: demo}
involvedObject: {kind: Pod, name: web-1-a, uid: pod-web-1-a}
reason: CoreOnly
message: core v1 events are never shown
---
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: demo, uid: cm-settings}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: child-cm, namespace: demo, uid: cm-child}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: child, namespace: flux-system, uid: ks-child}
spec: {interval: 1m, path: ./child}
status:
  conditions: [{type: Ready, status: "True", reason: ReconciliationSucceeded, message: "Applied revision: main@sha1:1"}]
  inventory:
    entries:
    - {id: demo_child-cm__ConfigMap, v: v1}
---
apiVersion: helm.toolkit.fluxcd.io/v2beta2
kind: HelmRelease
metadata: {name: podinfo, namespace: demo, uid: hr-podinfo}
spec: {interval: 1m, chart: {spec: {chart: podinfo}}, targetNamespace: demo}
status:
  conditions: [{type: Ready, status: "True", reason: InstallSucceeded, message: "Helm install succeeded"}]
  history:
  - {name: podinfo, version: 1, namespace: demo}
  - {name: podinfo, version: 2, namespace: demo}
---
apiVersion: v1
kind: Service
metadata: {name: podinfo, namespace: demo, uid: svc-podinfo}
spec: {type: ClusterIP, clusterIP: 10.0.0.9}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system, uid: ks-apps}
spec: {interval: 1m, path: ./apps}
status:
  conditions: [{type: Ready, status: "True", reason: ReconciliationSucceeded, message: "Applied revision: main@sha1:2"}]
  inventory:
    entries:
    - {id: _demo__Namespace, v: v1}
    - {id: flux-system_apps_kustomize.toolkit.fluxcd.io_Kustomization, v: v1}
    - {id: demo_web_apps_Deployment, v: v1}
    - {id: demo_settings__ConfigMap, v: v1}
    - {id: demo_ghost__ConfigMap, v: v1}
    - {id: not-an-identifier, v: v1}
    - {id: flux-system_child_kustomize.toolkit.fluxcd.io_Kustomization, v: v1}
    - {id: demo_podinfo_helm.toolkit.fluxcd.io_HelmRelease, v: v2beta2}
)";

constexpr const char* kPodinfoManifest = R"(---
# Source: podinfo/templates/service.yaml
apiVersion: v1
kind: Service
metadata:
  name: podinfo
---
apiVersion: v1
kind: List
items:
- apiVersion: v1
  kind: ConfigMap
  metadata: {name: podinfo-extra}
)";

class InventoryTable : public ClusterTest {
 protected:
  std::string render(const std::vector<json>& objects, bool notReadyOnly = false) {
    return inventory::renderResourcesStatus(util::Context::background(), notReadyOnly, settings(), objects);
  }
};

}  // namespace

TEST_F(InventoryTable, KustomizationWithWorkloadsNestedFluxObjectsAndEvents) {
  load(kApps);
  create(helmStorageSecret("demo", "podinfo", 1, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: old}\n", true));
  create(helmStorageSecret("demo", "podinfo", 2, kPodinfoManifest, true));

  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps")});
  EXPECT_EQ(out,
            "IDENTIFIER                         STATUS     REASON             MESSAGE\n"
            "Kustomization/flux-system/apps     Ready                         Resource is Ready\n"
            "├┄╴Namespace/demo                  Ready                         Resource is current\n"
            "├┄╴Deployment/demo/web             InProgress                    Ready: 0/1\n"
            "┆  ╰┄╴ReplicaSet/demo/web-1        InProgress                    Available: 0/1\n"
            "┆     ╰┄╴Pod/demo/web-1-a          InProgress                    Pod is running but is not Ready\n"
            "┆        ├┄╴┬┄┄[Conditions]\n"
            "┆        ┆  ╰┄╴Ready               False      ContainersNotReady containers with unready status: [app]\n"
            "┆        ╰┄╴┬┄┄[Events]\n"
            "┆           ╰┄╴web-1-a.1                      BackOff            Back-off restarting failed container\n"
            "├┄╴ConfigMap/demo/settings         Ready                         Resource is always ready\n"
            "├┄╴ConfigMap/                      Ready                         Resource is always ready\n"
            "├┄╴Kustomization/flux-system/child Ready                         Resource is Ready\n"
            "┆  ╰┄╴ConfigMap/demo/child-cm      Ready                         Resource is always ready\n"
            "╰┄╴HelmRelease/demo/podinfo        Ready                         Resource is Ready\n"
            "   ├┄╴Service/demo/podinfo         Ready                         Service is ready\n"
            "   ╰┄╴ConfigMap/demo/podinfo-extra Ready                         Resource is always ready\n");
  std::string logs = logText();
  EXPECT_NE(logs.find("Failed to parse object metadata not-an-identifier: unable to parse stored object "
                      "metadata: not-an-identifier"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Failed to get object ConfigMap demo/ghost from api: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Failed to get object ConfigMap demo/podinfo-extra from api: "), std::string::npos) << logs;
}

TEST_F(InventoryTable, NotReadyOnlyKeepsThePathsToWhatIsNotReady) {
  load(kApps);
  create(helmStorageSecret("demo", "podinfo", 2, kPodinfoManifest, false));
  std::string out =
      render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps")}, true);
  EXPECT_EQ(out,
            "IDENTIFIER                     STATUS     REASON             MESSAGE\n"
            "Kustomization/flux-system/apps Ready                         Resource is Ready\n"
            "╰┄╴Deployment/demo/web         InProgress                    Ready: 0/1\n"
            "   ╰┄╴ReplicaSet/demo/web-1    InProgress                    Available: 0/1\n"
            "      ╰┄╴Pod/demo/web-1-a      InProgress                    Pod is running but is not Ready\n"
            "         ├┄╴┬┄┄[Conditions]\n"
            "         ┆  ╰┄╴Ready           False      ContainersNotReady containers with unready status: [app]\n"
            "         ╰┄╴┬┄┄[Events]\n"
            "            ╰┄╴web-1-a.1                  BackOff            Back-off restarting failed container\n");
}
