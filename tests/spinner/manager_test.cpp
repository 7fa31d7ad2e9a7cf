#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "spinner/manager.h"
#include "spinner/tput.h"

using namespace std::chrono_literals;
using namespace quarnctl;
using namespace quarnctl::spinner;

namespace {

const std::string kCheck = " \033[32m\u2713\033[0m ";

// A display that draws into memory on a terminal of a given height.
struct Screen {
  explicit Screen(int rows = 0)
      : height(rows),
        manager(
            util::Context::background(),
            [this](std::string_view s) {
              std::lock_guard lock(mutex);
              writes.emplace_back(s);
            },
            [this] { return height; }) {}

  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& w : writes) out += w;
    return out;
  }
  std::string lastWrite() {
    std::lock_guard lock(mutex);
    return writes.empty() ? "" : writes.back();
  }
  void clear() {
    std::lock_guard lock(mutex);
    writes.clear();
  }

  int height;
  std::mutex mutex;
  std::vector<std::string> writes;
  spinnerManager manager;
};

std::string line(const std::string& prefix, const std::string& message) { return prefix + message + "\033[K\r\n"; }

std::string frameOf(Screen& s, bool advance = false) {
  s.clear();
  s.manager.renderFrame(advance);
  EXPECT_EQ(s.writes.size(), 1u) << "a frame is one write";
  return s.lastWrite();
}

}  // namespace

TEST(RenderFrame, NoLinesOnlyClearsTheScreenBelow) {
  Screen s(10);
  EXPECT_EQ(frameOf(s), "\033[J");
}

TEST(RenderFrame, ClipsToTheTerminalHeight) {
  // {rows, lines, first line drawn (1-based)}; rows 0 means unknown height.
  struct Case {
    int rows;
    int lines;
    int first;
  };
  for (Case c : {Case{10, 12, 4}, Case{10, 10, 2}, Case{10, 9, 1}, Case{0, 12, 1}, Case{1, 3, 4}}) {
    SCOPED_TRACE(fmt::format("rows {} lines {}", c.rows, c.lines));
    Screen s(c.rows);
    for (int i = 1; i <= c.lines; ++i) s.manager.AddSpinner(fmt::format("line {}", i));
    std::string want;
    for (int i = c.first; i <= c.lines; ++i) want += line(kCheck, fmt::format("line {}", i));
    want += "\033[J";
    if (c.first <= c.lines) want += cuu(c.lines - c.first + 1);
    EXPECT_EQ(frameOf(s), want);
  }
}

TEST(RenderFrame, PrefixesByStatus) {
  Screen s;
  std::vector<std::pair<spinnerStatus, std::string>> cases = {
      {statusSuccess, " \033[32m\u2713\033[0m "},
      {statusFailure, " \033[31m\u2717\033[0m "},
      {statusSuspended, " \033[33m\u23F8\033[0m "},
      {statusWaiting, " \u231B "},
      {statusInProgress, "\033[34m\u2808\u2801 \033[0m"},
      {static_cast<spinnerStatus>(7), ""},  // a value of no status draws no prefix
  };
  std::string want;
  for (auto& [status, prefix] : cases) {
    s.manager.AddSpinner("m")->SetStatus(status);
    want += line(prefix, "m");
  }
  want += "\033[J" + cuu(static_cast<int>(cases.size()));
  EXPECT_EQ(frameOf(s), want);
}

TEST(RenderFrame, AnimationAdvancesOnlyOnTicks) {
  Screen s;
  s.manager.AddSpinner("busy")->SetStatus(statusInProgress);
  const std::vector<std::string> frames = {"\u2808\u2801", "\u2808\u2811", "\u2808\u2831", "\u2808\u2871",
                                           "\u2880\u2871", "\u2884\u2871", "\u2884\u2871", "\u2886\u2871",
                                           "\u288E\u2871", "\u288E\u2870", "\u288E\u2860", "\u288E\u2840",
                                           "\u288E\u2801", "\u280E\u2801", "\u280A\u2801"};
  auto drawn = [&](const std::string& f) { return line("\033[34m" + f + " \033[0m", "busy") + "\033[J" + cuu(1); };
  // Two full turns: after 15 ticks the first frame is back.
  for (int tick = 0; tick < 30; ++tick) {
    SCOPED_TRACE(tick);
    const std::string& f = frames[tick % 15];
    // Redraws for updates show the same frame again.
    EXPECT_EQ(frameOf(s, false), drawn(f));
    EXPECT_EQ(frameOf(s, false), drawn(f));
    EXPECT_EQ(frameOf(s, true), drawn(f));
  }
  EXPECT_EQ(s.manager.frame(), 0);
}

