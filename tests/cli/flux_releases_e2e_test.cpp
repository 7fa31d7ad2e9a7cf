// The commands against clusters that serve what real Flux releases serve:
// current Flux (GA versions only, with Bucket and ExternalArtifact), 2.5
// (OCIRepository and Bucket still beta) and 2.2 (HelmRelease v2beta2, the
// Helm and OCI sources v1beta2). Whatever the release, no request may go to a
// version the cluster does not serve.
#include <gtest/gtest.h>

#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

const std::string kDigest = "sha256:2f1bd7c1a1e5b4a1e8f9bdf0d3c6a0e1b2c3d4e5f60718293a4b5c6d7e8f9a0b";

json meta(const std::string& ns, const std::string& name) { return {{"name", name}, {"namespace", ns}}; }

json readyStatus(const std::string& reason) {
  return {{"observedGeneration", 1}, {"conditions", json::array({readyCondition({"True", reason, "ok"})})}};
}

// A ready source of `kind` (OCIRepository, Bucket, ExternalArtifact) holding
// an artifact.
json source(const std::string& kind, const std::string& ns, const std::string& name) {
  json status = readyStatus("Succeeded");
  status["artifact"] = {{"revision", (kind == "OCIRepository" ? "6.0.3@" : "") + kDigest}};
  return {{"apiVersion", "source.toolkit.fluxcd.io/v1"},
          {"kind", kind},
          {"metadata", meta(ns, name)},
          {"spec", kind == "OCIRepository" ? json{{"url", "oci://ghcr.io/example/" + name}, {"ref", {{"tag", "6.0.3"}}}}
                                           : json::object()},
          {"status", status}};
}

json kustomizationFrom(const std::string& ns, const std::string& name, const std::string& sourceKind,
                       const std::string& sourceName) {
  json k = kustomization(ns, name, {}, {"True", "ReconciliationSucceeded", "Applied revision: " + kDigest});
  k["spec"]["sourceRef"] = {{"kind", sourceKind}, {"name", sourceName}};
  return k;
}

// A ready HelmRelease taking its chart from `chartRef` (kind, name), or from
// a chart template when the kind is empty.
json releaseFrom(const std::string& ns, const std::string& name, const std::string& refKind,
                 const std::string& refName) {
  json hr = helmRelease(ns, name, {"True", "UpgradeSucceeded", "Helm upgrade succeeded"});
  if (!refKind.empty()) {
    hr["spec"].erase("chart");
    hr["spec"]["chartRef"] = {{"kind", refKind}, {"name", refName}};
  }
  return hr;
}

json ns(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// A fleet every release can hold: Git → Kustomization apps, which applied a
// ConfigMap and a HelmRelease (its inventory names the release at v2beta2, as
// one applied under Flux 2.2 does) from a HelmRepository's chart, and a
// HelmRelease whose chart comes from an OCIRepository.
void addFleet(ClusterFixture& f) {
  f.add(ns("flux-system"));
  f.add(ns("apps"));
  f.add(gitRepository("flux-system", "repo"));
  json apps = kustomization("flux-system", "apps", {});
  apps["status"]["inventory"] = {
      {"entries", json::array({{{"id", "apps_settings__ConfigMap"}, {"v", "v1"}},
                               {{"id", "apps_podinfo_helm.toolkit.fluxcd.io_HelmRelease"}, {"v", "v2beta2"}}})}};
  f.add(apps);
  f.add({{"apiVersion", "v1"},
         {"kind", "ConfigMap"},
         {"metadata",
          {{"name", "settings"},
           {"namespace", "apps"},
           {"labels",
            {{"kustomize.toolkit.fluxcd.io/name", "apps"}, {"kustomize.toolkit.fluxcd.io/namespace", "flux-system"}}}}},
         {"data", {{"a", "b"}}}});
  f.add(helmRepository("flux-system", "charts"));
  json chart = helmChart("flux-system", "apps-podinfo");
  f.add(chart);
  json podinfo = releaseFrom("apps", "podinfo", "", "");
  podinfo["spec"]["chart"]["spec"]["sourceRef"]["namespace"] = "flux-system";
  f.add(podinfo);
  f.add(source("OCIRepository", "apps", "web"));
  f.add(releaseFrom("apps", "web", "OCIRepository", "web"));
  // Still at work: a run marks it, and --reconcile asks Flux to reconcile it.
  json pending = releaseFrom("apps", "pending", "OCIRepository", "web");
  pending["status"]["conditions"] =
      json::array({readyCondition({"Unknown", "Progressing", "Reconciliation in progress"})});
  f.add(pending);
}

class FluxReleases : public ::testing::TestWithParam<std::string> {};

TEST_P(FluxReleases, MainPathsSendNothingToUnservedVersions) {
  quarnctl::testcluster::Options options;
  options.fluxProfile = GetParam();
  ClusterFixture f(options);
  addFleet(f);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
  };
  const std::vector<Case> cases = {
      {{"watch", "--timeout", "20s", "Kustomization/flux-system/apps"}, 0, ""},
      {{"watch", "--timeout", "20s", "HelmRelease/apps/web"}, 0, ""},
      {{"watch", "--once"}, 0, ""},
      {{"watch", "--timeout", "2s", "--reconcile", "HelmRelease/apps/pending"}, 2, ""},
      {{"inventory", "Kustomization/flux-system/apps"}, 0, "HelmRelease/apps/podinfo"},
      {{"why", "HelmRelease/apps/web"}, 0, "HelmRelease/apps/web is ready"},
      {{"trace", "ConfigMap/apps/settings"}, 0, "applied by Kustomization/flux-system/apps"},
      {{"graph", "HelmRelease/apps/web"}, 0, "OCIRepository"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(f.quarnctl(c.args), {}, 60s);
    std::string what = GetParam() + ": " + c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("Missing dependencies"), std::string::npos) << what << "\n" << r.err;
  }
  EXPECT_EQ(f.cluster->unservedVersionRequests(), 0u) << GetParam();
  // The marks and the request reached the object, at a served version.
  auto annotations = f.cluster->requests();
  bool patched = false;
  for (const auto& r : annotations) {
    if (r.method == "PATCH" && r.path.find("/helmreleases/pending") != std::string::npos && r.status == 200) {
      patched = true;
    }
  }
  EXPECT_TRUE(patched) << GetParam();
}

