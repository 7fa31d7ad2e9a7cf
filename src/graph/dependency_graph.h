// The dependency graph of watched Flux objects: one TreeNode per qualified
// name, linked to the nodes its object depends on, kept acyclic.
//
// Lock order: the graph lock, then one node lock. A node lock is held only
// while that node's own links are copied or replaced, and never while another
// node lock is taken: walks down a dependency chain copy each node's links in
// turn, and re-linking a node builds its new links (cycle walks included)
// before it locks the node to put them in place.
//
// The graph operations produce the results of the straightforward pass-based
// definitions (repeat passes over the list until nothing changes) in linear
// or near-linear time; tests compare them with those definitions.
//
// Readiness with dependencies is evaluated over the whole graph once
// (ProcessReadyWithDeps, at the end of the initial listing); from then on
// every Store and Remove keeps it current by re-evaluating only the nodes it
// changed and what depends on them, in dependency order, and reports the
// nodes whose verdict changed. A change therefore costs the size of what
// depends on it, not the size of the graph: a driver keeps its sets of
// waiting and progressing objects from those reports (TakeVerdictChanges)
// and reads the list through Snapshot() or TreeOf(), which are rebuilt only
// when nodes or links change, not per change of status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flux/flux_object.h"
#include "util/error.h"
#include "util/spin_lock.h"

namespace quarnctl::graph {

enum readyWithDependencies : std::uint8_t {
  readyWithDepsTrue = 0,
  readyWithDepsFalse = 1,
  readyWithDepsUnprocessed = 2,
};

class LinkTable;
class ObjectMap;
class TreeNode;
using TreeNodePtr = std::shared_ptr<TreeNode>;
using ObjectMapPtr = std::shared_ptr<ObjectMap>;

struct DependsOnResult {
  bool depends = false;
  std::string explanation;  // "A depends on B, B depends on C" (display names)
};

class TreeNode : public std::enable_shared_from_this<TreeNode> {
 public:
  explicit TreeNode(flux::FluxObjectPtr object);
  ~TreeNode();
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // The current version of the object. Safe from any thread; the returned
  // pointer pins that version even if a newer one is stored meanwhile.
  flux::FluxObjectPtr GetObject() const;
  // Puts a newer version of the same resource (same qualified name) in place.
  void SetObject(flux::FluxObjectPtr object);

  // Shorthands for the current object's operations.
  const std::string& QualifiedName() const { return qualifiedName_; }
  std::string DisplayName() const { return GetObject()->DisplayName(); }
  bool Ready() const { return GetObject()->Ready(); }
  std::string Status() const { return GetObject()->Status(); }
  bool Suspended() const { return GetObject()->Suspended(); }
  bool Stalled() const { return GetObject()->Stalled(); }
  bool HasMissingDependencies() const { return GetObject()->HasMissingDependencies(); }

  // A snapshot of the linked dependencies, in declaration order.
  std::vector<TreeNodePtr> GetDependencies() const;

  // Whether this node depends on `object` directly (or, with `recursive`,
  // through a chain of links); the first chain in dependency order is
  // explained.
  DependsOnResult DependsOn(const flux::FluxObject& object, bool recursive) const;

  // The cached verdict: the object is ready and so is every dependency.
  readyWithDependencies getReadyWithDeps() const { return readyWithDeps_.load(); }
  // False, with a warning in the log, while the verdict is not computed.
  bool ReadyWithDependencies() const;

 private:
  friend class LinkTable;
  friend class ObjectMap;

  // Re-links this node from its object's dependency list against `graph`,
  // recording the identifiers not found as missing on the object. Refuses a
  // link that would close a cycle (a self-reference included) with an error;
  // the links made before it stay and the missing list is left as it was.
  // The caller holds the graph's lock.
  util::Status resolve(ObjectMap& graph, bool checkCycles);
  void setReadyWithDeps(readyWithDependencies v) { readyWithDeps_.store(v); }
  // The verdict from the object's readiness and the dependencies' verdicts
  // as they stand. The caller keeps writers out.
  readyWithDependencies evaluateReadyWithDeps() const;
  // Visits the links under the node's lock without copying them.
  template <class F>
  void forEachDependency(F&& visit) const {
    std::shared_lock lock(lock_);
    for (const auto& d : dependencies_) visit(d);
  }

