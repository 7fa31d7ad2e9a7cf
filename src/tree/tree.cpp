#include "tree/tree.h"

#include <string_view>

namespace quarnctl::tree {

namespace {

constexpr std::string_view kBranch = "├┄╴";
constexpr std::string_view kLastBranch = "╰┄╴";
constexpr std::string_view kIndent = "┆  ";
constexpr std::string_view kLastIndent = "   ";

// Stateless drawing operations; `levels` holds one entry per ancestor below
// the root, outermost first, true when that ancestor was a last child.
struct printer {
  std::string out;

  void Print(Tree& root) {
    out += root.Text();
    out += '\n';
    // Children are read after the text: rendering may have added some.
    printItems(root.Items(), {});
  }

  void printItems(const std::vector<TreePtr>& items, const std::vector<bool>& levels) {
    // A child's Text may add children to that child (read just after it),
    // never to this list.
    for (size_t i = 0; i < items.size(); ++i) {
      Tree& child = *items[i];
      std::string text = child.Text();
      bool last = i + 1 == items.size();
      printText(text, levels, last);
      if (!child.Items().empty()) {
        std::vector<bool> deeper = levels;
        deeper.push_back(last);
        printItems(child.Items(), deeper);
      }
    }
  }

  void printText(std::string_view text, const std::vector<bool>& levels, bool last) {
    std::string indent;
    for (bool l : levels) indent += l ? kLastIndent : kIndent;
    bool first = true;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out += indent;
      if (first) {
        out += last ? kLastBranch : kBranch;
      } else {
        out += last ? kLastIndent : kIndent;
      }
      out += line;
      out += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
};

}  // namespace

TreePtr New(NodePtr node) { return std::make_shared<Tree>(std::move(node)); }

TreePtr Tree::Add(NodePtr node) {
  auto sub = New(std::move(node));
  items_.push_back(sub);
  return sub;
}

void Tree::AddTree(TreePtr subtree) { items_.push_back(std::move(subtree)); }

std::string Tree::Text() { return node_ ? node_->Text(*this) : std::string(); }

std::string Tree::Print() {
  printer p;
  p.Print(*this);
  return std::move(p.out);
}

}  // namespace quarnctl::tree