// "current", "flux25", "flux22": test names take no dots.
std::string profileName(const ::testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  std::erase(name, '.');
  return name == "current" ? name : "flux" + name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, FluxReleases, ::testing::Values("current", "2.5", "2.2"), profileName);

// Each way a Kustomization or HelmRelease of current Flux names what it is
// built from: once that is ready, so is the object, and no existing source is
// ever named missing.
TEST(FluxSources, EveryShapeOfCurrentFluxBecomesReady) {
  ClusterFixture f;
  f.add(ns("apps"));
  f.add(gitRepository("apps", "repo"));
  f.add(helmRepository("apps", "charts"));
  for (const auto& kind : {"OCIRepository", "Bucket", "ExternalArtifact"}) {
    f.add(source(kind, "apps", std::string("src-") + kind));
  }
  f.add(helmChart("apps", "shared"));
  json template_ = releaseFrom("apps", "templated", "", "");
  f.add(helmChart("apps", "apps-templated"));
  struct Case {
    std::string target;
    json object;
  };
  const std::vector<Case> cases = {
      {"Kustomization/apps/from-git", kustomizationFrom("apps", "from-git", "GitRepository", "repo")},
      {"Kustomization/apps/from-oci", kustomizationFrom("apps", "from-oci", "OCIRepository", "src-OCIRepository")},
      {"Kustomization/apps/from-bucket", kustomizationFrom("apps", "from-bucket", "Bucket", "src-Bucket")},
      {"Kustomization/apps/from-artifact",
       kustomizationFrom("apps", "from-artifact", "ExternalArtifact", "src-ExternalArtifact")},
      {"HelmRelease/apps/templated", template_},
      {"HelmRelease/apps/oci", releaseFrom("apps", "oci", "OCIRepository", "src-OCIRepository")},
      {"HelmRelease/apps/chart", releaseFrom("apps", "chart", "HelmChart", "shared")},
      {"HelmRelease/apps/artifact", releaseFrom("apps", "artifact", "ExternalArtifact", "src-ExternalArtifact")},
  };
  for (const auto& c : cases) f.add(c.object);
  for (const auto& c : cases) {
    auto r = runProcess(f.quarnctl({"watch", "--timeout", "15s", c.target}), {}, 60s);
    EXPECT_EQ(r.status, 0) << c.target << "\n" << r.err;
    EXPECT_EQ(r.err.find("Missing dependencies"), std::string::npos) << c.target << "\n" << r.err;
  }
  EXPECT_EQ(f.cluster->unservedVersionRequests(), 0u);
}

// A dependsOn entry naming a kind the program does not follow is shown by
// why and never waited for.
TEST(FluxSources, DependencyOnAnUnfollowedKindIsNotWaitedFor) {
  ClusterFixture f;
  f.add(ns("apps"));
  f.add(gitRepository("apps", "repo"));
  json k = kustomization("apps", "app", {});
  k["spec"]["dependsOn"] = json::array({{{"kind", "Deployment"}, {"name", "db"}}});
  f.add(k);
  auto watch = runProcess(f.quarnctl({"watch", "--timeout", "15s", "Kustomization/apps/app"}), {}, 60s);
  EXPECT_EQ(watch.status, 0) << watch.err;
  f.setReady("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "apps", "app",
             {"False", "DependencyNotReady", "dependency 'apps/db' is not ready"});
  auto why = runProcess(f.quarnctl({"why", "Kustomization/apps/app"}), {}, 60s);
  EXPECT_NE(why.out.find("Deployment/apps/db"), std::string::npos) << why.out << why.err;
}

}  // namespace
