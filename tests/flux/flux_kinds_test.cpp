/*
 * Fixes three things the Flux code relies on: the table of kinds and its lookups, the order in
 * which API versions are preferred, and the version chosen for each kind from what a cluster's
 * discovery reports. They build on each other: the choice is made per row of the table, and the
 * version order decides when no preferred version is named. The discovery cases imitate several
 * Flux releases with small hand-written group lists.
 */
#include "flux/flux_kinds.h"

#include <gtest/gtest.h>

#include "flux/served_types.h"

namespace quarnctl::flux {
namespace {

// Matching is by exact, case-sensitive name. A lowercase spelling, a kind outside Flux and an
// empty string give no kind.
TEST(FluxKinds, ExactNamesOnly) {
  EXPECT_EQ(parseFluxKind("HelmRelease"), FluxKind::HelmRelease);
  EXPECT_EQ(parseFluxKind("OCIRepository"), FluxKind::OCIRepository);
  EXPECT_EQ(parseFluxKind("Bucket"), FluxKind::Bucket);
  EXPECT_EQ(parseFluxKind("ExternalArtifact"), FluxKind::ExternalArtifact);
  EXPECT_FALSE(parseFluxKind("helmrelease"));
  EXPECT_FALSE(parseFluxKind("Deployment"));
  EXPECT_FALSE(parseFluxKind(""));
}

// Looks up each row by its kind and by its name, so a row placed under the wrong kind, or two rows
// sharing one, would show up.
TEST(FluxKinds, EveryKindFindsItsOwnRow) {
  // A new kind changes this count, and the expected lists in the discovery cases then need another
  // entry too.
  ASSERT_EQ(fluxResourceTypes().size(), 8u);
  for (const auto& t : fluxResourceTypes()) {
    EXPECT_EQ(fluxResourceType(t.kind).kindName, t.kindName);
    EXPECT_EQ(parseFluxKind(t.kindName), t.kind);
  }
  const FluxResourceType& chart = fluxResourceType(FluxKind::HelmChart);
  // A CRD's name is the plural resource name, a dot and the group.
  EXPECT_EQ(chart.crdName(), "helmcharts.source.toolkit.fluxcd.io");
  EXPECT_EQ(chart.shortName, "hc");
  EXPECT_FALSE(chart.optional);
  EXPECT_TRUE(fluxResourceType(FluxKind::Bucket).optional);
  EXPECT_TRUE(fluxResourceType(FluxKind::ExternalArtifact).optional);
}

TEST(VersionPriority, KubernetesOrder) {
  // Each is preferred to every one after it.
  const std::vector<std::string> ordered = {"v2",      "v1",       "v2beta2", "v2beta1", "v1beta2",
                                            "v1beta1", "v1alpha1", "bar",     "foo"};
  // Tries every pair in both directions, 36 pairs for nine names, so the sign is checked both
  // ways: positive means the first version is preferred. Names like bar and foo that are not
  // versions come last, in alphabetical order.
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(compareVersionPriority(ordered[i], ordered[i]), 0) << ordered[i];
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_GT(compareVersionPriority(ordered[i], ordered[j]), 0) << ordered[i] << " vs " << ordered[j];
      EXPECT_LT(compareVersionPriority(ordered[j], ordered[i]), 0) << ordered[j] << " vs " << ordered[i];
    }
  }
  EXPECT_LT(compareVersionPriority("v0", "v1beta1"), 0);  // not of the form: v0 is no version
  // Without a number after beta the name is not of the version form either, so it falls behind
  // even an alpha version.
  EXPECT_LT(compareVersionPriority("v1beta", "v1alpha1"), 0);
}

// What discovery says of the three Flux groups, per Flux release.
struct DiscoveryCase {
  const char* name;
  // Each group holds its name, its preferred version (empty if none is named) and the versions
  // with the kinds served at each.
  std::vector<ServedGroup> groups;
  // Kustomization, HelmRelease, GitRepository, HelmRepository, HelmChart,
  // OCIRepository, Bucket, ExternalArtifact; "" for not served.
  std::vector<std::string> want;
};

const std::vector<std::string> kSources = {"GitRepository", "HelmRepository", "HelmChart", "OCIRepository", "Bucket"};

