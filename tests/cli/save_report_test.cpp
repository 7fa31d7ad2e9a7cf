/*
 * Passes whole Flux objects to reportView and compares the JSON that comes back with exactly what
 * may remain. Parts that must not reach a report carry the text s3cret, so one search finds a leak
 * at any depth, and a full comparison then shows that the useful fields survived.
 */
#include "cli/save_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarnctl::cli {
namespace {

using nlohmann::json;

TEST(ReportView, KeepsWhatThePageReadsAndNoSecret) {
  const json release = {
      {"apiVersion", "helm.toolkit.fluxcd.io/v2"},
      {"kind", "HelmRelease"},
      {"metadata",
       {{"name", "web"},
        {"namespace", "apps"},
        {"generation", 3},
        {"managedFields", json::array({{{"manager", "s3cret-manager"}}})},
        {"annotations",
         {{"quarnctl/reconcileStartedAt.3.aB3xYz", "2026-12-15T10:00:00"},
          {"reconcile.fluxcd.io/requestedAt", "2026-12-15T10:00:00"},
          {"kubectl.kubernetes.io/last-applied-configuration", "{\"password\":\"s3cret-applied\"}"}}}}},
      {"spec",
       {{"interval", "5m"},
        {"values", {{"db", {{"password", "s3cret-values"}}}}},
        {"postBuild", {{"substitute", {{"TOKEN", "s3cret-substitute"}}}}}}},
      {"status",
       {{"observedGeneration", 3},
        {"history", json::array({{{"name", "s3cret-history"}}})},
        {"conditions", json::array({{{"type", "Ready"},
                                     {"status", "True"},
                                     {"observedGeneration", 3},
                                     {"lastTransitionTime", "2026-12-15T09:59:00Z"},
                                     {"reason", "UpgradeSucceeded"},
                                     {"message", "done"}}})}}}};
  const json view = reportView(release);
  // Checked before the comparison, so that a leak is reported as such, whichever part of the
  // object it came from.
  EXPECT_EQ(view.dump().find("s3cret"), std::string::npos) << view.dump(1);
  const json want = {{"apiVersion", "helm.toolkit.fluxcd.io/v2"},
                     {"kind", "HelmRelease"},
                     {"metadata",
                      {{"name", "web"},
                       {"namespace", "apps"},
                       {"generation", 3},
                       {"annotations",
                        {{"quarnctl/reconcileStartedAt.3.aB3xYz", "2026-12-15T10:00:00"},
                         {"reconcile.fluxcd.io/requestedAt", "2026-12-15T10:00:00"},
                         {"kubectl.kubernetes.io/last-applied-configuration", "[redacted]"}}}}},
                     {"spec", {{"interval", "5m"}}},
                     {"status", release["status"]}};
  // The status passes through with its conditions unchanged and loses only its history, so the
  // expected value is derived from the input by erasing that one key. It replaces the full status
  // copied into want.
  json wantStatus = release["status"];
  wantStatus.erase("history");
  json expected = want;
  expected["status"] = wantStatus;
  EXPECT_EQ(view, expected) << view.dump(1);
}

// The type of a HelmRepository is kept while its secretRef is dropped. Metadata comes out as an
// empty object when it is missing or is a string, a status that is a number disappears, and input
// that is not an object gives an empty object.
TEST(ReportView, HelmRepositoryTypeAndMalformedPartsAreSafe) {
  EXPECT_EQ(reportView({{"kind", "HelmRepository"}, {"spec", {{"type", "oci"}, {"secretRef", {{"name", "x"}}}}}}),
            json({{"kind", "HelmRepository"}, {"metadata", json::object()}, {"spec", {{"type", "oci"}}}}));
  EXPECT_EQ(reportView({{"kind", "Kustomization"}, {"metadata", "str"}, {"status", 5}}),
            json({{"kind", "Kustomization"}, {"metadata", json::object()}}));
  EXPECT_EQ(reportView(json::array()), json::object());
}

}  // namespace
}  // namespace quarnctl::cli
