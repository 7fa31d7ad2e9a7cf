// The links of a graph's nodes as positions in its list, and one depth-first
// walk over them: the whole-graph passes (dependency order, readiness with
// dependencies) run on this flat form, which stays in cache where chasing the
// nodes' own pointers and locks would not. Internal to the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/dependency_graph.h"

namespace quarnctl::graph {

// Positions of a graph's nodes by address: a flat table probed in place.
class PositionIndex {
 public:
  explicit PositionIndex(const std::vector<TreeNodePtr>& nodes);
  std::optional<size_t> find(const TreeNode* node) const;

 private:
  struct Slot {
    const TreeNode* node = nullptr;
    size_t position = 0;
  };
  size_t slotOf(const TreeNode* node) const;

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Every node's links, all lists in one array. A link to a node of the list is
// its position; a link to any other node is what `outside(node)` makes of it:
// a position, a negative value of the caller's, or nullopt to leave it out.
class LinkTable {
 public:
  template <class Outside>
  LinkTable(const std::vector<TreeNodePtr>& nodes, Outside&& outside) : first_(nodes.size() + 1, 0) {
    const PositionIndex index(nodes);
    links_.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->forEachDependency([&](const TreeNodePtr& d) {
        if (auto j = index.find(d.get())) {
          links_.push_back(static_cast<std::ptrdiff_t>(*j));
        } else if (std::optional<std::ptrdiff_t> link = outside(d)) {
          links_.push_back(*link);
        }
      });
      first_[i + 1] = links_.size();
    }
  }

  size_t size() const { return first_.size() - 1; }
  std::span<const std::ptrdiff_t> links(size_t i) const {
    return std::span(links_).subspan(first_[i], first_[i + 1] - first_[i]);
  }

 private:
  std::vector<size_t> first_;
  std::vector<std::ptrdiff_t> links_;
};

// Where a node stands in a walk. A link to an Open node would close a cycle.
enum class WalkMark : std::uint8_t { New, Open, Done };

// Visits every node once, depth first from each unvisited node in list order:
// a node's links are followed, in order, before the node is finished.
//   bool hooks.enter(i)    false finishes the node at once, links unread
//   bool hooks.follow(i, link, mark)
//                          called once per link after its target was walked
//                          (mark Done, Open for a cycle; Done for links outside
//                          the list); true finishes node i early
//   void hooks.leave(i)    node i finished after all its links
template <class Hooks>
void walkLinks(const LinkTable& table, Hooks&& hooks) {
  std::vector<WalkMark> mark(table.size(), WalkMark::New);
  std::vector<std::pair<size_t, size_t>> stack;  // node, next link
  auto enter = [&](size_t i) {
    mark[i] = WalkMark::Open;
    if (hooks.enter(i)) {
      stack.push_back({i, 0});
    } else {
      mark[i] = WalkMark::Done;
    }
  };
  for (size_t start = 0; start < table.size(); ++start) {
    if (mark[start] != WalkMark::New) continue;
    enter(start);
    while (!stack.empty()) {
      auto [i, next] = stack.back();
      const auto links = table.links(i);
      if (next == links.size()) {
        stack.pop_back();
        mark[i] = WalkMark::Done;
        hooks.leave(i);
        continue;
      }
      const std::ptrdiff_t link = links[next];
      const bool inside = link >= 0;
      if (inside && mark[static_cast<size_t>(link)] == WalkMark::New) {
        enter(static_cast<size_t>(link));  // the link is followed once it is walked
        continue;
      }
      ++stack.back().second;
      if (hooks.follow(i, link, inside ? mark[static_cast<size_t>(link)] : WalkMark::Done)) {
        stack.pop_back();
        mark[i] = WalkMark::Done;
      }
    }
  }
}

}  // namespace quarnctl::graph
