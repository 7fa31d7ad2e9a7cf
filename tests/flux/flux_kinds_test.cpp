#include "flux/flux_kinds.h"

#include <gtest/gtest.h>

namespace quarnctl::flux {
namespace {

TEST(FluxKinds, ExactNamesOnly) {
  EXPECT_EQ(parseFluxKind("HelmRelease"), FluxKind::HelmRelease);
  EXPECT_EQ(parseFluxKind("OCIRepository"), FluxKind::OCIRepository);
  EXPECT_FALSE(parseFluxKind("helmrelease"));
  EXPECT_FALSE(parseFluxKind("Bucket"));
  EXPECT_FALSE(parseFluxKind(""));
}

TEST(FluxKinds, EveryKindFindsItsOwnRow) {
  ASSERT_EQ(fluxResourceTypes().size(), 6u);
  for (const auto& t : fluxResourceTypes()) {
    EXPECT_EQ(fluxResourceType(t.kind).kindName, t.kindName);
    EXPECT_EQ(parseFluxKind(t.kindName), t.kind);
  }
  const FluxResourceType& chart = fluxResourceType(FluxKind::HelmChart);
  EXPECT_EQ(chart.apiVersion(), "source.toolkit.fluxcd.io/v1beta2");
  EXPECT_EQ(chart.crdName(), "helmcharts.source.toolkit.fluxcd.io");
  EXPECT_EQ(chart.shortName, "hc");
  EXPECT_EQ(fluxResourceType(FluxKind::HelmRelease).apiVersion(), "helm.toolkit.fluxcd.io/v2beta2");
}

}  // namespace
}  // namespace quarnctl::flux
