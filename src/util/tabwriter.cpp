#include "util/tabwriter.h"

#include <algorithm>

#include "util/text.h"

namespace quarnctl::util {

void TabWriter::endCell() {
  Cell& cell = lines_.back().back();
  cell.width = displayWidth(cell.text);
}

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      endCell();
      lines_.back().push_back(Cell{});
    } else if (c == '\n') {
      endCell();
      lines_.push_back(Line{Cell{}});
    } else {
      lines_.back().back().text += c;
    }
  }
}

// Lines [line0, line1) lie in one block of every column in widths_. Each run
// of them that has a cell in the next column becomes a block of that column,
// laid out recursively; the lines in between are written as they are.
void TabWriter::format(std::string& out, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    writeLines(out, line0, cur);
    line0 = cur;
    size_t width = options_.minWidth;
    for (; cur < line1; ++cur) {
      const Line& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + options_.padding);
    }
    widths_.push_back(width);
    format(out, line0, cur);
    widths_.pop_back();
    // cur is now the line that ended the block; it has no cell in this
    // column, so the loop may step past it.
    line0 = cur;
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths_.size() && line[j].width < widths_[j]) {
        out.append(widths_[j] - line[j].width, options_.padChar);
      }
    }
    if (i + 1 < lines_.size()) out += '\n';
  }
}

std::string TabWriter::Flush() {
  endCell();
  std::string out;
  format(out, 0, lines_.size());
  lines_.assign(1, Line{Cell{}});
  return out;
}

}  // namespace quarnctl::util
