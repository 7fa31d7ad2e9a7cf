// Log mode: the watch presentation for output that is not a terminal. It logs
// the target's tree once, then one line per relevant change.
#pragma once

#include "cli/watch_loop.h"

namespace quarnctl::cli {

// " │  <display name padded>  <status>" for every entry.
void logSummary(const ProgressSet& progress);

WatchStatus logResources(const LoopSources& sources, const LoopSettings& settings);

}  // namespace quarnctl::cli
