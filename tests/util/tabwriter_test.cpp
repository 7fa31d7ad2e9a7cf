/*
 * Checks that tab-separated cells are laid out in columns padded with spaces. Text goes in through
 * Write and the aligned result comes out of Flush, since a later line can still widen a column.
 */
#include "util/tabwriter.h"

#include <gtest/gtest.h>

using quarnctl::util::TabWriter;

namespace {
std::string align(std::string_view in) {
  TabWriter w;
  w.Write(in);
  return w.Flush();
}
}  // namespace

TEST(TabWriter, Layouts) {
  struct Case {
    const char* name;
    std::string in;
    // In the first case the widest cell of column 0 is ccc, so the column is 3 + 1 = 4 wide and
    // "a" gets three spaces.
    std::string want;
  };
  std::vector<Case> cases = {
      {"columns padded to widest cell plus one", "a\tbb\tc\nccc\td\te\n", "a   bb c\nccc d  e\n"},
      {"trailing cell is not aligned", "a\tlong trailing\nbbbb\tx\n", "a    long trailing\nbbbb x\n"},
      {"tab-terminated last cell is padded", "a\tb\t\nccc\td\t\n", "a   b \nccc d \n"},
      {"empty cells become spaces", "\tx\t\nlong\t\t\n", "     x \nlong   \n"},
      {"code points, not bytes", "├┄╴a\tX\t\nabcd\tY\t\n", "├┄╴a X \nabcd Y \n"},
      {"a line without tabs ends every block", "a\tb\t\nplain\nlonger\tc\t\n", "a b \nplain\nlonger c \n"},
      {"fewer cells end only the missing columns",
       // Column 0 stays one block; column 1 is split by the middle line.
       "a\tb\t\ncc\tdddd\t\neee\tmore\nf\tg\t\n", "a   b    \ncc  dddd \neee more\nf   g \n"},
      {"final line without newline", "a\tb\nxyz", "a b\nxyz"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(align(c.in), c.want) << c.name;
}

TEST(TabWriter, TextMayArriveInPiecesAndWriterIsReusable) {
  TabWriter w;
  // The pieces break after a tab and inside the word "longer", which must still count as one cell
  // of six characters.
  w.Write("a\t");
  w.Write("b\nlon");
  w.Write("ger\tc\n");
  EXPECT_EQ(w.Flush(), "a      b\nlonger c\n");
  w.Write("x\ty\n");
  // Widths from the first flush must not linger, or x would be padded to seven.
  EXPECT_EQ(w.Flush(), "x y\n");
}
