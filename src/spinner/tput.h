// Terminal control sequences and terminal queries on standard output.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::spinner {

inline constexpr std::string_view civis = "\033[?25l";  // hide the cursor
inline constexpr std::string_view cnorm = "\033[?25h";  // show the cursor
inline constexpr std::string_view noWrap = "\033[?7l";  // automatic line wrapping off
inline constexpr std::string_view wrap = "\033[?7h";    // automatic line wrapping on
inline constexpr std::string_view clearEOL = "\033[K";  // clear to the end of the line
inline constexpr std::string_view clearEOS = "\033[J";  // clear to the end of the screen

// "\033[<n>A": moves the cursor up by n rows.
std::string cuu(int rows);

// Whether standard output is a terminal.
bool IsTerminal();

// The number of rows of the terminal on standard output; 0 when it cannot be
// told (not a terminal, or the query fails).
int ttyHeight();

// Writes the whole text to standard output, retrying short writes. Errors are
// ignored: a display that cannot be drawn must not stop the watch.
void writeStdout(std::string_view text);

}  // namespace quarnctl::spinner
