/*
 * Builds the cursor-up sequence, queries the terminal through isatty and the TIOCGWINSZ ioctl, and
 * writes text straight to the descriptor, past any stdio buffer.
 */
#include "spinner/tput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/files.h"

namespace quarnctl::spinner {

std::string cuu(int rows) { return fmt::format("\033[{}A", rows); }

bool IsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int ttyHeight() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

void writeStdout(std::string_view text) { (void)util::writeAll(STDOUT_FILENO, text); }

}  // namespace quarnctl::spinner
