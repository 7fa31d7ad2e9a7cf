// The report page, embedded at build time from page.html: a list of text
// pieces, each followed by the name of the value that goes after it ("data",
// "endDate", or empty after the last piece).
#pragma once

#include <span>
#include <string_view>

namespace quarnctl::report {

struct PagePiece {
  std::string_view text;
  std::string_view slot;
};

// The template named "base".
std::span<const PagePiece> basePage();

}  // namespace quarnctl::report
