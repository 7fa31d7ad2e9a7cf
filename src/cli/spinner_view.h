// Spinner mode: the watch presentation on a terminal. Every refresh rebuilds
// the display's lines from the target's tree: first the objects that are
// done, then those being worked on, then a final line when the run ends.
#pragma once

#include "cli/watch_driver.h"
#include "cli/watch_view.h"
#include "spinner/manager.h"

namespace quarnctl::cli {

// Fills the line at `index` (appending one when needed) from one node.
void updateSpinner(const graph::TreeNode& node, spinner::SpinnerManager& display, size_t index);

class SpinnerView : public WatchView {
 public:
  SpinnerView(spinner::SpinnerManager& display, const RunSettings& settings) : display_(display), settings_(settings) {}

  void started(const FirstLook& look) override;
  void changed(const Change&) override {}
  void refresh(const RunJudge& judge, bool treeChanged) override;
  void ended(const Ending& ending, const RunJudge& judge) override;

 private:
  // One refresh of the lines from `tree`, ending with the final line of
  // `ending` when there is one.
  void render(const std::vector<graph::TreeNodePtr>& tree, const Ending* ending);
  void finalLine(const std::string& text, spinner::spinnerStatus status);

  spinner::SpinnerManager& display_;
  const RunSettings& settings_;
};

// Drives a run with the spinner view alone.
Ending updateSpinners(const LoopSources& sources, spinner::SpinnerManager& display, const RunSettings& settings);

}  // namespace quarnctl::cli
