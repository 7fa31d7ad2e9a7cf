#include "cli/log_mode.h"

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

WatchStatus logResources(const LoopSources& sources, const LoopSettings& settings) {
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

  ProgressSet lastReported;
  for (;;) {
    size_t which = util::select({sources.events, sources.ticks, sources.ctx.get()});
    if (which == 2) break;
    if (which == 1) {
      if (!sources.ticks->tryReceive()) continue;
      if (settings.unitTimeout > util::Duration(0)) {
        if (auto timedOut = checkUnitsTimeouts(objects, settings.unitTimeout)) {
          util::logf("Unit timeout exceeded: {}", visible(*timedOut));
          if (settings.jsonEvents) settings.jsonEvents->unitTimedOut(*timedOut);
          return kFailed;
        }
      }
      continue;
    }
    auto event = sources.events->tryReceive();
    if (!event) continue;
    const std::string& name = event->object->QualifiedName();
    if (event->deleted) {
      util::logf("{} has been deleted", visible(name));
      continue;
    }
    auto node = objects.Get(name);
    if (!node) {
      util::logf("Warning: no treeNode found for object {} (status: {})", visible(name),
                 visible(event->object->Status()));
      continue;
    }
    if (target.empty()) {
      logState(*node, settings);
    } else if (name == target) {
      if (node->ReadyWithDependencies()) {
        if (settings.jsonEvents) settings.jsonEvents->objectChanged(*node);
        util::logf("All Done: resource {} is ready!", visible(target));
        return kFinished;
      }
      logState(*node, settings);
    } else if (auto targetNode = objects.Get(target)) {
      if (!targetNode->DependsOn(*node->GetObject(), true).depends) continue;
      logState(*node, settings);
      if (targetNode->ReadyWithDependencies()) {
        util::logf("All Done: resource {} is ready!", visible(target));
        return kFinished;
      }
    }
    if (auto match = checkConditions(*node, settings.exitConditions))
      return exitConditionMatched(*node, *match, settings);
    auto update = computeProgressUpdate(objects, settings);
    if (update.allDone && target.empty()) return kFinished;
    if (!update.progress.empty() && !sameObjectNames(lastReported, update.progress)) {
      util::logLine(" ╭╴Waiting for the following resources to progress:");
      logSummary(update.progress);
      util::logLine(" ╰╴╴╴┄");
      lastReported = std::move(update.progress);
    }
    if (settings.once) return kFinished;
  }

  if (sources.ctx->deadlineExceeded()) {
    util::logLine("Command timeout exceeded");
    return kTimedOut;
  }
  if (sources.ctx->err()) {
    util::logLine("Command was interrupted");
    return kFailed;
  }
  return kFailed;
}

}  // namespace quarnctl::cli
