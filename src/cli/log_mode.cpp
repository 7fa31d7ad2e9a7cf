#include "cli/log_mode.h"

#include <optional>
#include <vector>

#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

void logState(const graph::TreeNode& node, const LoopSettings& settings) {
  util::logf("{} state changed: {}", visible(node.DisplayName()), visible(node.Status()));
  if (settings.jsonEvents) settings.jsonEvents->objectChanged(node);
}

// The exit-condition text ends with a line feed: an empty line follows it.
WatchStatus exitConditionMatched(const graph::TreeNode& node, const std::string& match, const LoopSettings& settings) {
  util::logLine(util::neutraliseLogLine(match) + "\n");
  if (settings.jsonEvents) settings.jsonEvents->exitConditionMatched(node, match);
  return kExitConditionMatched;
}

bool sameObjectNames(const ProgressSet& last, const ProgressSet& next) {
  if (last.size() != next.size()) return false;
  for (const auto& [name, node] : last) {
    if (!next.contains(name)) return false;
  }
  return true;
}

}  // namespace

void logSummary(const ProgressSet& progress) {
  size_t width = 0;
  for (const auto& [name, node] : progress) width = std::max(width, name.size());
  for (const auto& [name, node] : progress) {
    util::logf(" │  {}  {}", padRight(visible(node->DisplayName()), width), visible(node->Status()));
  }
}

namespace {

constexpr auto kWaitingBlockInterval = std::chrono::seconds(1);

// Why an event would end the run. The last line is written only once the end
// is confirmed on the graph as the informer holds it (LogLoop::endWith).
struct Ending {
  enum Kind { AllReady, TargetReady, ExitCondition, Once } kind;
  graph::TreeNodePtr node;     // ExitCondition: the node that matched; TargetReady: the target
  bool targetChanged = false;  // TargetReady: the event was the target's own
};

class LogLoop {
 public:
  LogLoop(const LoopSources& sources, const LoopSettings& settings)
      : sources_(sources), settings_(settings), objects_(*sources.objects), target_(settings.target) {}

  WatchStatus run() {
    for (;;) {
      size_t which = util::select({sources_.events, sources_.ticks, sources_.ctx.get()});
      if (which == 2) break;
      if (which == 1) {
        if (!sources_.ticks->tryReceive()) continue;
        logWaitingBlock(false);
        if (settings_.unitTimeout > util::Duration(0)) {
          if (auto timedOut = checkUnitsTimeouts(objects_, settings_.unitTimeout)) {
            auto hold = holdChanges(sources_);
            logQueued();
            logWaitingBlock(true);
            util::logf("Unit timeout exceeded: {}", visible(*timedOut));
            if (settings_.jsonEvents) settings_.jsonEvents->unitTimedOut(*timedOut);
            return stopped(kFailed);
          }
        }
        continue;
      }
      auto event = sources_.events->tryReceive();
      if (!event) continue;
      auto ending = onEvent(*event);
      if (!ending) continue;
      if (auto status = endWith(*ending)) return *status;
    }

    auto hold = holdChanges(sources_);
    logQueued();
    logWaitingBlock(true);
    if (sources_.ctx->deadlineExceeded()) {
      util::logLine("Command timeout exceeded");
      return stopped(kTimedOut);
    }
    if (sources_.ctx->err()) util::logLine("Command was interrupted");
    return stopped(kFailed);
  }

 private:
  // Logs one change; returns the end it calls for, if any.
  std::optional<Ending> onEvent(const informer::ObjEvent& event) {
    const std::string& name = event.object->QualifiedName();
    if (event.deleted) {
      util::logf("{} has been deleted", visible(name));
      // The object gone may have been the last one the run waited for.
      if (target_.empty()) return afterChange();
      if (auto targetNode = objects_.Get(target_); targetNode && targetNode->ReadyWithDependencies()) {
        return Ending{Ending::TargetReady, targetNode};
      }
      return std::nullopt;
    }
    auto node = objects_.Get(name);
    if (!node) {
      util::logf("Warning: no treeNode found for object {} (status: {})", visible(name),
                 visible(event.object->Status()));
      return std::nullopt;
    }
    if (target_.empty()) {
      logState(*node, settings_);
    } else if (name == target_) {
      if (node->ReadyWithDependencies()) return Ending{Ending::TargetReady, node, true};
      logState(*node, settings_);
    } else if (auto targetNode = objects_.Get(target_)) {
      if (!targetNode->DependsOn(*node->GetObject(), true).depends) return std::nullopt;
      logState(*node, settings_);
      if (targetNode->ReadyWithDependencies()) return Ending{Ending::TargetReady, targetNode};
    }
    if (checkConditions(*node, settings_.exitConditions)) return Ending{Ending::ExitCondition, node};
    if (auto ending = afterChange()) return ending;
    if (settings_.once) return Ending{Ending::Once, nullptr};
    return std::nullopt;
  }

  // After the graph changed: the end of a run over every object, or a
  // waiting block due when the waiting set changed.
  std::optional<Ending> afterChange() {
    auto update = computeProgressUpdate(objects_, settings_);
    if (update.allDone && target_.empty()) return Ending{Ending::AllReady, nullptr};
    if (!update.progress.empty() && !sameObjectNames(lastReported_, update.progress)) {
      blockPending_ = true;
      logWaitingBlock(false);
    }
    return std::nullopt;
  }

