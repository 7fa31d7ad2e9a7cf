#include "cli/watch_driver.h"

#include <optional>
#include <vector>

#include "cli/revision_gate.h"
#include "util/logger.h"

namespace quarnctl::cli {

std::unique_lock<std::mutex> holdChanges(const LoopSources& sources) {
  if (sources.informer == nullptr) return {};
  return sources.informer->HoldChanges();
}

namespace {

// How many queued changes are taken in before the tree is looked at again
// and the view refreshed: a long burst still lets ticks, the run context and
// the display through.
constexpr size_t kMaxBatch = 1024;

class Driver {
 public:
  Driver(const LoopSources& sources, const RunSettings& settings, WatchView& view)
      : sources_(sources), settings_(settings), judge_(*sources.objects, settings), view_(view) {}

  Ending run() {
    {
      util::LogBatch lines;
      auto hold = holdChanges(sources_);
      auto look = judge_.firstLook();
      view_.started(look);
      if (look.ending) return finish(*look.ending);
    }
    for (;;) {
      size_t which = util::select({sources_.events, sources_.ticks, sources_.ctx.get()});
      // What one wake-up shows goes out in one write, before the next wait.
      util::LogBatch lines;
      if (which == 2) {
        auto hold = holdChanges(sources_);
        takeQueued();
        return finish(judge_.onContextEnd(*sources_.ctx));
      }
      if (which == 1) {
        if (!sources_.ticks->tryReceive()) continue;
        view_.refresh(judge_, false);
        if (auto ending = judge_.onTick()) {
          auto hold = holdChanges(sources_);
          takeQueued();
          return finish(*ending);
        }
        continue;
      }
      Batch batch;
      take(batch, kMaxBatch);
      if (batch.endings.empty()) {
        if (batch.shown) view_.refresh(judge_, true);
        continue;
      }
      if (auto ending = endWith(std::move(batch))) return *ending;
    }
  }

 private:
  struct Batch {
    std::vector<Ending> endings;  // in the order they were called for
    // The target's own change that would end the run: shown with the ending,
    // or as an ordinary change when the ending no longer holds.
    std::vector<Change> held;
    bool shown = false;  // some change was shown
  };

  // Takes in up to `limit` queued changes, showing each, and collects the
  // endings they call for.
  void take(Batch& batch, size_t limit) {
    for (size_t n = 0; n < limit; ++n) {
      auto event = sources_.events->tryReceive();
      if (!event) break;
      Change change = judge_.onChange(*event);
      if (change.kind == Change::Ignored) continue;
      batch.shown = true;
      if (change.ending) {
        batch.endings.push_back(*change.ending);
        if (change.ending->targetChanged) {
          batch.held.push_back(std::move(change));
          continue;
        }
      }
      view_.changed(change);
    }
    auto more = judge_.afterChanges();
    batch.endings.insert(batch.endings.end(), std::make_move_iterator(more.begin()),
                         std::make_move_iterator(more.end()));
  }

  // Shows the changes still queued, without ending on them: the run ends for
  // another reason. Call while holding.
  void takeQueued() {
    Batch batch;
    take(batch, SIZE_MAX);
    for (const auto& change : batch.held) view_.changed(change);
  }

  // The endings of a batch were read from the graph while the informer went
  // on. Holding it, the changes still queued (which led to that graph) are
  // taken in first, then the first ending that still holds is taken. Nothing
  // when none holds any longer: the run goes on.
  std::optional<Ending> endWith(Batch batch) {
    auto hold = holdChanges(sources_);
    take(batch, SIZE_MAX);
    for (const auto& ending : batch.endings) {
      if (!judge_.stillHolds(ending)) continue;
      if (!ending.targetChanged) {
        for (const auto& change : batch.held) view_.changed(change);
      }
      return finish(ending);
    }
    for (const auto& change : batch.held) view_.changed(change);
    view_.refresh(judge_, true);
    return std::nullopt;
  }

  // Keeps the informer's later changes out of the graph the run ended on
  // (the summary, the JSON result and the report read it). Call while holding.
  Ending finish(Ending ending) {
    if (settings_.revision) ending.revision = settings_.revision->Last();
    view_.ended(ending, judge_);
    if (sources_.informer) sources_.informer->StopChanges();
    return ending;
  }

  const LoopSources& sources_;
  const RunSettings& settings_;
  RunJudge judge_;
  WatchView& view_;
};

}  // namespace

Ending driveWatch(const LoopSources& sources, const RunSettings& settings, WatchView& view) {
  return Driver(sources, settings, view).run();
}

}  // namespace quarnctl::cli
