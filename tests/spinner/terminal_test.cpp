// Runs the spinner display in a real terminal (tmux, 80x10) and checks what
// the screen shows while it runs and after Stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed (scripts/setup)";
    dir_ = fs::path(QUARNCTL_BINARY_DIR) / "tests" / "spinner" / "terminal";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = fmt::format("quarnctl-spinner-test-{}", ::getpid());
  }
  void TearDown() override {
    if (!socket_.empty()) run(tmux("kill-server") + " 2>/dev/null");
  }
  std::string tmux(const std::string& args) const { return fmt::format("tmux -L {} -f /dev/null {}", socket_, args); }
  std::vector<std::string> screen() const {
    std::string text = run(tmux("capture-pane -p -t demo"));
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      rows.push_back(text.substr(start, nl - start));
    return rows;
  }
  // "cursor shown, wrapping on, cursor row"
  std::string cursor() const {
    std::string s = run(tmux("display -p -t demo '#{cursor_flag} #{wrap_flag} #{cursor_y}'"));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  template <class Pred>
  bool eventually(Pred pred) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
  fs::path dir_;
  std::string socket_;
};

// Row i shows line first + i, with any prefix before it.
bool showsLines(const std::vector<std::string>& rows, int first, int last, const std::string& lastText) {
  if (rows.size() < static_cast<size_t>(last - first + 1)) return false;
  for (int n = first; n <= last; ++n) {
    const std::string& row = rows[static_cast<size_t>(n - first)];
    std::string want = n == last ? lastText : fmt::format("line {}", n);
    if (row.size() < want.size() || row.compare(row.size() - want.size(), want.size(), want) != 0) return false;
  }
  return true;
}

}  // namespace

TEST_F(Terminal, DrawsTheLastRowsInPlaceAndLeavesTheBlockOnStop) {
  fs::path info = dir_ / "info", stop = dir_ / "stop";
  std::string command = fmt::format("{} {} {} 12", SPINNER_DEMO, info.string(), stop.string());
  ASSERT_EQ(std::system(tmux(fmt::format("new-session -d -s demo -x 80 -y 10 '{}'", command)).c_str()), 0);

  ASSERT_TRUE(eventually([&] { return readFile(info).find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(info), "terminal=true height=10\n");

  // 12 lines on 10 rows: lines 4 to 12 from the top row, the cursor back on
  // the top row, hidden, wrapping off. The update removed the line feed.
  ASSERT_TRUE(eventually([&] { return showsLines(screen(), 4, 12, "line12 updated"); }))
      << fmt::format("{}", fmt::join(screen(), "\n"));
  EXPECT_EQ(screen()[9], "");
  EXPECT_TRUE(eventually([&] { return cursor() == "0 0 0"; })) << cursor();

  std::ofstream(stop) << "stop\n";
  ASSERT_TRUE(eventually([&] { return readFile(info).find("stopped") != std::string::npos; }));
  // The whole block is drawn once more below its start, so the screen
  // scrolled: its last 9 lines are visible above the cursor, which is shown
  // with wrapping on again.
  EXPECT_TRUE(eventually([&] { return showsLines(screen(), 4, 12, "line12 updated"); }))
      << fmt::format("{}", fmt::join(screen(), "\n"));
  EXPECT_EQ(cursor(), "1 1 9");
}
