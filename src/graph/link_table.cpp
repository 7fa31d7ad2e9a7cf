/*
 * Maps node addresses to list positions through a linear-probing hash table, filled once and then
 * only read.
 */
#include "graph/link_table.h"

namespace quarnctl::graph {

PositionIndex::PositionIndex(const std::vector<TreeNodePtr>& nodes) {
  // A power of two lets mask_ wrap probes, and staying at most half full guarantees find an empty
  // slot to stop at: 9 nodes get 32 slots.
  size_t capacity = 16;
  while (capacity < nodes.size() * 2) capacity <<= 1;
  mask_ = capacity - 1;
  slots_.assign(capacity, Slot{});
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t s = slotOf(nodes[i].get());
    while (slots_[s].node != nullptr) s = (s + 1) & mask_;
    slots_[s] = {nodes[i].get(), i};
  }
}

std::optional<size_t> PositionIndex::find(const TreeNode* node) const {
  for (size_t s = slotOf(node);; s = (s + 1) & mask_) {
    if (slots_[s].node == node) return slots_[s].position;
    if (slots_[s].node == nullptr) return std::nullopt;
  }
}

size_t PositionIndex::slotOf(const TreeNode* node) const {
  auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  // Folds the product's high bits down, because the mask keeps only low ones.
  x ^= x >> 33;
  return static_cast<size_t>(x) & mask_;
}

}  // namespace quarnctl::graph
