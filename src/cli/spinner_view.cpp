#include "cli/spinner_view.h"

#include <fmt/format.h>

#include "cli/revision_gate.h"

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

// `revision`: for an object the revision gate follows, the revisions it
// applied and attempted.
void fillLine(const graph::TreeNode& node, spinner::Spinner& line, std::string_view revision = {}) {
  auto object = node.GetObject();
  // The display shows control characters visibly itself.
  std::string name = object->DisplayName();
  if (!revision.empty()) name += fmt::format(" ({})", revision);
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
  auto show = [&](const graph::TreeNode& node) {
    std::string revision;
    if (settings_.revision && settings_.revision->Gates(node.QualifiedName())) {
      revision = revisionNote(*node.GetObject());
    }
    fillLine(node, *lineAt(lines, display_, index++), revision);
  };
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
      finalLine(endingWords(*ending, settings_.target), spinner::statusSuccess);
      return;
    }
    if (!(settings_.ignoreSuspended && node->Suspended())) show(*node);
  }
  // Then the objects being worked on.
  for (const auto& node : tree) {
    if (showResource(*node, settings_) && !node->Ready()) show(*node);
  }
  if (settings_.revision && !ending) {
    auto line = lineAt(lines, display_, index++);
    line->UpdateMessage(describeGate(settings_.revision->Last(), settings_.revision->Expected()));
    line->SetStatus(spinner::statusInProgress);
  }
  display_.SetSpinnersCount(index);
  if (!ending) return;
  // The display's own short form of the log's "All Done" line.
  std::string words = ending->reason == EndReason::AllReady ? "All Done!" : endingWords(*ending, settings_.target);
  if (words.empty()) return;
  bool success = ending->status() == kFinished;
  finalLine(words, success ? spinner::statusSuccess : spinner::statusFailure);
}

Ending updateSpinners(const LoopSources& sources, spinner::SpinnerManager& display, const RunSettings& settings) {
  SpinnerView view(display, settings);
  return driveWatch(sources, settings, view);
}

}  // namespace quarnctl::cli
