// Spinner mode: the watch presentation on a terminal. Every refresh rebuilds
// the display's lines from the target's tree: first the objects that are
// done, then those being worked on, then a final line when the run ends.
#pragma once

#include "cli/watch_loop.h"
#include "spinner/manager.h"

namespace quarnctl::cli {

// Fills the line at `index` (appending one when needed) from one node.
void updateSpinner(const graph::TreeNode& node, spinner::SpinnerManager& display, size_t index);

WatchStatus updateSpinners(const LoopSources& sources, spinner::SpinnerManager& display, const LoopSettings& settings);

}  // namespace quarnctl::cli
