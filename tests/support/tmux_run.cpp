/*
 * Runs a program under a tmux server of its own and reads back what a user would see. The
 * constructor writes a shell script, starts it in a detached session, attaches a pipe to the pane
 * and only then creates the file the script waits for. Later calls either send tmux commands to
 * the same socket name or read the files that the script and the pipe leave in the temporary
 * folder. The destructor kills the server in its body, so the pane is gone before the folder
 * member is removed.
 */
#include "support/tmux_run.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace quarnctl::testing {

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) { return runProcess({"sh", "-c", command}).out; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wraps s in single quotes for sh. A quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'. An empty s gives '', which still counts as one
// argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Screen::row(int i) const {
  return i >= 0 && static_cast<size_t>(i) < rows.size() ? rows[static_cast<size_t>(i)] : "";
}

int Screen::find(const std::string& text) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool TmuxRun::available() { return !run("command -v tmux").empty(); }

TmuxRun::TmuxRun(const std::vector<std::string>& argv, int width, int height) {
  // The process id keeps test binaries running side by side apart, and the atomic counter does the
  // same for runs within one binary.
  static std::atomic<int> counter{0};
  socket_ = fmt::format("quarnctl-e2e-{}-{}", ::getpid(), counter++);
  std::string command;
  for (const auto& a : argv) command += shellQuote(a) + " ";
  // The program starts only once the pane's output is piped to a file, so
  // that the raw capture holds its first byte. A trapped interrupt keeps
  // the shell alive to record the status; the program gets the default
  // action back.
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "trap 'true' INT\n"
      "while [ ! -e {0}/go ]; do sleep 0.05; done\n"
      "{1} 2>{0}/err\n"
      "echo $? > {0}/status.tmp && mv {0}/status.tmp {0}/status\n"
      "exec sleep 3600\n",
      dir_.path(), command);
  std::ofstream(dir_.file("run.sh")) << script;
  std::filesystem::permissions(dir_.file("run.sh"), std::filesystem::perms::owner_all);
  if (std::system(
          tmux(fmt::format("new-session -d -s run -x {} -y {} {}", width, height, shellQuote(dir_.file("run.sh"))))
              .c_str()) != 0) {
    throw std::runtime_error("tmux new-session failed");
  }
  if (std::system(tmux(fmt::format("pipe-pane -t run {}", shellQuote("cat >> " + dir_.file("raw")))).c_str()) != 0) {
    throw std::runtime_error("tmux pipe-pane failed");
  }
  std::ofstream(dir_.file("go")) << "go\n";
}

TmuxRun::~TmuxRun() { run(tmux("kill-server") + " 2>/dev/null"); }

std::string TmuxRun::tmux(const std::string& args) const {
  return fmt::format("tmux -u -L {} -f /dev/null {}", socket_, args);
}

Screen TmuxRun::screen() const {
  std::string text = run(tmux("capture-pane -p -t run"));
  Screen s;
  size_t start = 0;
  // Only text ended by a newline becomes a row. Blank lines are kept as empty rows, so row indexes
  // match positions on the screen.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    s.rows.push_back(trimmed(text.substr(start, nl - start)));
  }
  return s;
}

std::string TmuxRun::raw() const { return readFile(dir_.file("raw")); }

std::string TmuxRun::err() const { return readFile(dir_.file("err")); }

std::string TmuxRun::flags() const { return trimmed(run(tmux("display -p -t run '#{cursor_flag} #{wrap_flag}'"))); }

int TmuxRun::cursorRow() const { return std::atoi(run(tmux("display -p -t run '#{cursor_y}'")).c_str()); }

void TmuxRun::keys(const std::string& keys) const { run(tmux("send-keys -t run " + keys)); }

bool TmuxRun::waitForExit(std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (status() >= 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A last look after the deadline catches a status written during the final sleep, and makes a
  // zero limit check once.
  return status() >= 0;
}

int TmuxRun::status() const {
  // The script renames status.tmp into place, so this finds either no file or a complete number. A
  // missing file reads as empty and gives -1.
  std::string s = readFile(dir_.file("status"));
  return s.empty() ? -1 : std::atoi(s.c_str());
}

bool TmuxRun::eventually(const std::function<bool(const Screen&)>& pred, std::chrono::milliseconds limit) const {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (pred(screen())) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred(screen());
}

std::string TmuxRun::dump() const {
  std::string out = fmt::format("exit status {}, stderr: {}\nscreen:\n", status(), err());
  for (const auto& r : screen().rows) out += "|" + r + "\n";
  return out;
}

}  // namespace quarnctl::testing
