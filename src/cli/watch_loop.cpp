/*
 * Works out from the dependency graph what a watch should show as in progress, whether anything is
 * left to wait for, and which objects suspended ones hold back. These answers start from the part
 * of the graph the target selects and rest on the same two tests, isDone and showResource. Nothing
 * is remembered between calls, so answers that must agree with each other need the lock from
 * holdChanges kept across them.
 */
#include "cli/watch_loop.h"

#include <algorithm>
#include <set>

#include "util/neutralise.h"
#include "util/text.h"

namespace quarnctl::cli {

std::unique_lock<std::mutex> holdChanges(const LoopSources& sources) {
  // A default unique_lock owns no mutex, so callers can treat both cases alike. The result must be
  // kept in a variable: a discarded lock is released at once.
  if (sources.informer == nullptr) return {};
  return sources.informer->HoldChanges();
}

bool isDone(const graph::TreeNode& node, const LoopSettings& settings) {
  return node.ReadyWithDependencies() || (settings.ignoreSuspended && node.Suspended());
}

bool showResource(const graph::TreeNode& node, const LoopSettings& settings) {
  if (settings.ignoreSuspended && node.Suspended()) return false;
  for (const auto& dep : node.GetDependencies()) {
    if (!dep->ReadyWithDependencies()) return false;
  }
  return true;
}

ProgressUpdate computeProgressUpdate(graph::ObjectMap& objects, const LoopSettings& settings) {
  ProgressUpdate update;
  for (const auto& node : objects.FilterDependencies(settings.target)->Items()) {
    if (isDone(*node, settings)) continue;
    // Cleared before the visibility test, so a hidden object still keeps the run open: an empty
    // progress set alone does not mean done. With no objects at all, allDone stays true.
    update.allDone = false;
    if (showResource(*node, settings)) update.progress.emplace(node->QualifiedName(), node);
  }
  return update;
}

std::vector<BlockedNode> blockedBySuspended(graph::ObjectMap& objects, const LoopSettings& settings) {
  std::vector<BlockedNode> blocked;
  if (!settings.ignoreSuspended) return blocked;
  for (const auto& node : objects.FilterDependencies(settings.target)->Items()) {
    if (isDone(*node, settings) || showResource(*node, settings)) continue;
    // Down the dependencies that are not ready, stopping at suspended ones:
    // what lies below a suspended object does not hold this one back.
    std::set<const graph::TreeNode*> seen;
    // If A needs B and B needs the suspended, unready C, both A and B are listed with C. The seen
    // set ends the walk on cycles and names a shared dependency once.
    std::vector<graph::TreeNodePtr> pending = node->GetDependencies();
    std::vector<std::string> suspended;
    while (!pending.empty()) {
      graph::TreeNodePtr dep = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(dep.get()).second || dep->ReadyWithDependencies()) continue;
      if (dep->Suspended()) {
        suspended.push_back(dep->QualifiedName());
        continue;
      }
      auto further = dep->GetDependencies();
      pending.insert(pending.end(), further.begin(), further.end());
    }
    if (suspended.empty()) continue;
    std::sort(suspended.begin(), suspended.end());
    blocked.push_back({node, std::move(suspended)});
  }
  return blocked;
}

std::vector<graph::TreeNodePtr> targetTree(graph::ObjectMap& objects, std::string_view target) {
  return objects.FilterDependencies(target)->SortDependencies()->Items();
}

std::string visible(std::string_view text) { return util::neutralise(text); }

std::string padRight(std::string_view text, size_t width) {
  size_t chars = util::displayWidth(text);
  std::string out(text);
  // The test also keeps the unsigned subtraction from wrapping when the text is already wider.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace quarnctl::cli
