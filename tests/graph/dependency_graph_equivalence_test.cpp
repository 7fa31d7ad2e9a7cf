// The graph computes its results with linear-time algorithms and an index of
// waiting nodes, and keeps verdicts current by re-evaluating only what a
// change reaches; these tests replay random histories against a literal
// pass-based implementation that re-evaluates everything after every change,
// and require identical outcomes, down to which verdicts each change moved.
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "graph/dependency_graph.h"
#include "graph/stored_objects.h"

namespace quarnctl::graph {
namespace {

using namespace quarnctl::flux;

using flux::testing::gitRepository;
using flux::testing::json;
using flux::testing::kustomization;
using testing::names;

// ---------------------------------------------------------------------------
// Reference: every operation exactly as defined, passes and full walks.

struct RefNode {
  std::string qn;
  FluxObjectPtr obj;
  // Raw links in the order the object lists its dependencies; that order decides the explanation
  // found first and the depth-first listing.
  std::vector<RefNode*> deps;
  readyWithDependencies verdict = readyWithDepsUnprocessed;
};

class RefGraph {
 public:
  RefNode* get(const std::string& qn) const {
    auto it = byName_.find(qn);
    return it == byName_.end() ? nullptr : it->second;
  }

  // Walks the links depth first and returns the first chain found, comparing qualified names
  // rather than node addresses. With a linked to b and b to c, asking a about c recurses into b
  // and prepends a's step: "a depends on b, b depends on c". The recursion ends because update
  // refuses any link that would close a cycle.
  DependsOnResult dependsOn(const RefNode& n, const FluxObject& o, bool recursive) const {
    for (RefNode* d : n.deps) {
      if (d->qn == o.QualifiedName()) return {true, n.obj->DisplayName() + " depends on " + o.DisplayName()};
      if (recursive) {
        DependsOnResult r = dependsOn(*d, o, true);
        if (r.depends) {
          return {true, n.obj->DisplayName() + " depends on " + d->obj->DisplayName() + ", " + r.explanation};
        }
      }
    }
    return {};
  }

  // Rebuilds the node's links from nothing. A cycle returns at once: links accepted earlier in the
  // list stay, later ones are not tried, and the missing list is not written, because that happens
  // only after the whole loop.
  std::optional<std::string> update(RefNode& n) {
    n.deps.clear();
    std::vector<std::string> missing;
    for (const auto& id : n.obj->ListDependencies()) {
      RefNode* d = get(id);
      if (d == nullptr) {
        missing.push_back(id);
        continue;
      }
      std::string explanation;
      // A self-reference needs its own case: the link is not in n.deps yet, so the search below
      // would not find the node among its own dependencies.
      if (d == &n) {
        explanation = n.obj->DisplayName() + " depends on " + n.obj->DisplayName();
      } else if (DependsOnResult r = dependsOn(*d, *n.obj, true); r.depends) {
        explanation = r.explanation;
      }
      if (!explanation.empty()) {
        return "object " + n.qn + " can't depend on " + d->qn + " as it would create a cycle: " + explanation;
      }
      n.deps.push_back(d);
    }
    n.obj->SetMissingDependencies(missing);
    return std::nullopt;
  }

  // Returns the replaced version, or null for a new name, with every refusal in the order it
  // arose. A refused link does not keep the object from being stored.
  std::pair<FluxObjectPtr, std::vector<std::string>> store(FluxObjectPtr obj, bool resolveMissing) {
    std::vector<std::string> errors;
    auto note = [&](std::optional<std::string> e) {
      if (e) errors.push_back(*e);
    };
    if (RefNode* n = get(obj->QualifiedName())) {
      FluxObjectPtr previous = n->obj;
      n->obj = obj;
      // With an unchanged list the links are kept and nothing is resolved, so the new version does
      // not receive the missing list that its predecessor had.
      if (previous->ListDependencies() != obj->ListDependencies()) note(update(*n));
      return {previous, errors};
    }
    all_.push_back(std::make_unique<RefNode>(RefNode{obj->QualifiedName(), obj, {}}));
    RefNode* n = all_.back().get();
    tree_.push_back(n);
    byName_[n->qn] = n;
    if (resolveMissing) {
      // Waiting nodes are linked before the new node resolves its own dependencies. If a waits for
      // b and b is stored depending on a, a gets its link first and the refusal falls on b.
      for (RefNode* m : tree_) {
        if (m->obj->HasMissingDependencies()) note(update(*m));
      }
    }
    note(update(*n));
    return {nullptr, errors};
  }