  const std::string qualifiedName_;
  const size_t nameHash_;              // of qualifiedName_, so graph lookups of a node skip hashing
  mutable util::SpinLock objectLock_;  // guards object_
  flux::FluxObjectPtr object_;
  mutable std::shared_mutex lock_;  // guards dependencies_
  std::vector<TreeNodePtr> dependencies_;
  std::atomic<readyWithDependencies> readyWithDeps_{readyWithDepsUnprocessed};
  // Guarded by the graph's lock (only its writers change them):
  // The nodes whose links point here, with how many links each. Empty proves
  // that nothing reaches this node, which spares the cycle walk for the
  // common case of a fresh node; it also finds what a change here affects.
  std::unordered_map<TreeNode*, unsigned> dependents_;
  // Marks of the graph's walks over changed nodes (ObjectMap::refreshVerdicts).
  std::uint64_t walkMark_ = 0;
  bool verdictReported_ = false;  // in the graph's pending verdict changes
  // The object was replaced by a version with the same dependencies and no
  // resolution has computed its missing ones since (ResolveAll must).
  bool missingStale_ = false;
};

struct StoreResult {
  flux::FluxObjectPtr previous;  // null for an object new to the graph
  TreeNodePtr node;              // set even when `error` is
  std::optional<util::Error> error;
  // Once verdicts are kept current (after ProcessReadyWithDeps): the nodes
  // whose readiness with dependencies this store changed, in dependency
  // order (a node new to the graph counts once it has a verdict).
  std::vector<TreeNodePtr> verdictChanged;
};

class ObjectMap : public std::enable_shared_from_this<ObjectMap> {
  struct Private {};

 public:
  static ObjectMapPtr New();
  explicit ObjectMap(Private) {}
  ObjectMap(const ObjectMap&) = delete;
  ObjectMap& operator=(const ObjectMap&) = delete;

  // Inserts the object, or puts it into the node of its name. With
  // `resolveMissing`, nodes waiting for this object get linked to it. The
  // object's status must be computed before: its readiness as stored is what
  // the verdicts are evaluated from.
  StoreResult Store(flux::FluxObjectPtr object, bool resolveMissing);
  // Removes the node of the object's name and re-links its direct
  // dependents. Returns the nodes whose readiness with dependencies changed,
  // as StoreResult::verdictChanged.
  std::vector<TreeNodePtr> Remove(const flux::FluxObject& object);
  // Re-links every node, in list order, with the graph locked for the whole
  // run; stops at the first error. For the end of the initial listing. When
  // the declared links form no cycle, the result of that pass is had by
  // re-linking only the nodes whose links or missing dependencies may be out
  // of date (unsettled, or stored with unchanged dependencies since).
  util::Status ResolveAll();

  TreeNodePtr Get(std::string_view qualifiedName) const;  // null when absent
  std::vector<TreeNodePtr> Items() const;                 // a copy, list order
  size_t Size() const;

  // Reading without copying, for callers that read on every change.
  //
  // The list in list order, shared: the same list is handed out until a node
  // is added or removed or the order changes, so taking it costs nothing at
  // any size. Nodes' objects and verdicts are read live through it.
  std::shared_ptr<const std::vector<TreeNodePtr>> Snapshot() const;
  // The target and, depth first, its transitive dependencies (the order of
  // FilterDependencies); every node for an empty target and none when the
  // target is absent. Rebuilt only after nodes or links changed.
  std::shared_ptr<const std::vector<TreeNodePtr>> TreeOf(std::string_view target) const;
  // Whether `node` is in TreeOf(target): the target itself or one of its
  // transitive dependencies; every node of the graph for an empty target.
  // Constant time while nodes and links stay as they are.
  bool InTreeOf(std::string_view target, const TreeNode& node) const;
  // The nodes linked to `node` (that depend on it directly), in list order.
  std::vector<TreeNodePtr> Dependents(const TreeNode& node) const;
  // The nodes whose readiness with dependencies changed since the last call,
  // each once, removed ones included; for one consumer (the watch driver),
  // which reads their verdicts from the nodes. Empty until
  // ProcessReadyWithDeps ran; that first evaluation reports nothing (the
  // driver starts from the whole graph).
  std::vector<TreeNodePtr> TakeVerdictChanges();

  // The graph itself for an empty target; otherwise a new graph holding the
  // target and, depth first, its transitive dependencies (empty when the
  // target is absent).
  ObjectMapPtr FilterDependencies(std::string_view target);
  // Sorts this graph's list by qualified name, then returns a new graph in
  // which every node comes after its dependencies, by passes.
  ObjectMapPtr SortDependencies();
  // Evaluates every node's readiness with dependencies; from then on Store,
  // Remove and ResolveAll keep the verdicts current.
  void ProcessReadyWithDeps();
  // For a watch of one namespace: a dependency in another namespace is
  // outside what the graph can see, so it is neither linked nor recorded as
  // missing (unknown, not absent). Set before the first Store.
  void SetWatchedNamespace(std::string ns) { watchedNamespace_ = std::move(ns); }

 private:
  friend class TreeNode;

