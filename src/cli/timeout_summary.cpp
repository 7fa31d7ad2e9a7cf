/*
 * Prints to standard output which objects were still not ready when a run ended, and why.
 * SummaryView::finished gathers them with waitingObjects and hands them to timeoutSummary. Objects
 * held up by suspended ones get a plain line naming those; the others get a line with their status
 * or, with the inventory on, explanation chains and resource trees. One connection result serves
 * both the chains and the trees.
 */
#include "cli/timeout_summary.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/revision_gate.h"
#include "diagnose/flux_reads.h"
#include "inventory/printer.h"
#include "util/context.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// Empty for an ending that is not summarised.
const char* heading(const Ending& ending) {
  // summarised() relies on this text too: giving a reason a heading here is what makes its ending
  // summarised.
  switch (ending.reason) {
    case EndReason::Timeout: return "Timed-out waiting for the following resources to be ready:\n";
    case EndReason::ExitCondition: return "Following resources were not ready when exit condition matched:\n";
    case EndReason::RevisionFailed: return "Following resources were not ready when the revision failed:\n";
    case EndReason::RevisionSuperseded: return "Following resources were not ready when the revision was superseded:\n";
    default: return "";
  }
}

void print(const std::string& text) { std::fputs(text.c_str(), stdout); }

// A HelmRelease applied by a same-named Kustomization that is also waiting
// shows up in that Kustomization's tree already.
bool inAWaitingKustomization(const flux::FluxObject& object, const std::vector<WaitingObject>& waiting) {
  // Kind, namespace and name must all agree: HelmRelease apps/web is covered by a waiting
  // Kustomization apps/web, but not by infra/web.
  return object.GetKind() == "HelmRelease" && std::any_of(waiting.begin(), waiting.end(), [&](const WaitingObject& k) {
           return k.object->GetKind() == "Kustomization" && k.object->GetNamespace() == object.GetNamespace() &&
                  k.object->GetName() == object.GetName();
         });
}

}  // namespace

bool summarised(const Ending& ending) { return !ending.beforeRun && *heading(ending) != '\0'; }

std::vector<WaitingObject> waitingObjects(graph::ObjectMap& objects, const RunSettings& settings) {
  std::vector<WaitingObject> waiting;
  // These entries carry an empty `suspended` list, which the functions below read as "needs
  // explaining"; the blocked ones added next carry the names that hold them up.
  for (const auto& [name, node] : computeProgressUpdate(objects, settings).progress) {
    waiting.push_back({node->GetObject(), {}});
  }
  for (auto& [node, suspended] : blockedBySuspended(objects, settings)) {
    waiting.push_back({node->GetObject(), std::move(suspended)});
  }
  return waiting;
}

util::Result<inventory::ConnectionPtr> connectFor(const std::vector<WaitingObject>& waiting,
                                                  const kube::Config& settings) {
  bool explained = std::any_of(waiting.begin(), waiting.end(), [](const auto& w) { return w.suspended.empty(); });
  // When every object waits for a suspended one, or none waits, no connection is opened and the
  // callers get this failed result instead.
  if (!explained) return util::fail("nothing to explain");
  return inventory::connect(settings);
}

std::vector<diagnose::WhyChain> explainWaiting(const graph::ObjectMap& objects,
                                               const util::Result<inventory::ConnectionPtr>& conn,
                                               const std::vector<WaitingObject>& waiting) {
  std::vector<flux::FluxObjectPtr> explained;
  for (const auto& w : waiting) {
    if (w.suspended.empty()) explained.push_back(w.object);
  }
  // Returns before `conn` is used, so the failed result of connectFor never reaches explainEach.
  if (explained.empty()) return {};
  return diagnose::explainEach(util::Context::background(), diagnose::graphFluxReader(objects), conn, explained);
}

void timeoutSummary(const Ending& ending, const RevisionGate* gate, const graph::ObjectMap& objects,
                    const kube::Config& settings, const std::vector<WaitingObject>& waiting, bool skipInventory) {
  // Printed for a timeout alone, and just when the gate had given a verdict by then.
  if (gate && ending.revision && ending.reason == EndReason::Timeout) {
    print(describeGateTimeout(*ending.revision, gate->Expected()) + "\n");
  }
  print(heading(ending));
  for (const auto& w : waiting) {
    // With the inventory on, these objects are covered by the chains and trees below, so a line
    // here would repeat them.
    if (!skipInventory && w.suspended.empty()) continue;
    std::string status = w.suspended.empty() ? w.object->Status()
                                             : fmt::format("waiting for suspended {}", fmt::join(w.suspended, ", "));
    print(fmt::format("    * {}: {}\n", util::neutralise(w.object->DisplayName()), util::neutralise(status)));
  }
  if (skipInventory) {
    std::fflush(stdout);
    return;
  }
  // What broke comes first, before the inventory trees.
  util::Result<inventory::ConnectionPtr> conn = connectFor(waiting, settings);
  for (const auto& chain : explainWaiting(objects, conn, waiting)) print(diagnose::renderWhyText(chain, "    "));
  std::vector<nlohmann::json> trees;
  for (const auto& w : waiting) {
    // Objects blocked by suspended ones already have their line, and a HelmRelease shown inside
    // its Kustomization's tree would appear twice.
    if (w.suspended.empty() && !inAWaitingKustomization(*w.object, waiting)) {
      trees.push_back(w.object->DeepCopyObject());
    }
  }
  // Shows what has been printed so far before the inventory is rendered, since that text is built
  // in full before any of it is printed.
  std::fflush(stdout);
  print(inventory::renderResourcesStatus(util::Context::background(), true, conn, trees));
  std::fflush(stdout);
}

void SummaryView::finished(const Ending& ending) {
  // Checked first, so that the waiting objects are not computed and no connection is made for an
  // ending without a summary.
  if (!summarised(ending)) return;
  timeoutSummary(ending, settings_.revision, objects_, config_, waitingObjects(objects_, settings_), skipInventory_);
}

}  // namespace quarnctl::cli
