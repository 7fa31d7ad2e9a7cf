// A small text tree: nodes render their own text (and may add children while
// doing so), trees hold them, and Print draws the whole tree with light
// box-drawing branch glyphs. The printer knows nothing about columns; callers
// that want a table align the printed lines afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarnctl::tree {

class Tree;
using TreePtr = std::shared_ptr<Tree>;

class Node {
 public:
  virtual ~Node() = default;
  // The node's text; may hold line feeds (each line is printed on its own).
  // `holder` is the tree that holds this node: a node may add children to it
  // while rendering, and they are printed beneath it in the same printout.
  virtual std::string Text(Tree& holder) = 0;
};
using NodePtr = std::shared_ptr<Node>;

// A node and its ordered children. A subtree may be added in several places
// (it is printed at each) but never beneath itself.
class Tree {
 public:
  explicit Tree(NodePtr node) : node_(std::move(node)) {}

  // Appends a new subtree holding `node` and returns it, so that the caller
  // can add beneath it.
  TreePtr Add(NodePtr node);
  // Appends `subtree` itself (shared, not copied).
  void AddTree(TreePtr subtree);
  const std::vector<TreePtr>& Items() const { return items_; }
  const NodePtr& Node() const { return node_; }
  // The whole tree rendered: the root's text unchanged, then its descendants.
  std::string Print();
  std::string Text();

 private:
  NodePtr node_;
  std::vector<TreePtr> items_;
};

TreePtr New(NodePtr node);

// A node with fixed text, for headings and tests.
class TextNode : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text(Tree&) override { return text_; }

 private:
  std::string text_;
};

}  // namespace quarnctl::tree