  void remove(const FluxObject& obj) {
    RefNode* n = get(obj.QualifiedName());
    if (n == nullptr) return;
    // Dependents have to be collected while the node is still linked and listed; they are relinked
    // only after it has gone.
    std::vector<RefNode*> dependents;
    size_t position = 0;
    for (size_t i = 0; i < tree_.size(); ++i) {
      if (dependsOn(*tree_[i], obj, false).depends) dependents.push_back(tree_[i]);
      if (tree_[i]->qn == obj.QualifiedName()) position = i;
    }
    if (tree_.size() <= 1) {
      tree_.clear();
    } else {
      // The last node fills the gap, so removal changes the order: removing b from [repo, c, b, a,
      // z] leaves [repo, c, z, a]. The graph's own list is compared in order and must do the same.
      tree_[position] = tree_.back();
      tree_.pop_back();
    }
    // Must come before the updates below, so that the lookup fails and the dependents record this
    // name as missing.
    byName_.erase(obj.QualifiedName());
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) (void)update(**it);
  }

  // Stops at the first refusal, leaving the nodes after it with the links they had; the graph must
  // stop with the same message and the same links.
  std::optional<std::string> resolveAll() {
    for (RefNode* n : std::vector<RefNode*>(tree_)) {
      if (auto e = update(*n)) return e;
    }
    return std::nullopt;
  }

  // Starts from scratch and repeats passes until every node is decided. In the order [a, b, repo],
  // where a depends on b and b on repo, the first pass decides only repo, the second b and the
  // third a.
  void process() {
    for (RefNode* n : tree_) n->verdict = readyWithDepsUnprocessed;
    // A pass that decides nothing would repeat forever; the graph never
    // allows that, and the comparison then reports the difference.
    for (bool undecided = true, progress = true; undecided && progress;) {
      undecided = false;
      progress = false;
      for (RefNode* n : tree_) {
        if (n->verdict != readyWithDepsUnprocessed) continue;
        n->verdict = readyWithDepsTrue;
        if (!n->obj->Ready()) {
          n->verdict = readyWithDepsFalse;
        } else {
          for (RefNode* d : n->deps) {
            // The first dependency that is not true passes on its verdict. If that is still
            // unprocessed, this node stays undecided for a later pass, even when a false one
            // follows in the list.
            if (d->verdict != readyWithDepsTrue) {
              n->verdict = d->verdict;
              break;
            }
          }
        }
        undecided = undecided || n->verdict == readyWithDepsUnprocessed;
        progress = progress || n->verdict != readyWithDepsUnprocessed;
      }
    }
  }

  // Sorts the list itself by name, a lasting effect that the later order comparison also sees.
  // Each pass then places the nodes whose dependencies are placed, including those placed earlier
  // in the same pass: for A depending on C, the first pass yields B and C, the second A.
  std::vector<std::string> sort() {
    std::sort(tree_.begin(), tree_.end(), [](RefNode* a, RefNode* b) { return a->qn < b->qn; });
    std::vector<std::string> placed;
    std::set<std::string> inResult;
    while (placed.size() < tree_.size()) {
      for (RefNode* n : tree_) {
        if (inResult.contains(n->qn)) continue;
        bool held = false;
        for (RefNode* d : n->deps) held = held || (!inResult.contains(d->qn) && byName_.contains(d->qn));
        if (!held) {
          placed.push_back(n->qn);
          inResult.insert(n->qn);
        }
      }
    }
    return placed;
  }

