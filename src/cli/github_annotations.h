// GitHub Actions: the tree and the change lines folded in a group of the job
// log, and when the run is over one `::error` annotation per object that
// failed or was still waited for, which GitHub marks on the run's page. The
// lines go where the log lines go (standard error), in their order.
#pragma once

#include <string>
#include <vector>

#include "cli/ending.h"
#include "cli/run_record.h"
#include "cli/watch_view.h"

namespace quarnctl::cli {

// GitHub shows at most ten error annotations of a step.
inline constexpr size_t kAnnotationLimit = 10;

// The workflow commands of the ending: an error per object that failed or
// was waited for ("title=Kind/namespace/name", the reason and message, then
// the leaf of its why chain), at most kAnnotationLimit, then a notice of how
// many more; an error for the run itself when it failed with no object to
// blame. None when the run succeeded.
std::vector<std::string> annotationLines(const Ending& ending, const RunRecord& record);

// The group's first line, "::group::quarnctl watch: <target>".
std::string groupLine(const std::string& target);

class GithubAnnotations : public WatchView {
 public:
  GithubAnnotations(const RunSettings& settings, RunRecorder& recorder) : settings_(settings), recorder_(recorder) {}
  // Told before the log view, so that the group holds the tree and the
  // changes and ends before the run's last words.
  void started(const FirstLook& look) override;
  void ended(const Ending& ending, const RunJudge& judge) override;
  void finished(const Ending& ending) override;

 private:
  const RunSettings& settings_;
  RunRecorder& recorder_;
  bool grouped_ = false;
};

}  // namespace quarnctl::cli