TEST(Lines, UpdateMessageDropsLineFeedsAddSpinnerKeepsThem) {
  Screen s;
  auto added = s.manager.AddSpinner("first\nsecond\n");
  EXPECT_EQ(added->GetMessage(), "first\nsecond\n");
  auto updated = s.manager.AddSpinner("");
  updated->UpdateMessage("a\nb\n\nc");
  EXPECT_EQ(updated->GetMessage(), "abc");
  updated->UpdateMessagef("{} - {}", "Kustomization/apps", "applied\nrevision");
  EXPECT_EQ(updated->GetMessage(), "Kustomization/apps - appliedrevision");
  EXPECT_EQ(frameOf(s),
            line(kCheck, "first\nsecond\n") + line(kCheck, "Kustomization/apps - appliedrevision") + "\033[J" + cuu(2));
}

TEST(Lines, ControlCharactersAreShownNotInterpreted) {
  Screen s;
  s.manager.AddSpinner("")->UpdateMessage(
      "bad \033[2J\rtext\x7f \xc2\x9b"
      "1m end");
  EXPECT_EQ(frameOf(s), line(kCheck, "bad \\x1b[2J\\x0dtext\\x7f \\u009b1m end") + "\033[J" + cuu(1));
  // Other text outside ASCII is kept as it is.
  Screen u;
  u.manager.AddSpinner("caf\u00e9 \u2713");
  EXPECT_EQ(frameOf(u), line(kCheck, "caf\u00e9 \u2713") + "\033[J" + cuu(1));
}

TEST(Lines, SetSpinnersCountGrowsWithNewLinesAndShrinksFromTheEnd) {
  Screen s;
  auto a = s.manager.AddSpinner("a");
  a->SetStatus(statusFailure);
  s.manager.SetSpinnersCount(3);
  auto lines = s.manager.GetSpinners();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], a);
  EXPECT_EQ(lines[2]->GetMessage(), "");
  EXPECT_EQ(lines[2]->GetStatus(), statusSuccess);
  s.manager.SetSpinnersCount(1);
  EXPECT_EQ(s.manager.GetSpinners(), std::vector<SpinnerPtr>{a});
  // A line dropped from the display stays usable by whoever holds it.
  lines[2]->UpdateMessage("still here");
  s.manager.SetSpinnersCount(0);
  EXPECT_EQ(frameOf(s), "\033[J");
}

TEST(Lifecycle, StopLeavesTheFinalBlockWithCursorShownAndWrappingOn) {
  Screen s(3);
  for (int i = 1; i <= 4; ++i) s.manager.AddSpinner(fmt::format("line {}", i));
  s.manager.Start();
  // Let the render task draw a few ticks; the exact count does not matter.
  std::this_thread::sleep_for(250ms);
  s.manager.Stop();
  std::string out = s.all();
  EXPECT_EQ(out.rfind("\033[?25l\033[?7l", 0), 0u) << "starts by hiding the cursor, wrapping off";
  // The last write is the whole block, not clipped to the height, without
  // moving the cursor up.
  std::string block;
  for (int i = 1; i <= 4; ++i) block += line(kCheck, fmt::format("line {}", i));
  EXPECT_EQ(s.lastWrite(), "\r" + block + "\033[J\033[?25h\033[?7h");
  // The render task restored wrapping and the cursor before the final block.
  auto finalAt = out.rfind(block);
  auto restoredAt = out.rfind("\033[?7h\033[?25h");
  ASSERT_NE(restoredAt, std::string::npos);
  EXPECT_LT(restoredAt, finalAt);
}

TEST(Lifecycle, UpdateRedrawsWithoutBlockingTheSender) {
  Screen s;
  auto l = s.manager.AddSpinner("old");
  s.manager.Start();
  // Many updates in a row never wait for the render task.
  for (int i = 0; i < 10000; ++i) l->UpdateMessagef("msg {}", i);
  // The last message shows up eventually (by an update redraw or a tick).
  std::string want = line(kCheck, "msg 9999");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.all().find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  s.manager.Stop();
  EXPECT_NE(s.all().find(want), std::string::npos);
}

TEST(Lifecycle, StopWithoutStartDrawsTheBlock) {
  Screen s;
  s.manager.AddSpinner("only");
  s.manager.Stop();
  EXPECT_EQ(s.all(), "\r" + line(kCheck, "only") + "\033[J\033[?25h\033[?7h");
}