  // Lists the target first, then its dependencies depth first, each name once at its first visit.
  // An unknown target gives an empty list.
  std::vector<std::string> filter(const std::string& target) const {
    std::vector<std::string> out;
    RefNode* root = get(target);
    if (root == nullptr) return out;
    std::set<std::string> seen{root->qn};
    out.push_back(root->qn);
    std::function<void(RefNode*)> all = [&](RefNode* n) {
      for (RefNode* d : n->deps) {
        if (seen.insert(d->qn).second) {
          out.push_back(d->qn);
          all(d);
        }
      }
    };
    all(root);
    return out;
  }

  const std::vector<RefNode*>& items() const { return tree_; }

 private:
  std::vector<std::unique_ptr<RefNode>> all_;  // removed nodes stay alive, as links may refer to them
  std::vector<RefNode*> tree_;
  std::map<std::string, RefNode*> byName_;
};

// ---------------------------------------------------------------------------
// Random histories

class History {
 public:
  explicit History(unsigned seed) : rng_(seed) {}

  // Draws from 0 to n - 1, both included, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // Names k0..k(n-1) and the repository; dependencies point mostly "down" so
  // that long chains, fans and diamonds form, and sometimes up (cycles),
  // to themselves or to objects that never exist.
  json randomObject(int size) {
    if (pick(size + 1) == size) return gitRepository("x", "repo", chance(80));
    int i = pick(size);
    std::vector<std::string> deps;
    int count = pick(4);
    for (int k = 0; k < count; ++k) {
      int roll = pick(100);
      // For k0 there is nothing lower to choose, so rolls under 70 fall through to the next branch
      // and pick any name, itself included.
      if (roll < 70 && i > 0) {
        deps.push_back("k" + std::to_string(pick(i)));
      } else if (roll < 85) {
        deps.push_back("k" + std::to_string(pick(size)));
      } else if (roll < 90) {
        deps.push_back("k" + std::to_string(i));
      } else {
        deps.push_back("elsewhere/ghost");
      }
    }
    return kustomization("x", "k" + std::to_string(i), deps, chance(75));
  }

 private:
  std::mt19937 rng_;
};

// Compares the lists in order first, because the loop pairs nodes by index. A failed ASSERT leaves
// only this function; replay notices it through HasFailure.
void expectSameState(const ObjectMap& graph, const RefGraph& ref, const std::string& where) {
  std::vector<TreeNodePtr> items = graph.Items();
  std::vector<std::string> refNames;
  for (RefNode* n : ref.items()) refNames.push_back(n->qn);
  ASSERT_EQ(names(items), refNames) << where;
  for (size_t i = 0; i < items.size(); ++i) {
    RefNode* r = ref.items()[i];
    const TreeNodePtr& n = items[i];
    std::vector<std::string> refLinks;
    for (RefNode* d : r->deps) refLinks.push_back(d->qn);
    EXPECT_EQ(names(n->GetDependencies()), refLinks) << where << " links of " << r->qn;
    EXPECT_EQ(n->GetObject()->MissingDependencies(), r->obj->MissingDependencies()) << where << " " << r->qn;
    EXPECT_EQ(n->Status(), r->obj->Status()) << where << " " << r->qn;
    EXPECT_EQ(n->Ready(), r->obj->Ready()) << where << " " << r->qn;
    EXPECT_EQ(n->getReadyWithDeps(), r->verdict) << where << " verdict of " << r->qn;
  }
}

std::map<std::string, readyWithDependencies> verdicts(const RefGraph& ref) {
  std::map<std::string, readyWithDependencies> out;
  for (RefNode* n : ref.items()) out[n->qn] = n->verdict;
  return out;
}

// The names whose verdict differs between two states of the reference (a
// node new to the graph had none).
std::set<std::string> moved(const std::map<std::string, readyWithDependencies>& before,
                            const std::map<std::string, readyWithDependencies>& after) {
  std::set<std::string> out;
  // Goes through the later state only, so a node removed by the change is not counted as moved.
  for (const auto& [qn, v] : after) {
    auto it = before.find(qn);
    if (v != (it == before.end() ? readyWithDepsUnprocessed : it->second)) out.insert(qn);
  }
  return out;
}

std::set<std::string> nameSet(const std::vector<TreeNodePtr>& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n->QualifiedName());
  return out;
}

