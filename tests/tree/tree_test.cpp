/*
 * Compares, byte for byte, what Print draws for trees built with New, Add and AddTree. Add returns
 * the subtree it made, so tests keep it to hang deeper nodes on or chain directly from it. During
 * printing a node supplies its text through Text and may extend its own tree in that same call,
 * which means children have to be read after the text.
 */
#include "tree/tree.h"

#include <gtest/gtest.h>

using namespace quarnctl::tree;

namespace {

NodePtr text(std::string t) { return std::make_shared<TextNode>(std::move(t)); }

// Adds two children to its own tree the first time it is rendered.
class GrowingNode : public Node {
 public:
  std::string Text(Tree& holder) override {
    // Without this check each further rendering would add another pair of children.
    if (holder.Items().empty()) {
      holder.Add(text("grown-1"));
      holder.Add(text("grown-2"));
    }
    return "grower";
  }
};

}  // namespace

TEST(TreePrint, DrawsBranchesAndIndentation) {
  auto root = New(text("R"));
  auto a = root->Add(text("A"));
  a->Add(text("A1"));
  a->Add(text("A2"));
  // The chained Add puts B1 under B, not under the root. B is the last child, so B1 is indented
  // with blanks, whereas A's children get a `┆` because B still follows A.
  root->Add(text("B"))->Add(text("B1"));
  EXPECT_EQ(root->Print(),
            "R\n"
            "├┄╴A\n"
            "┆  ├┄╴A1\n"
            "┆  ╰┄╴A2\n"
            "╰┄╴B\n"
            "   ╰┄╴B1\n");
}

TEST(TreePrint, MultiLineAndEmptyTexts) {
  struct Case {
    const char* name;
    std::string childText;
    bool last;
    std::string want;
  };
  std::vector<Case> cases = {
      {"two lines, not last", "x\ny", false, "├┄╴x\n┆  y\n"},
      {"two lines, last", "x\ny", true, "╰┄╴x\n   y\n"},
      {"empty text", "", true, "╰┄╴\n"},
      {"trailing newline gives empty last line", "x\n", true, "╰┄╴x\n   \n"},
      {"k newlines give k+1 lines", "a\n\nb", true, "╰┄╴a\n   \n   b\n"},
  };
  for (const auto& c : cases) {
    auto root = New(text("R"));
    root->Add(text(c.childText));
    std::string expectTail = c.want;
    // A following sibling is what makes the child `not last`: its glyph becomes `├` and its second
    // line starts with `┆` instead of a blank.
    if (!c.last) {
      root->Add(text("Z"));
      expectTail += "╰┄╴Z\n";
    }
    EXPECT_EQ(root->Print(), "R\n" + expectTail) << c.name;
  }
}

TEST(TreePrint, RootTextIsNotIndentedAndLoneRootEndsWithNewline) {
  EXPECT_EQ(New(text("only"))->Print(), "only\n");
  // Further lines of the root's text start in the first column, since the root has no branch glyph
  // to line up with.
  auto root = New(text("r1\nr2"));
  root->Add(text("c"));
  EXPECT_EQ(root->Print(), "r1\nr2\n╰┄╴c\n");
}

TEST(TreePrint, ContinuationLinesUnderNestedLevels) {
  auto root = New(text("R"));
  auto a = root->Add(text("A"));
  a->Add(text("x\ny"));
  a->Add(text("z"));
  root->Add(text("B"));
  EXPECT_EQ(root->Print(),
            "R\n"
            "├┄╴A\n"
            "┆  ├┄╴x\n"
            "┆  ┆  y\n"
            "┆  ╰┄╴z\n"
            "╰┄╴B\n");
}

TEST(TreePrint, NodesMayAddChildrenWhileRendering) {
  auto root = New(text("R"));
  root->Add(std::make_shared<GrowingNode>());
  EXPECT_EQ(root->Print(), "R\n╰┄╴grower\n   ├┄╴grown-1\n   ╰┄╴grown-2\n");

  // The root itself may grow too.
  auto growingRoot = New(std::make_shared<GrowingNode>());
  EXPECT_EQ(growingRoot->Print(), "grower\n├┄╴grown-1\n╰┄╴grown-2\n");
}

// One subtree hangs under A and under the root at once. Its indentation must follow from the place
// being drawn, not from anything kept in the subtree: S1 sits two levels deeper than A in one
// place and one level below the root's child in the other.
TEST(TreePrint, SharedSubtreePrintsAtEveryPlace) {
  auto shared = New(text("S"));
  shared->Add(text("S1"));
  auto root = New(text("R"));
  root->Add(text("A"))->AddTree(shared);
  root->AddTree(shared);
  EXPECT_EQ(root->Items().size(), 2u);
  EXPECT_EQ(root->Items()[1], shared);
  EXPECT_EQ(root->Print(),
            "R\n"
            "├┄╴A\n"
            "┆  ╰┄╴S\n"
            "┆     ╰┄╴S1\n"
            "╰┄╴S\n"
            "   ╰┄╴S1\n");
}

TEST(TreePrint, EachDepthAddsThreeCharacters) {
  auto root = New(text("R"));
  auto cur = root;
  const int depth = 200;
  for (int i = 0; i < depth; ++i) cur = cur->Add(text("n"));
  std::string out = root->Print();
  // Last line: (depth-1) indents of three spaces, the glyph and the text.
  size_t lastStart = out.rfind('\n', out.size() - 2) + 1;
  // For a depth of 200 that is 199 * 3 = 597 spaces. The search above starts before the final
  // newline, as it would otherwise find that one and give an empty last line.
  EXPECT_EQ(out.substr(lastStart), std::string(3 * (depth - 1), ' ') + "╰┄╴n\n");
}
