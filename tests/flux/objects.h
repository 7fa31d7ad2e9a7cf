// Builders of real-looking Flux objects for the tests of the object model
// and of the graph.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flux/flux_decoder.h"
#include "flux/flux_object.h"

namespace quarnctl::flux::testing {

using nlohmann::json;

// The path starts at QUARNCTL_SOURCE_DIR and does not rely on the working directory. A file that
// can't be opened leaves the text empty, and json::parse() then throws, which fails the test.
inline json loadFixture(const std::string& name) {
  std::ifstream in(std::string(QUARNCTL_SOURCE_DIR) + "/tests/fixtures/flux/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. An unknown kind is
// recorded as a failure, and decoding goes on as a Kustomization just to have something to return.
inline FluxAdapter decode(const json& object) {
  auto kind = parseFluxKind(object.value("kind", ""));
  EXPECT_TRUE(kind.has_value()) << object.dump();
  DecodedAdapter d = decodeFluxAdapter(kind.value_or(FluxKind::Kustomization), object);
  // The streamed message is evaluated only when the check fails, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(d.error) << d.error->message();
  return d.adapter;
}

// The status is not computed here; a test that needs a verdict must call computeStatus() itself.
inline FluxObjectPtr makeObject(const json& object, const std::string& defaultNamespace = "") {
  return NewFluxObject(decode(object), defaultNamespace);
}

// Generation 1, observed and ready for it when `ready`.
inline json readyStatus(bool ready) {
  // Both observed generations equal the 1 that the builders below put in metadata, so only `ready`
  // decides the verdict.
  return {
      {"observedGeneration", 1},
      {"conditions", json::array({{{"type", "Ready"},
                                   {"status", ready ? "True" : "False"},
                                   {"observedGeneration", 1},
                                   {"reason", ready ? "ReconciliationSucceeded" : "ReconciliationFailed"},
                                   {"message", ready ? "Applied revision: main@sha1:1" : "kustomize build failed"}}})}};
}

// A Kustomization "ns/name" depending on the Kustomizations named in
// `dependsOn` (each "name" or "namespace/name") and on GitRepository ns/repo.
inline json kustomization(const std::string& ns, const std::string& name, const std::vector<std::string>& dependsOn,
                          bool ready = true) {
  // An explicit array, so that no dependencies gives [] and not null.
  json deps = json::array();
  for (const auto& d : dependsOn) {
    // Splits at the first slash: "data/db" becomes namespace "data" and name "db". A plain "db"
    // gets no namespace member at all.
    auto slash = d.find('/');
    if (slash == std::string::npos) {
      deps.push_back({{"name", d}});
    } else {
      deps.push_back({{"namespace", d.substr(0, slash)}, {"name", d.substr(slash + 1)}});
    }
  }
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"generation", 1}}},
          {"spec", {{"dependsOn", deps}, {"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}}},
          {"status", readyStatus(ready)}};
}

// With the name "repo" and the same namespace, this is the source that kustomization() refers to.
inline json gitRepository(const std::string& ns, const std::string& name, bool ready = true) {
  return {{"apiVersion", "source.toolkit.fluxcd.io/v1"},
          {"kind", "GitRepository"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"generation", 1}}},
          {"spec", {{"url", "https://git.example.com/fleet"}}},
          {"status", readyStatus(ready)}};
}

}  // namespace quarnctl::flux::testing