  // The end an event called for was read from the graph while the informer
  // went on: holding it, the changes still queued (which led to that graph)
  // are logged first, then the first end that still holds is taken, so the
  // last lines agree with the graph the run ends on. Nothing when no end
  // holds any longer: the loop goes on.
  std::optional<WatchStatus> endWith(Ending first) {
    auto hold = holdChanges(sources_);
    std::vector<Ending> candidates{std::move(first)};
    while (auto queued = sources_.events->tryReceive()) {
      if (auto ending = onEvent(*queued)) candidates.push_back(std::move(*ending));
    }
    for (const auto& ending : candidates) {
      if (!stillHolds(ending)) continue;
      logWaitingBlock(true);
      return stopped(conclude(ending));
    }
    // The target's own change was kept for the last line; it is an ordinary
    // change after all.
    for (const auto& ending : candidates) {
      if (ending.targetChanged) logState(*ending.node, settings_);
    }
    return std::nullopt;
  }

  bool stillHolds(const Ending& ending) {
    switch (ending.kind) {
      case Ending::AllReady: return computeProgressUpdate(objects_, settings_).allDone;
      case Ending::TargetReady: return ending.node->ReadyWithDependencies();
      case Ending::ExitCondition: return checkConditions(*ending.node, settings_.exitConditions).has_value();
      case Ending::Once: return true;
    }
    return false;
  }

  // Writes the last line of an end that holds.
  WatchStatus conclude(const Ending& ending) {
    switch (ending.kind) {
      case Ending::TargetReady:
        if (settings_.jsonEvents && ending.targetChanged) settings_.jsonEvents->objectChanged(*ending.node);
        util::logf("All Done: resource {} is ready!", visible(target_));
        return kFinished;
      case Ending::ExitCondition:
        return exitConditionMatched(*ending.node, *checkConditions(*ending.node, settings_.exitConditions), settings_);
      case Ending::AllReady:
      case Ending::Once: break;
    }
    return kFinished;
  }

  // Logs the changes still queued, without ending on them: the run ends for
  // another reason, decided while the informer is held.
  void logQueued() {
    while (auto queued = sources_.events->tryReceive()) (void)onEvent(*queued);
  }

  // The waiting block costs a line per waiting object: reprinted on every
  // change of a large set it would fill gigabytes. While changes keep coming
  // it is printed at most once per kWaitingBlockInterval; the set as it is
  // then, and before the last line of the run (`force`) when one is due.
  void logWaitingBlock(bool force) {
    if (!blockPending_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastBlockAt_ < kWaitingBlockInterval) return;
    blockPending_ = false;
    auto update = computeProgressUpdate(objects_, settings_);
    if (update.progress.empty() || sameObjectNames(lastReported_, update.progress)) return;
    util::logLine(" ╭╴Waiting for the following resources to progress:");
    logSummary(update.progress);
    util::logLine(" ╰╴╴╴┄");
    lastReported_ = std::move(update.progress);
    lastBlockAt_ = now;
  }

  // Keeps the informer's later changes out of the graph the run ended on
  // (the summary, the JSON result and the report read it). Call while holding.
  WatchStatus stopped(WatchStatus status) {
    if (sources_.informer) sources_.informer->StopChanges();
    return status;
  }

  const LoopSources& sources_;
  const LoopSettings& settings_;
  graph::ObjectMap& objects_;
  const std::string& target_;
  ProgressSet lastReported_;
  bool blockPending_ = false;  // the waiting set changed since the last block
  std::chrono::steady_clock::time_point lastBlockAt_{};
};

// The target's tree once; a status when the run ends on it.
std::optional<WatchStatus> logInitialState(const LoopSources& sources, const LoopSettings& settings) {
  const std::string& target = settings.target;
  graph::ObjectMap& objects = *sources.objects;

  bool allDone = true;
  for (const auto& node : targetTree(objects, target)) {
    if (settings.jsonEvents) settings.jsonEvents->objectChanged(*node);
    if (auto match = checkConditions(*node, settings.exitConditions))
      return exitConditionMatched(*node, *match, settings);
    if (!isDone(*node, settings)) allDone = false;
    if (showResource(*node, settings)) {
      if (!target.empty() && node->QualifiedName() == target && node->ReadyWithDependencies()) {
        util::logf("All Done: resource {} is ready!", visible(target));
        return kFinished;
      }
      util::logf("{} {}", padRight(visible(node->DisplayName()), 50), visible(node->Status()));
    }
  }
  if (allDone) {
    if (target.empty()) {
      util::logLine("All Done: all resources are ready!");
      return kFinished;
    }
    util::logf("Flux object {} not found in this cluster", visible(target));
    return kFailed;
  }
  // "Show current resource status and exit": a quiet cluster may send no
  // event for a long time, so waiting for one could hang a pipeline.
  if (settings.once) return kFinished;
  return std::nullopt;
}

}  // namespace

WatchStatus logResources(const LoopSources& sources, const LoopSettings& settings) {
  {
    // The first lines and an end decided on them describe one graph.
    auto hold = holdChanges(sources);
    if (auto status = logInitialState(sources, settings)) {
      if (sources.informer) sources.informer->StopChanges();
      return *status;
    }
  }
  return LogLoop(sources, settings).run();
}

}  // namespace quarnctl::cli