// Runs one seeded history on both graphs in lockstep, comparing results after each operation and
// the complete state at the end of the step. The seed and step in every message are enough to find
// the failing history again.
void replay(unsigned seed, int size, int steps) {
  History h(seed);
  ObjectMapPtr graph = ObjectMap::New();
  RefGraph ref;
  // The informer's life: an initial listing stored without re-linking,
  // one re-resolution of everything, then live events.
  bool initialized = false;
  // From 0 to 2 * size - 1 steps belong to the initial listing; for size 14 that is at most 27.
  // With 0, both sides are resolved while still empty.
  const int initialSteps = h.pick(size * 2);
  for (int step = 0; step < steps; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    if (!initialized && step >= initialSteps) {
      util::Status st = graph->ResolveAll();
      std::optional<std::string> refErr = ref.resolveAll();
      ASSERT_EQ(st ? std::optional<std::string>() : st.error().message(), refErr) << where;
      initialized = true;
      graph->ProcessReadyWithDeps();
      ref.process();
    }
    // From here on the graph keeps its verdicts current by itself; the
    // reference re-evaluates everything after each change.
    const auto before = verdicts(ref);
    const int op = h.pick(100);
    // Until initialized, every step stores, whatever was drawn. Afterwards about half store, 12 in
    // 100 remove, and the rest evaluate, query or re-resolve.
    if (op < 50 || !initialized) {
      json object = h.randomObject(size);
      FluxAdapter adapter = flux::testing::decode(object);
      // Each side needs its own object, because storing writes the missing dependencies into it; a
      // shared one would let one graph's result overwrite the other's.
      FluxObjectPtr mine = NewFluxObject(adapter, "x");
      FluxObjectPtr theirs = NewFluxObject(adapter, "x");
      // The status is computed before storing, as the informer does.
      TreeNodePtr held = graph->Get(mine->QualifiedName());
      RefNode* refHeld = ref.get(theirs->QualifiedName());
      mine->computeStatus(held ? held->GetObject().get() : nullptr);
      theirs->computeStatus(refHeld ? refHeld->obj.get() : nullptr);
      StoreResult r = graph->Store(mine, initialized);
      auto [refPrevious, refErrors] = ref.store(theirs, initialized);
      ASSERT_EQ(r.previous == nullptr, refPrevious == nullptr) << where;
      ASSERT_TRUE(r.node) << where;
      std::string refText;
      // One store can refuse several links, such as those of waiting nodes and the new node's own;
      // their messages are expected joined by line breaks, in order.
      for (const auto& e : refErrors) refText += (refText.empty() ? "" : "\n") + e;
      EXPECT_EQ(r.error ? r.error->message() : "", refText) << where;
      if (initialized) {
        ref.process();
        EXPECT_EQ(nameSet(r.verdictChanged), moved(before, verdicts(ref))) << where;
      }
    } else if (op < 62) {
      json object = h.randomObject(size);
      // The drawn name may not be stored at all. Then neither side may change, and the set of
      // moved verdicts must be empty.
      FluxObjectPtr gone = NewFluxObject(flux::testing::decode(object), "x");
      std::vector<TreeNodePtr> changed = graph->Remove(*gone);
      ref.remove(*gone);
      ref.process();
      EXPECT_EQ(nameSet(changed), moved(before, verdicts(ref))) << where;
    } else if (op < 72) {
      // A full evaluation on verdicts that are already current must move nothing, which the check
      // of reported changes below confirms.
      graph->ProcessReadyWithDeps();
      ref.process();
    } else if (op < 80) {
      std::vector<std::string> want = ref.sort();
      ASSERT_EQ(names(graph->SortDependencies()->Items()), want) << where;
    } else if (op < 88) {
      // The target may be absent, in which case the trees are empty and no node may claim to be in
      // them.
      std::string target = h.chance(90) ? "Kustomization/x/k" + std::to_string(h.pick(size)) : "GitRepository/x/repo";
      const std::vector<std::string> tree = ref.filter(target);
      ASSERT_EQ(names(graph->FilterDependencies(target)->Items()), tree) << where;
      ASSERT_EQ(names(*graph->TreeOf(target)), tree) << where;
      const std::set<std::string> members(tree.begin(), tree.end());
      for (const auto& n : *graph->Snapshot()) {
        EXPECT_EQ(graph->InTreeOf(target, *n), members.contains(n->QualifiedName()))
            << where << " " << n->QualifiedName();
      }
      ObjectMapPtr sub = graph->FilterDependencies(target);
      // A filtered graph contains every dependency of its members, so sorting it must place them
      // all and lose none.
      ASSERT_EQ(names(sub->SortDependencies()->Items()).size(), sub->Size()) << where;
    } else if (op < 97) {
      std::vector<TreeNodePtr> items = graph->Items();
      if (items.empty()) continue;
      ASSERT_EQ(names(*graph->Snapshot()), names(items)) << where;
      for (const auto& a : items) {
        std::vector<std::string> dependents;
        // Finds direct dependents by asking every node in list order, so the graph must return
        // them in that order too.
        for (const auto& n : items) {
          if (n->DependsOn(*a->GetObject(), false).depends) dependents.push_back(n->QualifiedName());
        }
        EXPECT_EQ(names(graph->Dependents(*a)), dependents) << where << " dependents of " << a->QualifiedName();
      }
      for (const auto& a : items) {
        // The second node is drawn at random and may be the first one itself.
        const TreeNodePtr& b = items[h.pick(static_cast<int>(items.size()))];
        bool recursive = h.chance(70);
        DependsOnResult mine = a->DependsOn(*b->GetObject(), recursive);
        DependsOnResult theirs = ref.dependsOn(*ref.get(a->QualifiedName()), *b->GetObject(), recursive);
        EXPECT_EQ(mine.depends, theirs.depends) << where;
        EXPECT_EQ(mine.explanation, theirs.explanation) << where;
      }
    } else {
      util::Status st = graph->ResolveAll();
      std::optional<std::string> refErr = ref.resolveAll();
      ASSERT_EQ(st ? std::optional<std::string>() : st.error().message(), refErr) << where;
      if (initialized) ref.process();
    }
    // What a driver learns of the step, whatever the operation was.
    std::set<std::string> reported = nameSet(graph->TakeVerdictChanges());
    if (initialized) {
      EXPECT_EQ(reported, moved(before, verdicts(ref))) << where;
    }
    expectSameState(*graph, ref, where);
    // Once the two have diverged, later steps would only repeat the same difference.
    if (::testing::Test::HasFailure()) return;
  }
}

