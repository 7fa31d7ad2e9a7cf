// Log mode: the watch presentation for output that is not a terminal. It logs
// the target's tree once, then one line per relevant change, a block naming
// the objects being worked on when that set changes, and a last line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/watch_driver.h"
#include "cli/watch_view.h"

namespace quarnctl::cli {

// " │  <display name padded>  <status>" for the first `limit` entries, then
// " │  … and N more" for the rest.
void logSummary(const ProgressSet& progress, size_t limit = SIZE_MAX);

class LogView : public WatchView {
 public:
  explicit LogView(const RunSettings& settings) : settings_(settings) {}

  void started(const FirstLook& look) override;
  void changed(const Change& change) override;
  void refresh(const RunJudge& judge, bool treeChanged) override;
  void ended(const Ending& ending, const RunJudge& judge) override;
  void finished(const Ending& ending) override;

 private:
  void logEnding(const Ending& ending);
  void logWaitingBlock(const RunJudge& judge, bool force);
  void logRevision();

  const RunSettings& settings_;
  ProgressSet lastReported_;
  bool blockPending_ = false;                           // the watched tree changed since the last block
  std::chrono::steady_clock::time_point lastLookAt_{};  // at the waiting set
  std::string lastRevisionLine_;                        // --revision: the gate's line last logged
};

// Drives a run with the log view alone.
Ending logResources(const LoopSources& sources, const RunSettings& settings);

// Pads with spaces to `width` characters (code points); never cuts.
std::string padRight(std::string_view text, size_t width);

}  // namespace quarnctl::cli
