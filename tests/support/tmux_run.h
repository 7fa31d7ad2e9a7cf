// One program run in a detached tmux terminal (120x30) for end-to-end tests
// of what a user sees: the screen as text, the raw bytes written to the
// terminal, its cursor and wrapping flags, keys typed, and the exit status.
// Standard error goes to a file so that it does not mix with the screen.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

namespace quarnctl::testing {

// The visible rows of a pane, top to bottom, trailing spaces trimmed.
struct Screen {
  std::vector<std::string> rows;

  // "" past the last row.
  std::string row(int i) const;
  // The first row containing text, or -1.
  int find(const std::string& text) const;
};

class TmuxRun {
 public:
  static bool available();

  // Starts argv in a new terminal and returns once it runs.
  explicit TmuxRun(const std::vector<std::string>& argv, int width = 120, int height = 30);
  ~TmuxRun();
  TmuxRun(const TmuxRun&) = delete;
  TmuxRun& operator=(const TmuxRun&) = delete;

  Screen screen() const;
  // Everything the program wrote to the terminal so far.
  std::string raw() const;
  std::string err() const;
  // "<cursor shown> <wrapping on>", each 0 or 1.
  std::string flags() const;
  int cursorRow() const;
  // Types keys with tmux send-keys, e.g. "C-c".
  void keys(const std::string& keys) const;

  bool waitForExit(std::chrono::milliseconds limit);
  // The exit status, -1 while running.
  int status() const;

  // Polls (generously, for loaded machines) until pred holds for the screen.
  bool eventually(const std::function<bool(const Screen&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The screen and the exit status, for failure messages.
  std::string dump() const;

 private:
  std::string tmux(const std::string& args) const;

  TempDir dir_;
  std::string socket_;
};

}  // namespace quarnctl::testing