// Instrumented builds (the sanitizer step) set QUARNCTL_RANDOM_CASES_DIVISOR
// to replay every n-th history only: the plain build replays them all.
unsigned seedStep() {
  const char* divisor = std::getenv("QUARNCTL_RANDOM_CASES_DIVISOR");
  int n = divisor != nullptr ? std::atoi(divisor) : 1;
  // Never returns 0, which would keep the seed loops from advancing: an unset variable, text that
  // is no number (atoi gives 0) and negative values all become 1.
  return n > 1 ? static_cast<unsigned>(n) : 1u;
}

TEST(GraphEquivalence, SmallGraphsManyHistories) {
  // A step coprime with 9 still draws every graph size.
  for (unsigned seed = 1; seed <= 400; seed += seedStep()) {
    // Sizes run from 4 to 12 and follow from the seed: seed 9 gives 4, seed 1 gives 5, seed 8
    // gives 12.
    replay(seed, 4 + static_cast<int>(seed % 9), 80);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GraphEquivalence, LargerGraphsLongHistories) {
  // Forty seeds with 14 names and 300 steps each, leaving far more live events after the initial
  // listing than the short histories do.
  for (unsigned seed = 1000; seed < 1040; seed += seedStep()) {
    replay(seed, 14, 300);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quarnctl::graph
