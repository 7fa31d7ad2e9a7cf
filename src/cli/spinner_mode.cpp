#include "cli/spinner_mode.h"

#include <fmt/format.h>

namespace quarnctl::cli {

namespace {

// The line at index among `lines`, the display's lines as this refresh knows
// them; a new line is appended to both when there are not enough. Only the
// view adds lines while it runs, so one copy of the list serves a whole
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

void SpinnerView::finalLine(const std::string& text, spinner::spinnerStatus status) {
  display_.AddSpinner(text)->SetStatus(status);
}

void SpinnerView::started(const FirstLook& look) {
  // An ending at once is drawn, with its final line, by ended().
  if (!look.ending) render(look.tree, nullptr);
}

void SpinnerView::refresh(const RunJudge& judge, bool) { render(judge.tree(), nullptr); }

void SpinnerView::ended(const Ending& ending, const RunJudge& judge) { render(judge.tree(), &ending); }

void SpinnerView::render(const std::vector<graph::TreeNodePtr>& tree, const Ending* ending) {
  auto lines = display_.GetSpinners();
  size_t index = 0;
  auto show = [&](const graph::TreeNode& node) { fillLine(node, *lineAt(lines, display_, index++)); };
  auto endsOn = [&](const graph::TreeNodePtr& node, EndReason reason) {
    return ending && ending->reason == reason && ending->node == node;
  };
  // The done objects. An ending on one of them is drawn where the pass meets
  // it, and the lines a longer previous refresh left below stay.
  for (const auto& node : tree) {
    if (endsOn(node, EndReason::ExitCondition)) {
      finalLine(ending->message, spinner::statusFailure);
      return;
    }
    if (!isDone(*node, settings_)) continue;
    if (endsOn(node, EndReason::TargetReady)) {
      show(*node);
      finalLine(fmt::format("All Done: resource {} is ready!", settings_.target), spinner::statusSuccess);
      return;
    }
    if (!(settings_.ignoreSuspended && node->Suspended())) show(*node);
  }
  // Then the objects being worked on.
  for (const auto& node : tree) {
    if (showResource(*node, settings_) && !node->Ready()) show(*node);
  }
  display_.SetSpinnersCount(index);
  if (!ending) return;
  switch (ending->reason) {
    case EndReason::AllReady: finalLine("All Done!", spinner::statusSuccess); break;
    case EndReason::TargetNotFound:
      finalLine(fmt::format("Flux object {} not found in this cluster", settings_.target), spinner::statusFailure);
      break;
    case EndReason::UnitTimeout: finalLine("Unit timeout exceeded: " + ending->message, spinner::statusFailure); break;
    case EndReason::Timeout: finalLine("Command timeout exceeded", spinner::statusFailure); break;
    case EndReason::Interrupted: finalLine("Command was interrupted", spinner::statusFailure); break;
    // Ended on a node that the tree no longer holds: the line all the same.
    case EndReason::ExitCondition: finalLine(ending->message, spinner::statusFailure); break;
    case EndReason::TargetReady:
      finalLine(fmt::format("All Done: resource {} is ready!", settings_.target), spinner::statusSuccess);
      break;
    case EndReason::Once:
    case EndReason::ContextEnded: break;
  }
}

WatchStatus updateSpinners(const LoopSources& sources, spinner::SpinnerManager& display, const LoopSettings& settings) {
  SpinnerView view(display, settings);
  return driveWatch(sources, settings, view);
}

}  // namespace quarnctl::cli
