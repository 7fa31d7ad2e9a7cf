/*
 * The tests render the status table for objects held in a test cluster and compare the text with
 * the expected rows. Each test first puts its objects there with load or create, then fetches the
 * root objects with object() and passes them to render, so whatever a row depends on must be
 * stored before that call. From the roots the renderer follows Kustomization inventories, Helm
 * storage Secrets and owner references back into the cluster. Problems met on the way are looked
 * up in the text from logText(), which the fixture shares with the cluster across a whole test.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "inventory/inventory.h"
#include "inventory/printer.h"
#include "util/context.h"

using namespace quarnctl;
using namespace quarnctl::inventory::testing;
using nlohmann::json;

namespace {

// The apps inventory ids read as namespace, name, group and kind joined by underscores:
// demo_web_apps_Deployment is in group apps, and demo_settings__ConfigMap leaves the core group
// blank. Besides ordinary objects the list names the Kustomization itself, a ConfigMap that is not
// defined here (ghost) and an id that cannot be split. The ReplicaSet and the Pod are in no
// inventory; they are linked to web by ownerReferences alone.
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
apiVersion: helm.toolkit.fluxcd.io/v2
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
    - {id: demo_podinfo_helm.toolkit.fluxcd.io_HelmRelease, v: v2}
)";

// Neither object names a namespace, so both rows depend on the release supplying demo. The
// ConfigMap is wrapped in a List, which has to be unpacked to give it a row of its own, and
// podinfo-extra is deliberately absent from kApps to exercise an object that the manifest names
// but the cluster lacks.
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

// Keeps the context and settings that every render needs in one place, so that a test states just
// its root objects and whether ready ones are hidden.
class InventoryTable : public ClusterTest {
 protected:
  // The objects become the top-level rows in the order given. An empty list is allowed and yields
  // the header row.
  std::string render(const std::vector<json>& objects, bool notReadyOnly = false) {
    return inventory::renderResourcesStatus(util::Context::background(), notReadyOnly, settings(), objects);
  }
};

}  // namespace

// Covers all ways a child gets into the tree: inventory entries, owner references, a nested
// Kustomization and a Helm release. Rows follow the order of the inventory entries, and the
// Kustomization's entry for itself gets no row.
TEST_F(InventoryTable, KustomizationWithWorkloadsNestedFluxObjectsAndEvents) {
  load(kApps);
  // Revision 1 holds a ConfigMap named old that must not show up. The release history lists
  // version 1 before version 2, so the table is right only if the highest version is picked rather
  // than the first entry.
  create(helmStorageSecret("demo", "podinfo", 1, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: old}\n", true));
  create(helmStorageSecret("demo", "podinfo", 2, kPodinfoManifest, true));

  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps")});
  // The Deployment wants 1 replica and has 0 ready, hence Ready: 0/1. Conditions and events appear
  // under the Pod because it is the not-ready leaf; the Deployment and ReplicaSet above it have
  // child rows instead. The identifier column is as wide as its longest cell, the 34 characters of
  // the nested child Kustomization with its branch prefix.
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
  // An id that cannot be parsed gives no kind to print, so it leaves a log message and no row.
  std::string logged = logText();
  EXPECT_NE(logged.find("Failed to parse object metadata not-an-identifier: unable to parse stored object "
                        "metadata: not-an-identifier"),
            std::string::npos)
      << logged;
  // The ghost entry still has its row, ConfigMap/ without namespace or name, since the object
  // could not be read.
  EXPECT_NE(logged.find("Failed to get object ConfigMap demo/ghost from api: "), std::string::npos) << logged;
  // A missing object from a Helm manifest keeps its full name in the table, unlike a missing
  // inventory entry, because the manifest itself supplies the name.
  EXPECT_NE(logged.find("Failed to get object ConfigMap demo/podinfo-extra from api: "), std::string::npos) << logged;
}

// The root stays although it is Ready, and its ready children disappear. With its siblings gone
// the Deployment becomes the last child, so its connector changes to the closing one and the lines
// below it lose their vertical bar. The identifier column also shrinks, to the 30 characters of
// the root row.
TEST_F(InventoryTable, NotReadyOnlyKeepsThePathsToWhatIsNotReady) {
  load(kApps);
  // Revision 2 is the one the history resolves to, so revision 1 is not stored here. All rows of
  // the release are Ready and are filtered out together with it.
  create(helmStorageSecret("demo", "podinfo", 2, kPodinfoManifest, false));
  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "apps")}, true);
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

namespace {

// The release object lives in flux-system but both its storage and its target namespace are apps,
// so a lookup in the wrong namespace finds nothing. The history entry apps-widgets, version 4,
// leads to the Secret sh.helm.release.v1.apps-widgets.v4. Of the three definitions, widgets and
// gadgets carry this release's labels and others carries those of another release.
constexpr const char* kRelease = R"(
apiVersion: v1
kind: Namespace
metadata: {name: apps}
---
apiVersion: helm.toolkit.fluxcd.io/v2
kind: HelmRelease
metadata: {name: widgets, namespace: flux-system}
spec:
  interval: 1m
  chart: {spec: {chart: widgets}}
  targetNamespace: apps
  storageNamespace: apps
  install: {crds: Skip}
  upgrade: {crds: CreateReplace}
status:
  history: [{name: apps-widgets, version: 4}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: widgets-config, namespace: apps}
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
  labels: {helm.toolkit.fluxcd.io/name: widgets, helm.toolkit.fluxcd.io/namespace: flux-system}
status:
  conditions: [{type: Established, status: "True"}]
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gadgets.example.com
  labels: {helm.toolkit.fluxcd.io/name: widgets, helm.toolkit.fluxcd.io/namespace: flux-system}
status:
  conditions: [{type: Established, status: "False", reason: Installing}]
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: others.example.com
  labels: {helm.toolkit.fluxcd.io/name: other, helm.toolkit.fluxcd.io/namespace: flux-system}
)";

// The definition of widgets is here and also carries the release's labels in the cluster, which
// makes it a candidate for a duplicate row. The last document is a kustomize configuration file,
// not a cluster object, and must produce no row.
constexpr const char* kWidgetsManifest = R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: widgets-config}
---
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
metadata: {name: ignored}
)";

}  // namespace

// Custom resource definitions reach the table by two routes, the stored manifest and the labels on
// the cluster's definitions. The gadgets definition has Established set to False with reason
// Installing, which makes it InProgress, and as a not-ready leaf it prints its conditions.
TEST_F(InventoryTable, HelmReleaseFromPlainStorageWithLabelledDefinitions) {
  load(kRelease);
  // Namespace, name and version have to match storageNamespace and the history entry in kRelease.
  // With any of them different the release would print without children, as in the next test.
  create(helmStorageSecret("apps", "apps-widgets", 4, kWidgetsManifest, false));
  std::string out = render({object("helm.toolkit.fluxcd.io/v2", "HelmRelease", "flux-system", "widgets")});
  // The manifest's definition comes first and once; the labelled one that is
  // not in the manifest is appended; the namespaced ConfigMap is read from the
  // target namespace; the definition of another release is left out.
  EXPECT_EQ(out,
            "IDENTIFIER                                      STATUS     REASON     MESSAGE\n"
            "HelmRelease/flux-system/widgets                 Ready                 Resource is current\n"
            "├┄╴CustomResourceDefinition/widgets.example.com Ready                 CRD is established\n"
            "├┄╴ConfigMap/apps/widgets-config                Ready                 Resource is always ready\n"
            "╰┄╴CustomResourceDefinition/gadgets.example.com InProgress            Install in progress\n"
            "   ╰┄╴┬┄┄[Conditions]\n"
            "      ╰┄╴Established                            False      Installing\n")
      << logText();
}

// A release that has no storage Secret counts as having nothing to list, not as a failure, in
// contrast to a Secret that exists but cannot be decoded.
TEST_F(InventoryTable, HelmReleasesWithoutStoredRelease) {
  load(kRelease);
  // Server warnings are dropped, not logged.
  cluster->setWarnings({"helm.toolkit.fluxcd.io/v2 HelmRelease is deprecated"});
  // No storage Secret: no children and no message.
  std::string out = render({object("helm.toolkit.fluxcd.io/v2", "HelmRelease", "flux-system", "widgets")});
  // The labelled definitions from kRelease are missing too: without a stored release the label
  // lookup adds no rows.
  EXPECT_EQ(out,
            "IDENTIFIER                      STATUS REASON MESSAGE\n"
            "HelmRelease/flux-system/widgets Ready         Resource is current\n");
  EXPECT_EQ(logText(), "");
}

// Each case breaks a different step of reading a release: the base64 text, the gzip data, the JSON
// record, the manifest inside it, and the Secret key that holds it all.
TEST_F(InventoryTable, BadReleaseStorageIsReportedAndTheRestIsPrinted) {
  load(kRelease);
  // The error is the part of the log message that follows the common prefix naming the release.
  // Where the wording comes from a parser, the expected text stops before it.
  struct Case {
    const char* name;
    json secret;
    std::string error;
  };
  // Starts from a well-formed storage Secret so that its name and metadata still match, then
  // replaces the payload. Secret data is base64 in JSON and Helm encodes the record once more
  // inside it, so the encoding here is just the outer layer. A case that should get past the inner
  // layer encodes its text itself, which is why the JSON array is encoded twice in total and the
  // text that is not base64 once.
  auto broken = [](const std::string& helmText) {
    auto s = helmStorageSecret("apps", "apps-widgets", 4, "", false);
    s["data"]["release"] = util::base64Encode(helmText);
    return s;
  };
  // Half of the compressed bytes still begin with the gzip header, so the record is taken for gzip
  // and fails when the data runs out, not on its format.
  std::string truncated = util::gzipCompress(json{{"manifest", std::string(5000, 'x')}}.dump()).value();
  truncated.resize(truncated.size() / 2);
  // All five Secrets stand for the same release version, so the HelmRelease in kRelease resolves
  // to whichever one is stored at the time.
  std::vector<Case> cases = {
      {"not base64", broken("*** not base64 ***"), "illegal base64 data in the release record"},
      {"truncated gzip", broken(util::base64Encode(truncated)), "gzip: unexpected EOF"},
      {"not a release", broken(util::base64Encode("[\"a\"]")),
       "failed to decode the Helm storage object for HelmRelease 'flux-system/widgets': the release record is a "
       "JSON array, not an object"},
      {"invalid manifest", helmStorageSecret("apps", "apps-widgets", 4, "kind: [unclosed\n", true),
       "failed to read the Helm storage object for HelmRelease 'flux-system/widgets': "},
      {"no release key", secretWithData("apps", "sh.helm.release.v1.apps-widgets.v4", {{"other", "x"}}),
       "failed to decode the Helm storage object for HelmRelease 'flux-system/widgets'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Messages of an earlier case must not satisfy a later one: the text expected for "no
      // release key" is also the beginning of the message that "not a release" logs. The inner
      // scope gives the mutex back before rendering, so nothing that logs or reads the log waits
      // on it.
      std::lock_guard lock(logMutex);
      logs.clear();
    }
    // The cases share one Secret name, so the Secret of the previous case has to go before the
    // next is created. On the first pass there is none yet.
    cluster->remove("v1", "Secret", "apps", "sh.helm.release.v1.apps-widgets.v4");
    create(c.secret);
    auto hr = object("helm.toolkit.fluxcd.io/v2", "HelmRelease", "flux-system", "widgets");
    auto cm = object("v1", "ConfigMap", "apps", "widgets-config");
    // The broken release prints nothing; the next object still does.
    std::string out = render({hr, cm});
    // The release loses its own row as well as its children, because it is a root object whose
    // status could not be generated. Placing the ConfigMap after it shows that rendering went on.
    EXPECT_EQ(out,
              "IDENTIFIER                    STATUS REASON MESSAGE\n"
              "ConfigMap/apps/widgets-config Ready         Resource is always ready\n");
    std::string logsText = logText();
    // The reason for the missing row is found in the log alone, so the message has to name the
    // object as well as the cause.
    EXPECT_NE(logsText.find("Failed to generate status for HelmRelease flux-system/widgets: " + c.error),
              std::string::npos)
        << logsText;
  }
}

namespace {

// Builds a Kustomization that reports Ready, with one inventory entry for each id in the given
// order, which is also the order of the rows. The spec is taken by value because the interval is
// added to it; callers pass remoteRef here to point at another cluster.
json kustomization(const std::string& ns, const std::string& name, const std::vector<std::string>& ids,
                   json spec = json::object()) {
  // Starting from an array makes push_back store each pair list as an object, and gives a
  // Kustomization without ids an empty list rather than null.
  json entries = json::array();
  for (const auto& id : ids) entries.push_back({{"id", id}, {"v", "v1"}});
  spec["interval"] = "1m";
  // The outermost braces around the condition make a list with one object in it. With one pair
  // fewer, conditions would be a single object.
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", spec},
          {"status",
           {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"message", "Applied"}}}},
            {"inventory", {{"entries", entries}}}}}};
}

// Returns a spec fragment for kustomization(). An empty key is left out of the reference, and the
// reader then tries value and after it value.yaml. A named key is the sole one accepted: the test
// of unusable Secrets asks for kc where just value exists and expects an error.
json remoteRef(const std::string& secret, const std::string& key = "") {
  json ref = {{"secretRef", {{"name", secret}}}};
  if (!key.empty()) ref["secretRef"]["key"] = key;
  return {{"kubeConfig", ref}};
}

}  // namespace

// A Kustomization with a kubeConfig reference has its inventory read from the cluster that the
// reference names, while the Secret holding the kubeconfig and the sibling entries still come from
// the first cluster.
TEST_F(InventoryTable, RemoteKustomizationReadsTheOtherClusterForItsOwnSubtreeOnly) {
  // remote owns the second cluster and has to live until the rendering is done; other merely
  // points into it.
  auto remote = testcluster::Cluster::start({});
  ASSERT_TRUE(remote) << remote.error().message();
  testcluster::Cluster* other = remote->get();
  // Same names in both clusters: the rows tell which cluster was read.
  load(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: shared, namespace: apps}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: shared, namespace: apps}
spec: {replicas: 1}
status: {replicas: 1, updatedReplicas: 1, readyReplicas: 1, availableReplicas: 1, conditions: [{type: Available, status: "True"}]}
)");
  // Wanting 3 replicas with 1 present gives Replicas: 1/3 here, while the first cluster's
  // Deployment is complete and Ready. The ConfigMap looks the same in both clusters, so it is the
  // Deployment row that shows where the data came from.
  load(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: shared, namespace: apps}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: shared, namespace: apps}
spec: {replicas: 3}
status: {replicas: 1, updatedReplicas: 1}
)",
       other);
  std::string kubeconfig = other->kubeconfig({});
  // "value" wins over "value.yaml".
  create(secretWithData("flux-system", "remote-kubeconfig", {{"value", kubeconfig}, {"value.yaml", "garbage"}}));
  // With no value key in the Secret, the kubeconfig has to be found under value.yaml.
  create(secretWithData("flux-system", "yaml-only", {{"value.yaml", kubeconfig}}));
  create(kustomization("flux-system", "remote", {"apps_shared_apps_Deployment", "apps_shared__ConfigMap"},
                       remoteRef("remote-kubeconfig")));
  create(kustomization("flux-system", "remote-yaml", {"apps_shared_apps_Deployment"}, remoteRef("yaml-only")));
  // The directly listed Deployment stands between the two remote Kustomizations. If the switch to
  // the other cluster outlasted the first subtree, its row would read 1/3 instead of Ready.
  create(kustomization("flux-system", "top",
                       {"flux-system_remote_kustomize.toolkit.fluxcd.io_Kustomization", "apps_shared_apps_Deployment",
                        "flux-system_remote-yaml_kustomize.toolkit.fluxcd.io_Kustomization"}));

  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "top")});
  // The same Deployment name occurs three times: twice below a remote Kustomization as 1/3 and
  // once below top as available.
  EXPECT_EQ(out,
            "IDENTIFIER                               STATUS     REASON MESSAGE\n"
            "Kustomization/flux-system/top            Ready             Resource is Ready\n"
            "├┄╴Kustomization/flux-system/remote      Ready             Resource is Ready\n"
            "┆  ├┄╴Deployment/apps/shared             InProgress        Replicas: 1/3\n"
            "┆  ╰┄╴ConfigMap/apps/shared              Ready             Resource is always ready\n"
            "├┄╴Deployment/apps/shared                Ready             Deployment is available. Replicas: 1\n"
            "╰┄╴Kustomization/flux-system/remote-yaml Ready             Resource is Ready\n"
            "   ╰┄╴Deployment/apps/shared             InProgress        Replicas: 1/3\n")
      << logText();
}

// Covers a missing Secret, a missing key, unreadable content, two kubeconfig features that are
// refused, and a malformed reference. None of them may cost a row or stop the siblings from being
// rendered.
TEST_F(InventoryTable, UnusableKubeconfigSecrets) {
  // This kubeconfig is valid, so the cases that store it under the wrong key can fail on the key
  // alone.
  std::string good = cluster->kubeconfig({});
  // The user entry asks for a command to be run to obtain credentials. The command would leave a
  // file behind, which lets the test see whether it ran.
  std::string withExec = R"(apiVersion: v1
kind: Config
clusters: [{name: c, cluster: {server: "https://127.0.0.1:1", insecure-skip-tls-verify: true}}]
users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: /bin/sh, args: ["-c", "touch /tmp/pwned"]}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)";
  // The certificate authority is given as a path on the local disk instead of as embedded data,
  // and a kubeconfig from a Secret is expected to be rejected for that.
  std::string withFile = R"(apiVersion: v1
kind: Config
clusters: [{name: c, cluster: {server: "https://127.0.0.1:1", certificate-authority: /etc/ssl/certs/ca-certificates.crt}}]
users: [{name: u, user: {token: abc}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)";
  create(secretWithData("flux-system", "only-value", {{"value", good}}));
  create(secretWithData("flux-system", "empty", {{"other", good}}));
  create(secretWithData("flux-system", "garbage", {{"value", "\x01\x02 this: [is not"}}));
  create(secretWithData("flux-system", "exec", {{"value", withExec}}));
  create(secretWithData("flux-system", "file", {{"value", withFile}}));
  // The name serves both as the name of the nested Kustomization and as the way to find its row
  // and its log message, so names must differ between cases.
  struct Case {
    std::string name;
    json spec;
    std::string error;
  };
  // Expected texts that end in a colon and a space leave the underlying cause open, as it comes
  // from the API or from the parser.
  std::vector<Case> cases = {
      {"missing", remoteRef("nope"), "unable to read KubeConfig secret 'flux-system/nope' error: "},
      {"wrong-key", remoteRef("only-value", "kc"),
       "KubeConfig secret 'flux-system/only-value' does not contain a 'kc' key with a kubeconfig"},
      {"no-value", remoteRef("empty"),
       "KubeConfig secret 'flux-system/empty' does not contain a 'value' key with a kubeconfig"},
      {"garbage", remoteRef("garbage"), "invalid kubeconfig in secret 'flux-system/garbage': "},
      {"exec", remoteRef("exec"), "invalid kubeconfig in secret 'flux-system/exec': "},
      {"file", remoteRef("file"), "invalid kubeconfig in secret 'flux-system/file': "},
      // A reference of the wrong shape is read leniently and fails cleanly.
      {"wrong-types", json{{"kubeConfig", {{"secretRef", {{"name", 5}}}}}}, ""},
  };
  // Collects one inventory id per case, for example
  // flux-system_exec_kustomize.toolkit.fluxcd.io_Kustomization, so that a single render of top
  // visits them all.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    create(kustomization("flux-system", c.name, {"flux-system_x__ConfigMap"}, c.spec));
    ids.push_back("flux-system_" + c.name + "_kustomize.toolkit.fluxcd.io_Kustomization");
  }
  create(kustomization("flux-system", "top", ids));
  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "top")});
  // Every nested Kustomization keeps its row.
  for (const auto& c : cases)
    EXPECT_NE(out.find("Kustomization/flux-system/" + c.name + " "), std::string::npos) << out;
  std::string logged = logText();
  for (const auto& c : cases) {
    // Each failure is reported against the nested Kustomization it belongs to, not against top.
    EXPECT_NE(logged.find("Failed to get flux inventory for Kustomization flux-system/" + c.name + ": " + c.error),
              std::string::npos)
        << c.name << "\n"
        << logged;
  }
  EXPECT_NE(logged.find("exec"), std::string::npos);
  // This is the file the command in withExec would create. It must not exist before the test runs,
  // or the check fails for that reason alone.
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
}

// Walking a leads to b and from there back to a. The second a is printed as a row but not expanded
// again, which ends the walk.
TEST_F(InventoryTable, InventoriesNamingEachOtherAndMalformedOnes) {
  create(kustomization("flux-system", "a", {"flux-system_b_kustomize.toolkit.fluxcd.io_Kustomization"}));
  create(kustomization("flux-system", "b",
                       {"flux-system_a_kustomize.toolkit.fluxcd.io_Kustomization",
                        "flux-system_bad_kustomize.toolkit.fluxcd.io_Kustomization"}));
  auto bad = kustomization("flux-system", "bad", {});
  // Replaces the list of entries with a string, so the object is stored normally and fails when
  // its inventory is converted.
  bad["status"]["inventory"]["entries"] = "not a list";
  create(bad);
  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "a")});
  // The row of bad remains, and it is Ready because its condition says so; the unreadable
  // inventory costs it its children and nothing else.
  EXPECT_EQ(out,
            "IDENTIFIER                          STATUS REASON MESSAGE\n"
            "Kustomization/flux-system/a         Ready         Resource is Ready\n"
            "╰┄╴Kustomization/flux-system/b      Ready         Resource is Ready\n"
            "   ├┄╴Kustomization/flux-system/a   Ready         Resource is Ready\n"
            "   ╰┄╴Kustomization/flux-system/bad Ready         Resource is Ready\n");
  // The message gives the path of the offending field and both the expected and the actual type.
  EXPECT_NE(logText().find("Failed to get flux inventory for Kustomization flux-system/bad: failed to convert "
                           "unstructured flux-system/bad to Kustomization: status.inventory.entries: expected a "
                           "list, got string"),
            std::string::npos)
      << logText();
}

// Without apiVersion and kind no status can be worked out, yet the caller still gets a table.
TEST_F(InventoryTable, ObjectsThatCannotBeFormatted) {
  // Every object fails: the header row alone.
  std::string out = render({json{{"metadata", {{"name", "x"}, {"namespace", "y"}}}}});
  EXPECT_EQ(out, "IDENTIFIER STATUS REASON MESSAGE\n");
  // The two spaces before y/x are intended: the kind would stand between them and is blank here.
  EXPECT_NE(logText().find("Failed to generate status for  y/x: failed to retrieve object kind for y/x: "),
            std::string::npos)
      << logText();
  // No objects at all gives the same header as objects that all failed.
  EXPECT_EQ(render({}), "IDENTIFIER STATUS REASON MESSAGE\n");
}

// Kustomizations nested in each other's inventories, in one namespace, deeper
// than the tree may grow: the namespace's objects are listed once per type
// for the whole chain, and the level past the limit says it is not resolved.
TEST_F(InventoryTable, DeeplyNestedKustomizationsListEachNamespaceOnceAndStopAtTheLimit) {
  // The chain continues 20 levels past the limit, so it is the limit that ends the tree and not
  // the last Kustomization.
  const size_t levels = inventory::kMaxInventoryDepth + 20;
  // Gives the id under which level k(n) is listed by the level above it. The last level names one
  // that does not exist, but the walk stops long before it.
  auto nestedId = [](size_t level) {
    return "nest_k" + std::to_string(level) + "_kustomize.toolkit.fluxcd.io_Kustomization";
  };
  for (size_t level = 0; level < levels; ++level) {
    create(kustomization("nest", "k" + std::to_string(level), {nestedId(level + 1)}));
  }
  // Drops the requests made while creating the chain, so that the counts below belong to the
  // rendering.
  cluster->clearRequests();
  std::string out = render({object("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "nest", "k0")});

  std::map<std::string, size_t> lists;  // by path
  for (const auto& r : cluster->requests()) {
    // Tells a list from the read of a single object by the number of slashes.
    // /api/v1/namespaces/nest/pods has 5 and /apis/apps/v1/namespaces/nest/deployments has 6, for
    // the additional group segment; a request for a named object has one more and is not counted.
    if (r.method == "GET" && r.path.find("/namespaces/nest/") != std::string::npos &&
        std::count(r.path.begin(), r.path.end(), '/') == 5 + (r.path.starts_with("/apis/") ? 1 : 0)) {
      ++lists[r.path];
    }
  }
  // Without this check the loop below would pass on an empty map, for instance if the path filter
  // matched nothing.
  EXPECT_FALSE(lists.empty());
  for (const auto& [listPath, count] : lists) EXPECT_EQ(count, 1u) << listPath;

  // The trailing space in the searches ends the name, since k10 alone would also match k100. The
  // level at the limit still has a row and the one after it has none.
  std::string deepest = "Kustomization/nest/k" + std::to_string(inventory::kMaxInventoryDepth);
  EXPECT_NE(out.find(deepest + " "), std::string::npos);
  EXPECT_EQ(out.find("Kustomization/nest/k" + std::to_string(inventory::kMaxInventoryDepth + 1) + " "),
            std::string::npos);
  // Reaching the limit is shown in the table as well as in the log, so a cut-off tree cannot be
  // mistaken for a complete one.
  std::string notResolved = "not resolved: nested deeper than " + std::to_string(inventory::kMaxInventoryDepth);
  EXPECT_NE(out.find(notResolved), std::string::npos);
  EXPECT_NE(logText().find("Failed to get flux inventory for Kustomization nest/k" +
                           std::to_string(inventory::kMaxInventoryDepth) + ": " + notResolved),
            std::string::npos)
      << logText();
}