TEST(FluxTypes, ChosenFromDiscovery) {
  // The newest case also serves ExternalArtifact; the older ones use kSources as it is and so
  // expect an empty version for that kind.
  std::vector<std::string> allSources = kSources;
  allSources.push_back("ExternalArtifact");
  // The group's preferred version is taken if it serves the kind, otherwise the highest-priority
  // version that does. In the 2.5 case v1 is preferred but lacks Bucket, so Bucket gets v1beta2
  // while GitRepository keeps v1. With no preference, v2 is chosen although v2beta1 is listed
  // first. With v2beta2 preferred, v2 is passed over.
  const std::vector<DiscoveryCase> cases = {
      {"flux 2.8 and later: GA only",
       {{"kustomize.toolkit.fluxcd.io", "v1", {{"v1", {"Kustomization"}}}},
        {"helm.toolkit.fluxcd.io", "v2", {{"v2", {"HelmRelease"}}}},
        {"source.toolkit.fluxcd.io", "v1", {{"v1", allSources}}}},
       {"v1", "v2", "v1", "v1", "v1", "v1", "v1", "v1"}},
      {"flux 2.5: OCIRepository and Bucket only at v1beta2 although v1 is preferred",
       {{"kustomize.toolkit.fluxcd.io", "v1", {{"v1", {"Kustomization"}}, {"v1beta2", {"Kustomization"}}}},
        {"helm.toolkit.fluxcd.io",
         "v2",
         {{"v2", {"HelmRelease"}}, {"v2beta2", {"HelmRelease"}}, {"v2beta1", {"HelmRelease"}}}},
        {"source.toolkit.fluxcd.io",
         "v1",
         {{"v1", {"GitRepository", "HelmRepository", "HelmChart"}}, {"v1beta2", kSources}}}},
       {"v1", "v2", "v1", "v1", "v1", "v1beta2", "v1beta2", ""}},
      {"flux 2.2: HelmRelease v2beta2, Helm and OCI sources v1beta2",
       {{"kustomize.toolkit.fluxcd.io", "v1", {{"v1", {"Kustomization"}}, {"v1beta2", {"Kustomization"}}}},
        {"helm.toolkit.fluxcd.io", "v2beta2", {{"v2beta2", {"HelmRelease"}}, {"v2beta1", {"HelmRelease"}}}},
        {"source.toolkit.fluxcd.io", "v1", {{"v1", {"GitRepository"}}, {"v1beta2", kSources}}}},
       {"v1", "v2beta2", "v1", "v1beta2", "v1beta2", "v1beta2", "v1beta2", ""}},
      {"no preferred version named: the highest priority that serves the kind",
       {{"helm.toolkit.fluxcd.io", "", {{"v2beta1", {"HelmRelease"}}, {"v2", {"HelmRelease"}}, {"v2beta2", {}}}}},
       {"", "v2", "", "", "", "", "", ""}},
      {"the preferred version wins even where a newer one serves the kind",
       {{"helm.toolkit.fluxcd.io", "v2beta2", {{"v2", {"HelmRelease"}}, {"v2beta2", {"HelmRelease"}}}}},
       {"", "v2beta2", "", "", "", "", "", ""}},
      {"no Flux groups", {{"apps", "v1", {{"v1", {"Deployment"}}}}}, {"", "", "", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    FluxTypes types = FluxTypes::choose(c.groups);
    for (const auto& t : fluxResourceTypes()) {
      // The kind's enum value is the index, so the expected versions must follow the enum's order
      // and have one entry per kind.
      const std::string& want = c.want[static_cast<size_t>(t.kind)];
      EXPECT_EQ(types.version(t.kind), want) << c.name << ": " << t.kindName;
      // A kind counts as served exactly when a version was chosen for it.
      EXPECT_EQ(types.served(t.kind), !want.empty()) << c.name << ": " << t.kindName;
    }
  }
  FluxTypes current = FluxTypes::choose(cases[0].groups);
  EXPECT_EQ(current.apiVersion(FluxKind::HelmRelease), "helm.toolkit.fluxcd.io/v2");
  // Uses the plural resource name, buckets, and not the kind's name.
  EXPECT_EQ(current.resource(FluxKind::Bucket).toString(), "source.toolkit.fluxcd.io/v1, Resource=buckets");
  // The 2.2 case serves every kind of the table but ExternalArtifact, so 7 of the 8 remain.
  EXPECT_EQ(FluxTypes::choose(cases[2].groups).servedKinds().size(), 7u);
}

}  // namespace
}  // namespace quarnctl::flux
