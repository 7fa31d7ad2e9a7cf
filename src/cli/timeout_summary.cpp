#include "cli/timeout_summary.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "diagnose/why_chain.h"
#include "inventory/printer.h"
#include "util/context.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// What broke comes first, before the inventory trees: the why chain of each
// object waited for, read from the cluster as it is now.
void printWhyChains(const kube::Config& settings, const std::vector<ProgressRecord>& progress) {
  std::vector<flux::FluxObjectPtr> waiting;
  for (const auto& p : progress) {
    auto kind = flux::parseFluxKind(p.kind);
    if (kind && !p.blocked) waiting.push_back(diagnose::fluxObjectFromJson(*kind, p.object));
  }
  for (const auto& chain : diagnose::explainEach(util::Context::background(), nullptr, settings, waiting)) {
    std::fputs(diagnose::renderWhyText(chain, "    ").c_str(), stdout);
  }
}

}  // namespace

void timeoutSummary(WatchStatus status, const kube::Config& settings, const std::vector<ProgressRecord>& progress,
                    bool skipInventory) {
  if (status == kTimedOut) {
    std::fputs("Timed-out waiting for the following resources to be ready:\n", stdout);
  } else if (status == kExitConditionMatched) {
    std::fputs("Following resources were not ready when exit condition matched:\n", stdout);
  }
  for (const auto& p : progress) {
    if (skipInventory || p.blocked) {
      std::fputs(fmt::format("    * {}: {}\n", util::neutralise(p.displayName), util::neutralise(p.status)).c_str(),
                 stdout);
    }
  }
  if (skipInventory) {
    std::fflush(stdout);
    return;
  }
  printWhyChains(settings, progress);
  // A HelmRelease applied by a same-named Kustomization that is also waiting
  // shows up in that Kustomization's tree already.
  std::vector<nlohmann::json> objects;
  for (const auto& p : progress) {
    bool coveredByKustomization =
        p.kind == "HelmRelease" && std::any_of(progress.begin(), progress.end(), [&](const ProgressRecord& k) {
          return k.kind == "Kustomization" && k.ns == p.ns && k.name == p.name;
        });
    if (!coveredByKustomization && !p.blocked) objects.push_back(p.object);
  }
  std::fflush(stdout);
  inventory::PrintResourcesStatus(util::Context::background(), true, settings, objects);
}

}  // namespace quarnctl::cli
