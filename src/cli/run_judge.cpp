#include "cli/run_judge.h"

#include <algorithm>
#include <set>
#include <utility>

#include "cli/revision_gate.h"

namespace quarnctl::cli {

bool isDone(const graph::TreeNode& node, const RunSettings& settings) {
  return node.ReadyWithDependencies() || (settings.ignoreSuspended && node.Suspended());
}

bool showResource(const graph::TreeNode& node, const RunSettings& settings) {
  if (settings.ignoreSuspended && node.Suspended()) return false;
  for (const auto& dep : node.GetDependencies()) {
    if (!dep->ReadyWithDependencies()) return false;
  }
  return true;
}

ProgressUpdate computeProgressUpdate(graph::ObjectMap& objects, const RunSettings& settings) {
  ProgressUpdate update;
  for (const auto& node : *objects.TreeOf(settings.target)) {
    if (isDone(*node, settings)) continue;
    update.allDone = false;
    if (showResource(*node, settings)) update.progress.emplace(node->QualifiedName(), node);
  }
  return update;
}

std::vector<BlockedNode> blockedBySuspended(graph::ObjectMap& objects, const RunSettings& settings) {
  std::vector<BlockedNode> blocked;
  if (!settings.ignoreSuspended) return blocked;
  for (const auto& node : *objects.TreeOf(settings.target)) {
    if (isDone(*node, settings) || showResource(*node, settings)) continue;
    // Down the dependencies that are not ready, stopping at suspended ones:
    // what lies below a suspended object does not hold this one back.
    std::set<const graph::TreeNode*> seen;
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

RunJudge::RunJudge(graph::ObjectMap& objects, const RunSettings& settings) : objects_(objects), settings_(settings) {}

void RunJudge::recount(const NodeList& tree) {
  tree_ = tree;
  notDone_.clear();
  for (const auto& node : *tree_) {
    if (!isDone(*node, settings_)) notDone_.emplace(node.get(), node);
  }
}

FirstLook RunJudge::firstLook() {
  // What changed before this look is in what it sees.
  (void)objects_.TakeVerdictChanges();
  recount(objects_.TreeOf(settings_.target));
  FirstLook look;
  bool allDone = true;
  const std::string& target = settings_.target;
  // With --revision readiness alone ends nothing: the gate decides.
  const bool gated = settings_.revision != nullptr;
  for (auto& node : tree()) {
    if (auto match = checkConditions(*node, settings_.exitConditions)) {
      look.ending = Ending{EndReason::ExitCondition, std::move(node), std::move(*match), true};
      return look;
    }
    if (!isDone(*node, settings_)) allDone = false;
    if (!gated && !target.empty() && node->QualifiedName() == target && node->ReadyWithDependencies()) {
      look.ending = Ending{EndReason::TargetReady, std::move(node), "", true};
      return look;
    }
    look.tree.push_back(std::move(node));
  }
  const bool targetMissing = !target.empty() && look.tree.empty();
  if (gated && !targetMissing) {
    look.ending = revisionEnding();
    if (look.ending) look.ending->atStart = true;
  } else if (allDone) {
    // An empty tree counts as done: with a target, the target is not there.
    look.ending = Ending{target.empty() ? EndReason::AllReady : EndReason::TargetNotFound, nullptr, "", true};
  }
  if (!look.ending && settings_.once) {
    // "Show current resource status and exit": a quiet cluster may send no
    // event for a long time, so waiting for one could hang a pipeline.
    look.ending = Ending{EndReason::Once, nullptr, "", true};
  }
  return look;
}

Change RunJudge::onChange(const informer::ObjEvent& event) {
  Change change;
  change.name = event.object->QualifiedName();
  change.object = event.object;
  // A source outside the target's tree may still feed a gated object.
  if (settings_.revision) revisionChanged_ = true;
  const std::string& target = settings_.target;
  auto targetReady = [&]() -> std::optional<Ending> {
    if (settings_.revision) return std::nullopt;
    auto targetNode = objects_.Get(target);
    if (targetNode && targetNode->ReadyWithDependencies()) return Ending{EndReason::TargetReady, targetNode};
    return std::nullopt;
  };

  if (event.deleted) {
    // The object gone may have been the last one the run waited for.
    change.kind = Change::Deleted;
    treeChanged_ = true;
    if (!target.empty()) change.ending = targetReady();
    return change;
  }
  change.node = objects_.Get(change.name);
  if (!change.node) {
    change.kind = Change::Unknown;
    return change;
  }
  if (target.empty()) {
    change.kind = Change::Changed;
  } else if (change.name == target) {
    change.kind = Change::Changed;
    if (!settings_.revision && change.node->ReadyWithDependencies()) {
      change.ending = Ending{EndReason::TargetReady, change.node};
      change.ending->targetChanged = true;
    }
  } else {
    // Outside the target's tree (none when the target is absent): nothing
    // this run waits for has changed.
    if (!objects_.InTreeOf(target, *change.node)) return change;
    change.kind = Change::Changed;
    change.ending = targetReady();
  }
  changed_.push_back(change.node);
  treeChanged_ = true;
  changedSinceLook_ = true;
  return change;
}

std::optional<Ending> RunJudge::exitConditionIn(const std::vector<graph::TreeNodePtr>& nodes) const {
  for (const auto& node : nodes) {
    if (auto match = checkConditions(*node, settings_.exitConditions)) {
      return Ending{EndReason::ExitCondition, node, std::move(*match)};
    }
  }
  return std::nullopt;
}

std::optional<Ending> RunJudge::revisionEnding() const {
  GateVerdict verdict = settings_.revision->Judge(objects_);
  std::string line = describeGate(verdict, settings_.revision->Expected());
  switch (verdict.state) {
    case GateState::Done: return Ending{EndReason::RevisionApplied, nullptr, std::move(line)};
    case GateState::Failed:
      return Ending{EndReason::RevisionFailed, objects_.Get(verdict.qualifiedObject), std::move(line)};
    case GateState::Superseded: return Ending{EndReason::RevisionSuperseded, nullptr, std::move(line)};
    case GateState::WaitingForSource:
    case GateState::Waiting: break;
  }
  return std::nullopt;
}

std::vector<Ending> RunJudge::afterChanges() {
  std::vector<Ending> endings;
  // --revision: the gate is asked after any change, in the tree or not, and
  // after the tree's own endings.
  const bool revisionChanged = std::exchange(revisionChanged_, false);
  auto withRevision = [&] {
    if (revisionChanged) {
      if (auto ending = revisionEnding()) endings.push_back(std::move(*ending));
    }
    return std::move(endings);
  };
  if (!treeChanged_) return withRevision();
  treeChanged_ = false;
  std::vector<graph::TreeNodePtr> changed = std::move(changed_);
  changed_.clear();
  auto verdicts = objects_.TakeVerdictChanges();
  auto tree = objects_.TreeOf(settings_.target);
  std::optional<Ending> match;
  if (tree != tree_) {
    // Nodes or links changed: the tree is counted and looked at anew.
    recount(tree);
    match = exitConditionIn(*tree);
  } else {
    // A node's own change, or a dependency's verdict, may let its exit
    // condition match (it became reconcilable) and change whether it is done.
    std::vector<graph::TreeNodePtr> touched = std::move(changed);
    for (const auto& node : verdicts) {
      touched.push_back(node);
      auto dependents = objects_.Dependents(*node);
      touched.insert(touched.end(), dependents.begin(), dependents.end());
    }
    NodeSet seen;
    std::vector<graph::TreeNodePtr> inTree;
    for (auto& node : touched) {
      if (!seen.insert(node.get()).second || !objects_.InTreeOf(settings_.target, *node)) continue;
      if (isDone(*node, settings_)) {
        notDone_.erase(node.get());
      } else {
        notDone_.emplace(node.get(), node);
      }
      inTree.push_back(std::move(node));
    }
    match = exitConditionIn(inTree);
  }
  if (match) endings.push_back(std::move(*match));
  if (!settings_.revision && settings_.target.empty() && notDone_.empty()) {
    endings.push_back(Ending{EndReason::AllReady});
  }
  if (settings_.once && changedSinceLook_) endings.push_back(Ending{EndReason::Once});
  return withRevision();
}

ProgressUpdate RunJudge::progress() const {
  if (!tree_) return computeProgressUpdate(objects_, settings_);  // not counted yet
  ProgressUpdate update;
  for (const auto& [raw, node] : notDone_) {
    if (isDone(*node, settings_)) continue;
    update.allDone = false;
    if (showResource(*node, settings_)) update.progress.emplace(node->QualifiedName(), node);
  }
  return update;
}

std::optional<Ending> RunJudge::onTick() const {
  if (settings_.unitTimeout <= util::Duration(0)) return std::nullopt;
  // Only the objects this run waits for may time it out.
  if (auto timedOut = checkUnitsTimeouts(*objects_.TreeOf(settings_.target), settings_.unitTimeout)) {
    return Ending{EndReason::UnitTimeout, std::move(timedOut->node), std::move(timedOut->message)};
  }
  return std::nullopt;
}

Ending RunJudge::onContextEnd(const util::Context& ctx) const {
  // The summary tells where the revision stood when the run ended.
  if (settings_.revision) settings_.revision->Judge(objects_);
  if (ctx.deadlineExceeded()) return Ending{EndReason::Timeout};
  if (ctx.err()) return Ending{EndReason::Interrupted};
  return Ending{EndReason::ContextEnded};
}

bool RunJudge::stillHolds(const Ending& ending) const {
  switch (ending.reason) {
    // Read from the whole tree: the run must not end on a count.
    case EndReason::AllReady: return computeProgressUpdate(objects_, settings_).allDone;
    case EndReason::TargetReady: return ending.node->ReadyWithDependencies();
    case EndReason::ExitCondition: return checkConditions(*ending.node, settings_.exitConditions).has_value();
    case EndReason::RevisionApplied:
    case EndReason::RevisionFailed:
    case EndReason::RevisionSuperseded: {
      auto now = revisionEnding();
      return now && now->reason == ending.reason;
    }
    default: return true;
  }
}

}  // namespace quarnctl::cli
