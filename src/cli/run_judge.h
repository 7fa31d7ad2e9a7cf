// The rules that end a watch run, in one place. The judge reads the graph as
// the driver holds it and answers, for the first look, for each change, for
// each tick and for the end of the run context, whether the run goes on or
// how it ends. It writes nothing and knows no terminal: the views render what
// it decided (watch_view.h), the driver (watch_driver.h) feeds it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/ending.h"
#include "cli/exit_conditions.h"
#include "graph/dependency_graph.h"
#include "informer/flux_informer.h"
#include "util/context.h"
#include "util/duration.h"

namespace quarnctl::cli {

class RevisionGate;

struct RunSettings {
  std::string target;  // "Kind/namespace/name", empty for every object
  std::vector<ExitCondition> exitConditions;
  util::Duration unitTimeout{0};
  bool ignoreSuspended = false;
  bool once = false;
  // `--revision`: the run ends when the gate says so, not when all is ready.
  RevisionGate* revision = nullptr;
};

// Nodes being worked on, by qualified name.
using ProgressSet = std::map<std::string, graph::TreeNodePtr, std::less<>>;

// Ready with its dependencies, or suspended while suspended objects are ignored.
bool isDone(const graph::TreeNode& node, const RunSettings& settings);
// Shown as being worked on: not hidden as suspended, and every dependency ready.
bool showResource(const graph::TreeNode& node, const RunSettings& settings);

struct ProgressUpdate {
  ProgressSet progress;
  bool allDone = true;
};
ProgressUpdate computeProgressUpdate(graph::ObjectMap& objects, const RunSettings& settings);

// An object of the target's tree that waits for suspended dependencies that
// are not ready. With --ignore-suspended these are hidden and never done, so
// without this the object would be neither shown nor named when the run ends.
struct BlockedNode {
  graph::TreeNodePtr node;
  std::vector<std::string> suspended;  // qualified names, sorted
};
// Empty unless suspended objects are ignored.
std::vector<BlockedNode> blockedBySuspended(graph::ObjectMap& objects, const RunSettings& settings);

// The target's tree in dependency order.
std::vector<graph::TreeNodePtr> targetTree(graph::ObjectMap& objects, std::string_view target);

// The first look at the graph: the target's tree in dependency order, cut
// before the node that ends the run when one does.
struct FirstLook {
  std::vector<graph::TreeNodePtr> tree;
  std::optional<Ending> ending;
};

// What one change means for the run.
struct Change {
  enum Kind {
    Ignored,  // outside the target's tree: nothing to show
    Deleted,  // the object is gone; `name` says which
    Unknown,  // not in the graph (any more); `name` and `object` say which
    Changed,  // a change of `node` to show
  } kind = Ignored;
  std::string name;
  graph::TreeNodePtr node;
  flux::FluxObjectPtr object;
  std::optional<Ending> ending;
};

class RunJudge {
 public:
  RunJudge(graph::ObjectMap& objects, const RunSettings& settings);

  FirstLook firstLook();
  // One change taken from the informer's queue.
  Change onChange(const informer::ObjEvent& event);
  // After a batch of changes, the endings that only the whole tree shows, in
  // the order they are taken: an exit condition (which a dependency's change
  // may have made possible), all ready, --once.
  std::vector<Ending> afterChanges();
  // The one-second tick: unit timeouts, over the target's tree.
  std::optional<Ending> onTick() const;
  // The run context ended: timeout, interrupt, or another end.
  Ending onContextEnd(const util::Context& ctx) const;
  // Whether an ending decided on an earlier state still holds on the graph
  // as it is now.
  bool stillHolds(const Ending& ending) const;

  // What the run waits for, from the nodes not done as last counted: a
  // waiting block costs what waits, not the size of the tree. A node done
  // since (its change not taken yet) is left out. Before the first look,
  // from the whole tree.
  ProgressUpdate progress() const;
  std::vector<graph::TreeNodePtr> tree() const { return targetTree(objects_, settings_.target); }
  const RunSettings& settings() const { return settings_; }

 private:
  using NodeList = std::shared_ptr<const std::vector<graph::TreeNodePtr>>;
  using NodeSet = std::unordered_set<const graph::TreeNode*>;
  using NodeMap = std::unordered_map<const graph::TreeNode*, graph::TreeNodePtr>;

  // Counts every node of `tree` from scratch: at the start, and when nodes
  // or links changed.
  void recount(const NodeList& tree);
  // The first of `nodes` (those of the tree) whose exit condition matches.
  std::optional<Ending> exitConditionIn(const std::vector<graph::TreeNodePtr>& nodes) const;
  // The gate's ending on the graph as it is now, if it has one.
  std::optional<Ending> revisionEnding() const;

  graph::ObjectMap& objects_;
  const RunSettings& settings_;
  // The target's tree as last counted, and its nodes that are not done. A
  // change costs what it touched, not the size of the tree: only the nodes
  // that changed and those whose readiness with dependencies changed are
  // counted again, unless the tree itself changed.
  NodeList tree_;
  NodeMap notDone_;
  // Nodes shown as changed since the last afterChanges().
  std::vector<graph::TreeNodePtr> changed_;
  // A change in the target's tree (every change without a target) since the
  // last afterChanges().
  bool treeChanged_ = false;
  // A change shown since the first look (what ends a run with --once).
  bool changedSinceLook_ = false;
  // --revision: any change since the last afterChanges(), in the tree or not.
  bool revisionChanged_ = false;
};

}  // namespace quarnctl::cli
