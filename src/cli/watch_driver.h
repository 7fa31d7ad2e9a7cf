// The watch driver: one loop for every view. It waits on the informer's
// changes, the one-second tick and the run context, asks the judge what each
// means, and tells the view. An ending is decided while the informer is held,
// on the graph as it stands after every change still queued was taken in, so
// the last lines, the summary, the JSON result and the report all describe
// the graph the run ended on.
#pragma once

#include <mutex>

#include "cli/run_judge.h"
#include "cli/watch_view.h"
#include "graph/dependency_graph.h"
#include "informer/flux_informer.h"
#include "util/context.h"
#include "util/ticker.h"

namespace quarnctl::cli {

// What the loop waits on besides the run context.
struct LoopSources {
  util::ContextPtr ctx;
  graph::ObjectMap* objects;
  informer::ObjEventQueue* events;
  util::Ticker* ticks;
  // Held while the end of the run is decided; none in tests of the loop alone.
  informer::TreeInformer* informer = nullptr;
};

// Keeps the informer from changing the graph while the lock lives (an empty
// lock without an informer).
std::unique_lock<std::mutex> holdChanges(const LoopSources& sources);

// Runs the watch until it ends; returns how it ended.
Ending driveWatch(const LoopSources& sources, const RunSettings& settings, WatchView& view);

}  // namespace quarnctl::cli