  struct Entry {
    TreeNodePtr node;
    size_t position;
  };
  // A name with its hash: a node's own name carries the hash it cached, so
  // looking a node up neither hashes nor compares its characters.
  struct NodeName {
    std::string_view name;
    size_t hash;
  };
  struct NameHash {
    size_t operator()(const NodeName& n) const noexcept { return n.hash; }
  };
  struct NameEqual {
    bool operator()(const NodeName& a, const NodeName& b) const noexcept {
      return (a.name.data() == b.name.data() && a.name.size() == b.name.size()) || a.name == b.name;
    }
  };
  struct NodeRef {
    std::weak_ptr<TreeNode> node;
  };

  // The caller holds the lock or owns the graph.
  TreeNodePtr findHeld(std::string_view qualifiedName) const;  // null when absent
  void append(TreeNodePtr node);                               // ignored when the name is taken
  const Entry* entry(std::string_view qualifiedName) const;
  const Entry* entryOf(const TreeNode& node) const;
  Entry& held(const TreeNode& node) { return map_.find(nameOf(node))->second; }
  static NodeName nameOf(const TreeNode& node) { return {node.QualifiedName(), node.nameHash_}; }
  bool holds(const TreeNode* node) const;
  // Whether a node's links or missing dependencies may be out of date: it is
  // unsettled, or a version with unchanged dependencies was stored since.
  bool needsRelink(const TreeNode& node) const { return node.missingStale_ || unsettled_.contains(&node); }
  // Called by every resolution against this graph, under its lock.
  void noteResolution(TreeNode& node, const std::vector<std::string>* missing, bool failed);
  void rememberWaiting(const std::string& id, TreeNode& node);
  void relinkWaiting(const std::string& qualifiedName, const TreeNodePtr& fresh, std::vector<util::Error>& errors);
  bool declaredLinksAcyclic() const;
  // Whether an identifier "Kind/namespace/name" lies in the watched namespace.
  bool watches(std::string_view qualifiedName) const;
  void sortByName();
  // The structure changed (nodes, their order or links): cached lists are stale.
  void structureChanged() { ++structureVersion_; }
  void listChanged() {
    ++listVersion_;
    ++structureVersion_;
  }
  // Re-evaluates the verdicts of the nodes marked since the last call and of
  // everything that depends on them; returns those that changed.
  std::vector<TreeNodePtr> refreshVerdicts();
  void markForVerdict(TreeNode& node) {
    if (verdictsLive_) verdictPending_.push_back(&node);
  }

  mutable std::shared_mutex lock_;                                // guards everything below
  std::unordered_map<NodeName, Entry, NameHash, NameEqual> map_;  // keys view the nodes' names
  std::vector<TreeNodePtr> tree_;
  // Whether tree_ is known to be in name order, which spares every refresh
  // the comparison of all names once the live list has been sorted.
  bool sorted_ = true;
  std::string watchedNamespace_;  // empty: every namespace

  // Nodes whose object misses a dependency, by that identifier, so that an
  // insertion re-links only the nodes it can change. Entries may be stale;
  // they are checked when used.
  std::unordered_map<std::string, std::vector<NodeRef>> waiting_;
  // Nodes whose re-resolution may now give a different result although no
  // identifier they wait for was inserted since: their last resolution met a
  // cycle, or an identifier they wait for was stored without re-linking.
  std::unordered_map<const TreeNode*, NodeRef> unsettled_;

  // Set by the first ProcessReadyWithDeps: from then on every node's verdict
  // is current after each writer.
  bool verdictsLive_ = false;
  // Nodes whose readiness or links changed since their verdict was set.
  // May hold removed nodes and repeats; checked when used.
  std::vector<TreeNode*> verdictPending_;
  std::uint64_t walkMark_ = 0;               // the last mark a verdict walk used
  std::vector<TreeNodePtr> verdictChanges_;  // for TakeVerdictChanges
  std::uint64_t structureVersion_ = 0;       // moves on when nodes, their order or links change
  std::uint64_t listVersion_ = 0;            // moves on when nodes or their order change

  // The lists handed out by Snapshot and TreeOf, rebuilt when the structure
  // version moved on. Readers share the graph's lock, so the cache has its own.
  struct CachedTree {
    std::string target;
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<TreeNodePtr>> nodes;
    std::unordered_set<const TreeNode*> members;  // for InTreeOf
  };
  const CachedTree& cachedTree(std::string_view target) const;  // under cacheLock_
  mutable std::mutex cacheLock_;
  mutable std::uint64_t snapshotVersion_ = 0;  // the listVersion_ of snapshot_
  mutable std::shared_ptr<const std::vector<TreeNodePtr>> snapshot_;
  mutable std::optional<CachedTree> treeCache_;
};

}  // namespace quarnctl::graph
