// The GitHub job summary: Markdown appended to the file $GITHUB_STEP_SUMMARY
// names, which GitHub renders on the run's page. A headline (the outcome,
// the target, the revision, how long the run took), the watched tree as a
// Mermaid flowchart coloured by state, and a table of its objects with those
// not ready first.
#pragma once

#include <string>

#include "cli/ending.h"
#include "cli/run_record.h"
#include "cli/watch_view.h"

namespace quarnctl::cli {

std::string stepSummary(const Ending& ending, const RunRecord& record);

class StepSummaryView : public WatchView {
 public:
  StepSummaryView(std::string path, RunRecorder& recorder) : path_(std::move(path)), recorder_(recorder) {}
  // A summary that cannot be appended is one log line: the run's outcome
  // does not depend on it.
  void finished(const Ending& ending) override;

 private:
  std::string path_;
  RunRecorder& recorder_;
};

}  // namespace quarnctl::cli
