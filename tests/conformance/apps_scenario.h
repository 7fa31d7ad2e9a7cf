// The scenario both connection test files serve: one namespace and one
// Kustomization, enough for a read that needs credentials.
#pragma once

namespace quarnctl::testing {

inline constexpr const char* kAppsScenario = R"(
apiVersion: v1
kind: Namespace
metadata: {name: flux-system}
---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata: {name: apps, namespace: flux-system}
spec: {interval: 10m, path: ./apps}
)";

}  // namespace quarnctl::testing
