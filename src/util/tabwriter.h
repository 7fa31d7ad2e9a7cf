// Aligns tab-separated cells into columns, the way Go's text/tabwriter does
// with no flags: a cell followed by a tab is padded to the width of its column
// block; the text after a line's last tab is written unchanged.
//
// A column block is a run of consecutive lines that all have a cell in that
// column (and lie in one block of the column before), so a line with fewer
// cells ends the blocks of the columns it lacks. Widths count code points, so
// multi-byte glyphs count as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarnctl::util {

class TabWriter {
 public:
  struct Options {
    size_t minWidth = 0;
    size_t padding = 1;
    char padChar = ' ';
  };

  TabWriter() = default;
  explicit TabWriter(Options options) : options_(options) {}

  // Buffers text; lines end at "\n" and may arrive in pieces.
  void Write(std::string_view text);
  // Lays out everything buffered (a final line without "\n" is written
  // without one) and returns it.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  // Every cell but the last is tab-terminated.
  using Line = std::vector<Cell>;

  void format(std::string& out, size_t line0, size_t line1);
  void writeLines(std::string& out, size_t line0, size_t line1);
  void endCell();

  Options options_;
  std::vector<Line> lines_{Line{Cell{}}};
  std::vector<size_t> widths_;
};

}  // namespace quarnctl::util
