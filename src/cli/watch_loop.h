// What the two watch loops (log mode and spinner mode) share: their settings,
// the progress set of the objects being worked on, and how a run ends
// (watch_status.h).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_conditions.h"
#include "cli/json_events.h"
#include "cli/watch_status.h"
#include "graph/dependency_graph.h"
#include "informer/flux_informer.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/ticker.h"

namespace quarnctl::cli {

struct LoopSettings {
  std::string target;  // "Kind/namespace/name", empty for every object
  std::vector<ExitCondition> exitConditions;
  util::Duration unitTimeout{0};
  bool ignoreSuspended = false;
  bool once = false;
  JsonEvents* jsonEvents = nullptr;  // `-o json`: told of every change the loop sees
};

// What a loop waits on besides the run context.
struct LoopSources {
  util::ContextPtr ctx;
  graph::ObjectMap* objects;
  informer::ObjEventQueue* events;
  util::Ticker* ticks;
  // Held while the end of the run is decided; none in tests of the loops alone.
  informer::TreeInformer* informer = nullptr;
};

// Keeps the informer from changing the graph while the lock lives (an empty
// lock without an informer).
std::unique_lock<std::mutex> holdChanges(const LoopSources& sources);

// Nodes being worked on, by qualified name.
using ProgressSet = std::map<std::string, graph::TreeNodePtr, std::less<>>;

// Ready with its dependencies, or suspended while suspended objects are ignored.
bool isDone(const graph::TreeNode& node, const LoopSettings& settings);
// Shown as being worked on: not hidden as suspended, and every dependency ready.
bool showResource(const graph::TreeNode& node, const LoopSettings& settings);

struct ProgressUpdate {
  ProgressSet progress;
  bool allDone = true;
};
ProgressUpdate computeProgressUpdate(graph::ObjectMap& objects, const LoopSettings& settings);

// An object of the target's tree that waits for suspended dependencies that
// are not ready. With --ignore-suspended these are hidden and never done, so
// without this the object would be neither shown nor named when the run ends.
struct BlockedNode {
  graph::TreeNodePtr node;
  std::vector<std::string> suspended;  // qualified names, sorted
};
// Empty unless suspended objects are ignored.
std::vector<BlockedNode> blockedBySuspended(graph::ObjectMap& objects, const LoopSettings& settings);

// The target's tree in dependency order.
std::vector<graph::TreeNodePtr> targetTree(graph::ObjectMap& objects, std::string_view target);

// Text from the cluster made safe for one log line: control characters, line
// feeds included, are shown escaped, so that a message cannot forge a line.
std::string visible(std::string_view text);
// Pads with spaces to `width` characters (code points); never cuts.
std::string padRight(std::string_view text, size_t width);

}  // namespace quarnctl::cli
