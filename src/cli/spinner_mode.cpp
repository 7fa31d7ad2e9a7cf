#include "cli/spinner_mode.h"

#include <fmt/format.h>

namespace quarnctl::cli {

namespace {

void finalLine(spinner::SpinnerManager& display, const std::string& text, spinner::spinnerStatus status) {
  display.AddSpinner(text)->SetStatus(status);
}

// The line at index among `lines`, the display's lines as this refresh knows
// them; a new line is appended to both when there are not enough. Only the
// loop adds lines while it runs, so one copy of the list serves a whole
// refresh instead of one copy per line.
spinner::SpinnerPtr lineAt(std::vector<spinner::SpinnerPtr>& lines, spinner::SpinnerManager& display, size_t index) {
  if (index < lines.size()) return lines[index];
  lines.push_back(display.AddSpinner(""));
  return lines.back();
}

void fillLine(const graph::TreeNode& node, spinner::Spinner& line) {
  auto object = node.GetObject();
  // The display shows control characters visibly itself.
  std::string name = object->DisplayName();
  if (object->Ready()) {
    const auto& annotations = object->GetAnnotations();
    auto it = annotations.find("quarnctl/readyMessage");
    if (it != annotations.end()) {
      line.UpdateMessage(fmt::format("{} - Resource is ready: {}", name, it->second));
    } else {
      line.UpdateMessage(fmt::format("{} - Resource is ready", name));
    }
    line.SetStatus(spinner::statusSuccess);
    return;
  }
  // UpdateMessage drops the status text's line feeds.
  line.UpdateMessage(fmt::format("{} - {}", name, object->Status()));
  if (object->Stalled()) {
    line.SetStatus(spinner::statusFailure);
  } else if (object->Suspended()) {
    line.SetStatus(spinner::statusSuspended);
  } else {
    line.SetStatus(spinner::statusInProgress);
  }
}

}  // namespace

void updateSpinner(const graph::TreeNode& node, spinner::SpinnerManager& display, size_t index) {
  auto lines = display.GetSpinners();
  fillLine(node, *lineAt(lines, display, index));
}

WatchStatus updateSpinners(const LoopSources& sources, spinner::SpinnerManager& display, const LoopSettings& settings) {
  const std::string& target = settings.target;
  graph::ObjectMap& objects = *sources.objects;
  for (;;) {
    auto nodes = targetTree(objects, target);
    auto lines = display.GetSpinners();
    size_t index = 0;
    auto show = [&](const graph::TreeNode& node) { fillLine(node, *lineAt(lines, display, index++)); };
    bool allDone = true;
    for (const auto& node : nodes) {
      if (auto match = checkConditions(*node, settings.exitConditions)) {
        finalLine(display, *match, spinner::statusFailure);
        return kExitConditionMatched;
      }
      if (!isDone(*node, settings)) {
        allDone = false;
        continue;
      }
      if (!target.empty() && node->QualifiedName() == target && node->ReadyWithDependencies()) {
        show(*node);
        finalLine(display, fmt::format("All Done: resource {} is ready!", target), spinner::statusSuccess);
        return kFinished;
      }
      if (!(settings.ignoreSuspended && node->Suspended())) show(*node);
    }
    for (const auto& node : nodes) {
      if (showResource(*node, settings) && !node->Ready()) show(*node);
    }
    display.SetSpinnersCount(index);
    if (allDone) {
      if (target.empty()) {
        finalLine(display, "All Done!", spinner::statusSuccess);
        return kFinished;
      }
      finalLine(display, fmt::format("Flux object {} not found in this cluster", target), spinner::statusFailure);
      return kFailed;
    }
    if (settings.once) return kFinished;

    for (bool refresh = false; !refresh;) {
      size_t which = util::select({sources.ticks, sources.events, sources.ctx.get()});
      if (which == 2) {
        if (sources.ctx->deadlineExceeded()) {
          finalLine(display, "Command timeout exceeded", spinner::statusFailure);
          return kTimedOut;
        }
        if (sources.ctx->err()) finalLine(display, "Command was interrupted", spinner::statusFailure);
        return kFailed;
      }
      if (which == 0) {
        if (!sources.ticks->tryReceive()) continue;
        if (settings.unitTimeout > util::Duration(0)) {
          if (auto timedOut = checkUnitsTimeouts(objects, settings.unitTimeout)) {
            finalLine(display, "Unit timeout exceeded: " + *timedOut, spinner::statusFailure);
            return kFailed;
          }
        }
        refresh = true;
      } else {
        refresh = sources.events->tryReceive().has_value();
      }
    }
  }
}

}  // namespace quarnctl::cli
