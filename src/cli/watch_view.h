// A presentation of a watch run: log lines, the live display, JSON lines,
// the summary, the report. Views decide nothing; they are told what the judge
// decided, in this order: started, then changes and refreshes, then ended
// (the driver's last word, while the informer is held, so that started and
// ended describe one graph), and once the run is over, finished with the
// ending the process exits on. A run that could not start is only finished.
#pragma once

#include <vector>

#include "cli/run_judge.h"

namespace quarnctl::cli {

class WatchView {
 public:
  virtual ~WatchView() = default;
  // The first look at the graph. When it ends the run, ended() follows.
  virtual void started(const FirstLook&) {}
  // One change to show (never an ignored one).
  virtual void changed(const Change&) {}
  // After a batch of changes (`treeChanged`: something of the watched tree
  // changed) or on a tick (`treeChanged` false).
  virtual void refresh(const RunJudge&, bool /*treeChanged*/) {}
  // The last word of the run, on the graph it ended on.
  virtual void ended(const Ending&, const RunJudge&) {}
  // After the run: the informer no longer changes the graph, the report was
  // written (`reportFailure` says when it was not).
  virtual void finished(const Ending&) {}
};

// Several views of one run, told the same things in turn.
class ViewList : public WatchView {
 public:
  explicit ViewList(std::vector<WatchView*> views) : views_(std::move(views)) {}
  void started(const FirstLook& look) override {
    for (auto* v : views_) v->started(look);
  }
  void changed(const Change& change) override {
    for (auto* v : views_) v->changed(change);
  }
  void refresh(const RunJudge& judge, bool treeChanged) override {
    for (auto* v : views_) v->refresh(judge, treeChanged);
  }
  void ended(const Ending& ending, const RunJudge& judge) override {
    for (auto* v : views_) v->ended(ending, judge);
  }
  void finished(const Ending& ending) override {
    for (auto* v : views_) v->finished(ending);
  }

 private:
  std::vector<WatchView*> views_;
};

}  // namespace quarnctl::cli
