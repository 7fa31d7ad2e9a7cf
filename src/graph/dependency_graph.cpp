#include "graph/dependency_graph.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "flux/qualified_name.h"
#include "graph/link_table.h"
#include "util/logger.h"

namespace quarnctl::graph {

namespace {

util::Error cycleError(const std::string& node, const std::string& dependency, const std::string& explanation) {
  return util::errorf("object {} can't depend on {} as it would create a cycle: {}", node, dependency, explanation);
}

// Whether `node` is among `links`; a set only pays off for long lists.
class LinkSet {
 public:
  explicit LinkSet(const std::vector<TreeNodePtr>& links) : links_(links) {
    if (links.size() > 16) {
      for (const auto& l : links) set_.insert(l.get());
    }
  }
  bool contains(const TreeNode* node) const {
    if (links_.size() > 16) return set_.contains(node);
    for (const auto& l : links_) {
      if (l.get() == node) return true;
    }
    return false;
  }

 private:
  const std::vector<TreeNodePtr>& links_;
  std::unordered_set<const TreeNode*> set_;
};

enum class Walk { Descend, Skip, Stop };

// Walks the links depth first from `root`, in declaration order, each node's
// links before its next sibling. `visit(link, path)` sees every link met,
// with the chain of nodes from `root` to the one holding it, and decides
// whether to go into it. Each node's links are read once, under its own lock,
// and no lock is held while visiting.
template <class Visit>
void walkDepthFirst(const TreeNode& root, Visit&& visit) {
  struct Frame {
    std::vector<TreeNodePtr> deps;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<const TreeNode*> path{&root};
  stack.push_back({root.GetDependencies()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.deps.size()) {
      stack.pop_back();
      path.pop_back();
      continue;
    }
    TreeNodePtr d = top.deps[top.next++];
    switch (visit(d, path)) {
      case Walk::Stop: return;
      case Walk::Skip: break;
      case Walk::Descend:
        stack.push_back({d->GetDependencies()});
        path.push_back(d.get());
        break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TreeNode

TreeNode::TreeNode(flux::FluxObjectPtr object)
    : qualifiedName_(object ? object->QualifiedName() : std::string()),
      nameHash_(std::hash<std::string_view>{}(qualifiedName_)),
      object_(object ? std::move(object) : flux::NewFluxObject(flux::FluxAdapter(), "")) {}

flux::FluxObjectPtr TreeNode::GetObject() const {
  std::lock_guard lock(objectLock_);
  return object_;
}

void TreeNode::SetObject(flux::FluxObjectPtr object) {
  if (!object) return;
  // The old version is released outside the lock: its destructor may be long.
  flux::FluxObjectPtr old;
  {
    std::lock_guard lock(objectLock_);
    old = std::exchange(object_, std::move(object));
  }
}

std::vector<TreeNodePtr> TreeNode::GetDependencies() const {
  std::shared_lock lock(lock_);
  return dependencies_;
}

util::Status TreeNode::resolve(ObjectMap& graph, bool checkCycles) {
  flux::FluxObjectPtr object = GetObject();
  std::vector<std::string> ids = object->ListDependencies();
  std::vector<std::string> missing;
  std::optional<util::Error> failure;
  // The new links are built without this node's lock: the caller keeps other
  // writers out, so the links cannot change meanwhile, and readers go on
  // seeing the old ones. The cycle walks below take other nodes' locks one at
  // a time; holding this node's lock across them would nest node locks in
  // whatever order the graph's links happen to run.
  const std::vector<TreeNodePtr> old = GetDependencies();
  const LinkSet oldLinks(old);
  std::vector<TreeNodePtr> links;
  links.reserve(ids.size());
  for (const auto& id : ids) {
    TreeNodePtr d = graph.findHeld(id);
    if (!d) {
      if (graph.watches(id)) missing.push_back(id);
      continue;
    }
    if (d.get() == this) {
      std::string self = object->DisplayName();
      failure = cycleError(qualifiedName_, d->QualifiedName(), self + " depends on " + self);
      break;
    }
    // A dependency that was linked already cannot reach this node (the graph
    // is acyclic), and nothing reaches a node no link points at: only the
    // remaining cases need the walk. The walk stops at this node's name, so
    // it never reads the links being replaced here.
    if (checkCycles && !dependents_.empty() && !oldLinks.contains(d.get())) {
      DependsOnResult r = d->DependsOn(*object, true);
      if (r.depends) {
        failure = cycleError(qualifiedName_, d->QualifiedName(), r.explanation);
        break;
      }
    }
    links.push_back(std::move(d));
  }
  for (const auto& d : links) ++d->dependents_[this];
  for (const auto& d : old) {
    auto it = d->dependents_.find(this);
    if (--it->second == 0) d->dependents_.erase(it);
  }
  if (links != old) graph.structureChanged();
  {
    std::unique_lock lock(lock_);
    dependencies_ = std::move(links);
  }
  if (!failure) {
    object->SetMissingDependencies(missing);
    missingStale_ = false;
  }
  // The links or (through the missing list) the readiness may have changed.
  graph.markForVerdict(*this);
  graph.noteResolution(*this, failure ? nullptr : &missing, failure.has_value());
  if (failure) return util::fail(std::move(*failure));
  return {};
}

TreeNode::~TreeNode() {
  // The last reference to the head of a long chain would otherwise release
  // the chain by nested destructor calls, one stack frame per link. Links of
  // nodes that go with this one are taken over and released here in a loop.
  std::vector<TreeNodePtr> release = std::move(dependencies_);
  while (!release.empty()) {
    TreeNodePtr n = std::move(release.back());
    release.pop_back();
    if (n.use_count() == 1) {
      std::vector<TreeNodePtr> links = std::move(n->dependencies_);
      n->dependencies_.clear();
      for (auto& d : links) release.push_back(std::move(d));
    }
  }
}

DependsOnResult TreeNode::DependsOn(const flux::FluxObject& object, bool recursive) const {
  const std::string& target = object.QualifiedName();
  // Each node is explored once: a node explored without reaching the target
  // cannot reach it later either.
  std::unordered_set<const TreeNode*> visited{this};
  DependsOnResult out;
  walkDepthFirst(*this, [&](const TreeNodePtr& d, const std::vector<const TreeNode*>& path) {
    if (d->QualifiedName() == target) {
      out.depends = true;
      for (size_t i = 0; i < path.size(); ++i) {
        out.explanation += path[i]->DisplayName();
        out.explanation += " depends on ";
        if (i + 1 < path.size()) {
          out.explanation += path[i + 1]->DisplayName();
          out.explanation += ", ";
        }
      }
      out.explanation += object.DisplayName();
      return Walk::Stop;
    }
    return recursive && visited.insert(d.get()).second ? Walk::Descend : Walk::Skip;
  });
  return out;
}

readyWithDependencies TreeNode::evaluateReadyWithDeps() const {
  if (!Ready()) return readyWithDepsFalse;
  // Read without the node's lock: only the graph's writer, which calls this,
  // changes the links.
  for (const auto& d : dependencies_) {
    readyWithDependencies v = d->getReadyWithDeps();
    if (v != readyWithDepsTrue) return v;
  }
  return readyWithDepsTrue;
}

bool TreeNode::ReadyWithDependencies() const {
  switch (getReadyWithDeps()) {
    case readyWithDepsTrue: return true;
    case readyWithDepsFalse: return false;
    default: util::logf("Warning: readyWithDependencies was not processed for {}", DisplayName()); return false;
  }
}

// ---------------------------------------------------------------------------
// ObjectMap: lookups and list maintenance

ObjectMapPtr ObjectMap::New() { return std::make_shared<ObjectMap>(Private{}); }

bool ObjectMap::watches(std::string_view qualifiedName) const {
  if (watchedNamespace_.empty()) return true;
  auto ns = flux::namespaceOf(qualifiedName);
  // "Kind/name" names no namespace of its own.
  return !ns || *ns == watchedNamespace_;
}

const ObjectMap::Entry* ObjectMap::entry(std::string_view qualifiedName) const {
  auto it = map_.find(NodeName{qualifiedName, std::hash<std::string_view>{}(qualifiedName)});
  return it == map_.end() ? nullptr : &it->second;
}

const ObjectMap::Entry* ObjectMap::entryOf(const TreeNode& node) const {
  auto it = map_.find(nameOf(node));
  return it == map_.end() ? nullptr : &it->second;
}

bool ObjectMap::holds(const TreeNode* node) const {
  const Entry* e = entryOf(*node);
  return e != nullptr && e->node.get() == node;
}

TreeNodePtr ObjectMap::findHeld(std::string_view qualifiedName) const {
  const Entry* e = entry(qualifiedName);
  return e ? e->node : nullptr;
}

void ObjectMap::append(TreeNodePtr node) {
  if (!node) return;
  auto [it, inserted] = map_.try_emplace(nameOf(*node), Entry{node, tree_.size()});
  if (!inserted) return;
  if (sorted_ && !tree_.empty() && !(tree_.back()->QualifiedName() < node->QualifiedName())) sorted_ = false;
  tree_.push_back(std::move(node));
  listChanged();
}

TreeNodePtr ObjectMap::Get(std::string_view qualifiedName) const {
  std::shared_lock lock(lock_);
  return findHeld(qualifiedName);
}

std::vector<TreeNodePtr> ObjectMap::Items() const {
  std::shared_lock lock(lock_);
  return tree_;
}

size_t ObjectMap::Size() const {
  std::shared_lock lock(lock_);
  return tree_.size();
}

void ObjectMap::sortByName() {
  // std::string compares bytes as unsigned values, as the order requires.
  auto byName = [](const TreeNodePtr& a, const TreeNodePtr& b) { return a->QualifiedName() < b->QualifiedName(); };
  if (sorted_) return;
  sorted_ = true;
  if (std::is_sorted(tree_.begin(), tree_.end(), byName)) return;
  std::sort(tree_.begin(), tree_.end(), byName);
  for (size_t i = 0; i < tree_.size(); ++i) held(*tree_[i]).position = i;
  listChanged();
}

// ---------------------------------------------------------------------------
// ObjectMap: the index of nodes waiting for missing dependencies

void ObjectMap::noteResolution(TreeNode& node, const std::vector<std::string>* missing, bool failed) {
  if (failed) {
    unsettled_[&node] = NodeRef{node.weak_from_this()};
    return;
  }
  unsettled_.erase(&node);
  for (const auto& id : *missing) rememberWaiting(id, node);
}

void ObjectMap::rememberWaiting(const std::string& id, TreeNode& node) {
  std::vector<NodeRef>& list = waiting_[id];
  if (!list.empty() && list.back().node.lock().get() == &node) return;
  list.push_back(NodeRef{node.weak_from_this()});
  // Repeated resolutions append the same node again: compact now and then so
  // the list stays proportional to the nodes really waiting.
  if (list.size() >= 16 && (list.size() & (list.size() - 1)) == 0) {
    std::unordered_set<const TreeNode*> seen;
    std::erase_if(list, [&](const NodeRef& r) {
      TreeNodePtr n = r.node.lock();
      return !n || !seen.insert(n.get()).second;
    });
  }
}

// Links the nodes that an insertion of `qualifiedName` can change: those that
// waited for it and those left unsettled. Re-resolving any other node with
// missing dependencies would rebuild exactly the links it has, so they are
// skipped. The order is the list order, as a walk over the whole list would
// have it.
void ObjectMap::relinkWaiting(const std::string& qualifiedName, const TreeNodePtr& fresh,
                              std::vector<util::Error>& errors) {
  std::vector<TreeNodePtr> candidates;
  if (auto it = waiting_.find(qualifiedName); it != waiting_.end()) {
    for (const auto& r : it->second) {
      if (TreeNodePtr n = r.node.lock()) candidates.push_back(std::move(n));
    }
    waiting_.erase(it);
  }
  for (auto it = unsettled_.begin(); it != unsettled_.end();) {
    TreeNodePtr n = it->second.node.lock();
    if (n && holds(n.get())) {
      candidates.push_back(std::move(n));
      ++it;
    } else {
      it = unsettled_.erase(it);
    }
  }
  if (fresh->HasMissingDependencies()) candidates.push_back(fresh);
  std::erase_if(candidates, [&](const TreeNodePtr& n) { return !holds(n.get()); });
  std::sort(candidates.begin(), candidates.end(),
            [&](const TreeNodePtr& a, const TreeNodePtr& b) { return entryOf(*a)->position < entryOf(*b)->position; });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const auto& n : candidates) {
    if (!n->HasMissingDependencies()) continue;
    if (auto st = n->resolve(*this, true); !st) errors.push_back(st.error());
  }
}

// ---------------------------------------------------------------------------
// ObjectMap: writers

StoreResult ObjectMap::Store(flux::FluxObjectPtr object, bool resolveMissing) {
  StoreResult out;
  if (!object) {
    out.error = util::Error("cannot store a null object");
    return out;
  }
  std::unique_lock lock(lock_);
  std::vector<util::Error> errors;
  if (const Entry* e = entry(object->QualifiedName())) {
    TreeNodePtr node = e->node;
    out.previous = node->GetObject();
    node->SetObject(object);
    if (out.previous->Ready() != object->Ready()) markForVerdict(*node);
    if (out.previous->ListDependencies() != object->ListDependencies()) {
      if (auto st = node->resolve(*this, true); !st) errors.push_back(st.error());
    } else {
      for (const auto& id : object->MissingDependencies()) rememberWaiting(id, *node);
      node->missingStale_ = true;
    }
    out.node = std::move(node);
  } else {
    auto node = std::make_shared<TreeNode>(object);
    append(node);
    if (resolveMissing) {
      relinkWaiting(node->QualifiedName(), node, errors);
    } else if (auto it = waiting_.find(node->QualifiedName()); it != waiting_.end()) {
      // Their dependency exists now but they stay unlinked until a later
      // re-resolution, which must not skip them.
      for (auto& r : it->second) {
        if (TreeNodePtr n = r.node.lock()) unsettled_[n.get()] = std::move(r);
      }
      waiting_.erase(it);
    }
    if (auto st = node->resolve(*this, true); !st) errors.push_back(st.error());
    out.node = std::move(node);
  }
  if (!errors.empty()) out.error = util::join(errors);
  out.verdictChanged = refreshVerdicts();
  return out;
}

std::vector<TreeNodePtr> ObjectMap::Remove(const flux::FluxObject& object) {
  std::unique_lock lock(lock_);
  const Entry* e = entry(object.QualifiedName());
  if (e == nullptr) return {};
  TreeNodePtr removed = e->node;
  const size_t position = e->position;

  // Re-linked last to first in list order, as a pass over the list would.
  std::vector<TreeNodePtr> dependents;
  for (const auto& [n, links] : removed->dependents_) dependents.push_back(n->shared_from_this());
  std::sort(dependents.begin(), dependents.end(),
            [&](const TreeNodePtr& a, const TreeNodePtr& b) { return entryOf(*a)->position > entryOf(*b)->position; });
  // The removed node keeps its links for whoever still holds it, but no
  // longer counts as a dependent of anything in the graph.
  for (const auto& d : removed->dependencies_) {
    auto it = d->dependents_.find(removed.get());
    if (it != d->dependents_.end()) d->dependents_.erase(it);
  }

  if (tree_.size() <= 1) {
    tree_.clear();
  } else {
    if (position + 1 < tree_.size()) sorted_ = false;
    tree_[position] = tree_.back();
    tree_.pop_back();
    if (position < tree_.size()) held(*tree_[position]).position = position;
  }
  map_.erase(nameOf(*removed));
  unsettled_.erase(removed.get());
  listChanged();

  for (const auto& n : dependents) (void)n->resolve(*this, true);
  return refreshVerdicts();
}

// Whether the links every node declares (to the nodes present) form no
// cycle. Then no link can be refused, in whatever order nodes are resolved.
// A node that is neither unsettled nor stale is linked to exactly those
// already (its last resolution succeeded, a dependency that came since has
// made it unsettled, and a version stored without one made it stale): its
// links stand for its declarations, which only the others' need reading.
bool ObjectMap::declaredLinksAcyclic() const {
  const size_t n = tree_.size();
  std::vector<std::vector<size_t>> edges(n);
  std::vector<size_t> indegree(n, 0);
  auto edge = [&](size_t from, const Entry* to) {
    if (to == nullptr) return;
    edges[from].push_back(to->position);
    ++indegree[to->position];
  };
  for (size_t i = 0; i < n; ++i) {
    const TreeNode& node = *tree_[i];
    if (needsRelink(node)) {
      for (const auto& id : node.GetObject()->ListDependencies()) edge(i, entry(id));
    } else {
      // The graph's lock keeps writers out: the links can be read unlocked.
      for (const auto& d : node.dependencies_) edge(i, entryOf(*d));
    }
  }
  std::vector<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) ready.push_back(i);
  }
  size_t done = 0;
  while (!ready.empty()) {
    size_t i = ready.back();
    ready.pop_back();
    ++done;
    for (size_t j : edges[i]) {
      if (--indegree[j] == 0) ready.push_back(j);
    }
  }
  return done == n;
}

util::Status ObjectMap::ResolveAll() {
  std::unique_lock lock(lock_);
  std::vector<TreeNodePtr> nodes;
  const bool checkCycles = !declaredLinksAcyclic();
  if (checkCycles) {
    nodes = tree_;
  } else {
    // Without a cycle, resolving a node that is neither unsettled nor stale
    // would give it the links and missing dependencies it has: the others
    // are resolved alone, in list order as a full pass would.
    for (const auto& node : tree_) {
      if (needsRelink(*node)) nodes.push_back(node);
    }
  }
  util::Status status;
  for (const auto& node : nodes) {
    status = node->resolve(*this, checkCycles);
    if (!status) break;
  }
  (void)refreshVerdicts();  // the changes wait in TakeVerdictChanges
  return status;
}

// ---------------------------------------------------------------------------
// ObjectMap: readers building new graphs

ObjectMapPtr ObjectMap::FilterDependencies(std::string_view target) {
  if (target.empty()) return shared_from_this();
  std::shared_lock lock(lock_);
  ObjectMapPtr result = New();
  TreeNodePtr root = findHeld(target);
  if (!root) return result;
  result->append(root);
  // Depth first: each node's dependencies before its next sibling.
  walkDepthFirst(*root, [&](const TreeNodePtr& d, const std::vector<const TreeNode*>&) {
    if (result->entryOf(*d)) return Walk::Skip;
    result->append(d);
    return Walk::Descend;
  });
  return result;
}

ObjectMapPtr ObjectMap::SortDependencies() {
  std::unique_lock lock(lock_);
  sortByName();
  const size_t n = tree_.size();

  // A node is placed in the first pass in which all its dependencies present
  // here are placed: one pass after a dependency listed after it, the same
  // pass as one listed before it. That is computable from the dependencies'
  // passes alone, depth first. Dependencies are taken by name: a node of
  // another graph stands for this graph's node of the same name.
  const LinkTable links(tree_, [&](const TreeNodePtr& d) -> std::optional<std::ptrdiff_t> {
    if (const Entry* e = entryOf(*d)) return static_cast<std::ptrdiff_t>(e->position);
    return std::nullopt;
  });
  std::vector<size_t> pass(n, 1);
  struct {
    std::vector<size_t>& pass;
    bool enter(size_t) { return true; }
    bool follow(size_t i, std::ptrdiff_t link, WalkMark mark) {
      // An open dependency would be a cycle, which the graph never holds.
      const auto j = static_cast<size_t>(link);
      if (mark == WalkMark::Done) pass[i] = std::max(pass[i], pass[j] + (j > i ? 1 : 0));
      return false;
    }
    void leave(size_t) {}
  } passes{pass};
  walkLinks(links, passes);

  // Counting sort by pass; within a pass the list order stays.
  size_t maxPass = 0;
  for (size_t p : pass) maxPass = std::max(maxPass, p);
  std::vector<size_t> firstSlot(maxPass + 2, 0);
  for (size_t p : pass) ++firstSlot[p + 1];
  for (size_t p = 1; p < firstSlot.size(); ++p) firstSlot[p] += firstSlot[p - 1];
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[firstSlot[pass[i]]++] = i;

  ObjectMapPtr result = New();
  result->tree_.reserve(n);
  result->map_.reserve(n);
  for (size_t i : order) result->append(tree_[i]);
  return result;
}

void ObjectMap::ProcessReadyWithDeps() {
  std::unique_lock lock(lock_);
  verdictsLive_ = true;
  verdictPending_.clear();
  // Every node is decided exactly once below, and each one keeps its previous
  // verdict until then: readers never see a node that was decided fall back
  // to unprocessed while this runs. (They did when every node was reset
  // first: a ready target read during the recomputation that another
  // object's change set off was not ready, and no later change of that
  // unrelated object made the run look again.)

  // Passes until nothing is undecided end with: not ready gives false, else
  // the first dependency whose own final verdict is not true decides, else
  // true. Evaluated depth first, each node once. Dependencies that are not
  // nodes of this graph keep the verdict they hold: a link ~k names the k-th
  // of them.
  std::vector<TreeNodePtr> outside;
  const LinkTable links(tree_, [&](const TreeNodePtr& d) -> std::optional<std::ptrdiff_t> {
    outside.push_back(d);
    return ~static_cast<std::ptrdiff_t>(outside.size() - 1);
  });
  std::vector<readyWithDependencies> verdict(tree_.size(), readyWithDepsUnprocessed);
  struct {
    const std::vector<TreeNodePtr>& nodes;
    const std::vector<TreeNodePtr>& outside;
    std::vector<readyWithDependencies>& verdict;
    void decide(size_t i, readyWithDependencies v) {
      verdict[i] = v;
      nodes[i]->setReadyWithDeps(v);
    }
    bool enter(size_t i) {
      if (nodes[i]->Ready()) return true;
      decide(i, readyWithDepsFalse);
      return false;
    }
    bool follow(size_t i, std::ptrdiff_t link, WalkMark mark) {
      readyWithDependencies v;
      if (link < 0) {
        v = outside[static_cast<size_t>(~link)]->getReadyWithDeps();
      } else {
        // An open dependency would be a cycle: leave the node undecided.
        v = mark == WalkMark::Done ? verdict[static_cast<size_t>(link)] : readyWithDepsUnprocessed;
      }
      if (v == readyWithDepsTrue) return false;
      decide(i, v);
      return true;
    }
    void leave(size_t i) { decide(i, readyWithDepsTrue); }
  } evaluation{tree_, outside, verdict};
  walkLinks(links, evaluation);
}

// ---------------------------------------------------------------------------
// ObjectMap: verdicts kept current

std::vector<TreeNodePtr> ObjectMap::refreshVerdicts() {
  std::vector<TreeNodePtr> changed;
  std::vector<TreeNode*> seeds = std::exchange(verdictPending_, {});
  if (!verdictsLive_ || seeds.empty()) return changed;
  const std::uint64_t affected = ++walkMark_;
  const std::uint64_t placed = ++walkMark_;

  // Only the marked nodes and what depends on them can change verdict.
  // Dependents of a node in the graph are in the graph (Remove unlinks the
  // removed node from its dependencies), so none is dangling.
  std::vector<TreeNode*> members;
  for (TreeNode* n : seeds) {
    if (n->walkMark_ == affected || !holds(n)) continue;
    n->walkMark_ = affected;
    members.push_back(n);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    for (const auto& [d, links] : members[i]->dependents_) {
      if (d->walkMark_ == affected) continue;
      d->walkMark_ = affected;
      members.push_back(d);
    }
  }

  // Dependencies first (the graph is acyclic), depth first without recursion.
  std::vector<TreeNode*> order;
  order.reserve(members.size());
  std::vector<std::pair<TreeNode*, size_t>> stack;
  for (TreeNode* start : members) {
    if (start->walkMark_ != affected) continue;
    start->walkMark_ = placed;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [n, next] = stack.back();
      if (next < n->dependencies_.size()) {
        TreeNode* d = n->dependencies_[next++].get();
        if (d->walkMark_ == affected) {
          d->walkMark_ = placed;
          stack.push_back({d, 0});
        }
        continue;
      }
      order.push_back(n);
      stack.pop_back();
    }
  }

  // Each node is decided once, from final verdicts of its dependencies:
  // readers never see a verdict that a later step of this walk corrects.
  for (TreeNode* n : order) {
    readyWithDependencies v = n->evaluateReadyWithDeps();
    if (v == n->getReadyWithDeps()) continue;
    n->setReadyWithDeps(v);
    TreeNodePtr node = n->shared_from_this();
    if (!n->verdictReported_) {
      n->verdictReported_ = true;
      verdictChanges_.push_back(node);
    }
    changed.push_back(std::move(node));
  }
  return changed;
}

std::vector<TreeNodePtr> ObjectMap::TakeVerdictChanges() {
  std::unique_lock lock(lock_);
  for (const auto& n : verdictChanges_) n->verdictReported_ = false;
  return std::exchange(verdictChanges_, {});
}

// ---------------------------------------------------------------------------
// ObjectMap: readers that share what they built

std::shared_ptr<const std::vector<TreeNodePtr>> ObjectMap::Snapshot() const {
  std::shared_lock lock(lock_);
  std::lock_guard cache(cacheLock_);
  if (!snapshot_ || snapshotVersion_ != listVersion_) {
    snapshot_ = std::make_shared<const std::vector<TreeNodePtr>>(tree_);
    snapshotVersion_ = listVersion_;
  }
  return snapshot_;
}

const ObjectMap::CachedTree& ObjectMap::cachedTree(std::string_view target) const {
  if (treeCache_ && treeCache_->version == structureVersion_ && treeCache_->target == target) return *treeCache_;
  CachedTree tree{std::string(target), structureVersion_, nullptr, {}};
  auto nodes = std::make_shared<std::vector<TreeNodePtr>>();
  if (TreeNodePtr root = findHeld(target)) {
    tree.members.insert(root.get());
    nodes->push_back(root);
    // The order of FilterDependencies: each node's dependencies before its next sibling.
    walkDepthFirst(*root, [&](const TreeNodePtr& d, const std::vector<const TreeNode*>&) {
      if (!tree.members.insert(d.get()).second) return Walk::Skip;
      nodes->push_back(d);
      return Walk::Descend;
    });
  }
  tree.nodes = std::move(nodes);
  treeCache_ = std::move(tree);
  return *treeCache_;
}

std::shared_ptr<const std::vector<TreeNodePtr>> ObjectMap::TreeOf(std::string_view target) const {
  if (target.empty()) return Snapshot();
  std::shared_lock lock(lock_);
  std::lock_guard cache(cacheLock_);
  return cachedTree(target).nodes;
}

bool ObjectMap::InTreeOf(std::string_view target, const TreeNode& node) const {
  std::shared_lock lock(lock_);
  if (target.empty()) return holds(&node);
  std::lock_guard cache(cacheLock_);
  return cachedTree(target).members.contains(&node);
}

std::vector<TreeNodePtr> ObjectMap::Dependents(const TreeNode& node) const {
  std::shared_lock lock(lock_);
  std::vector<TreeNodePtr> out;
  if (!holds(&node)) return out;
  for (const auto& [n, links] : node.dependents_) out.push_back(n->shared_from_this());
  std::sort(out.begin(), out.end(),
            [&](const TreeNodePtr& a, const TreeNodePtr& b) { return entryOf(*a)->position < entryOf(*b)->position; });
  return out;
}

}  // namespace quarnctl::graph
