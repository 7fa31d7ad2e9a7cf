// A presentation of a watch run: log lines, the live display, JSON lines.
// Views decide nothing; the driver tells them what the judge decided, in
// this order: started, then changes and refreshes, then one ending. The
// informer is held during started and ended, so both describe one graph.
#pragma once

#include <vector>

#include "cli/run_judge.h"

namespace quarnctl::cli {

class WatchView {
 public:
  virtual ~WatchView() = default;
  // The first look at the graph. When it ends the run, ended() follows.
  virtual void started(const FirstLook& look) = 0;
  // One change to show (never an ignored one).
  virtual void changed(const Change& change) = 0;
  // After a batch of changes (`treeChanged`: something of the watched tree
  // changed) or on a tick (`treeChanged` false).
  virtual void refresh(const RunJudge& judge, bool treeChanged) = 0;
  // The last word of the run.
  virtual void ended(const Ending& ending, const RunJudge& judge) = 0;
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

 private:
  std::vector<WatchView*> views_;
};

}  // namespace quarnctl::cli
