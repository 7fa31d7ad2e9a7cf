// The real quarnctl binary in spinner mode: `watch` on a tmux terminal
// against the in-process test cluster, checked on the screen as a user sees
// it and in the raw bytes the program wrote to the terminal.
#include "support/tmux_run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";
const ConditionSpec kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};

bool isFrameRow(const std::string& row) {
  // The animation frames are braille characters, U+2800 to U+28FF.
  return row.size() >= 3 && row[0] == '\xE2' && static_cast<unsigned char>(row[1]) >= 0xA0 &&
         static_cast<unsigned char>(row[1]) <= 0xA3;
}

// Stalled for good: Ready false and a Stalled condition.
json stalled(json object, const std::string& message) {
  object["status"]["conditions"] = json::array({readyCondition({"False", "InvalidPath", message}),
                                                {{"type", "Stalled"},
                                                 {"status", "True"},
                                                 {"reason", "InvalidPath"},
                                                 {"message", message},
                                                 {"observedGeneration", 1}}});
  return object;
}

json suspended(json object) {
  object["spec"]["suspend"] = true;
  return object;
}

class TerminalWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxRun::available()) GTEST_SKIP() << "tmux is not installed (scripts/setup)";
  }
  ClusterFixture f_;
};

TEST_F(TerminalWatch, FollowsTheClusterUntilAllDoneAndRestoresTheTerminal) {
  f_.add(gitRepository("flux-system", "repo"));
  f_.add(kustomization("flux-system", "infra", {}, kProgressing));
  f_.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  f_.add(stalled(kustomization("flux-system", "broken", {}), "path \033[31mnot\033[0m found\033]0;owned\007"));
  f_.add(suspended(kustomization("flux-system", "paused", {}, {"False", "ReconciliationFailed", "old failure"})));

  TmuxRun t(f_.quarnctl({"watch"}));
  // The done group, then the group being worked on; apps waits for infra and
  // is not shown.
  ASSERT_TRUE(t.eventually([](const Screen& s) {
    return s.row(0) == " ✓ GitRepository/flux-system/repo - Resource is ready" &&
           s.find("Kustomization/flux-system/infra - Progressing - Reconciliation in progress") > 0 &&
           s.find("⏸ Kustomization/flux-system/paused - ReconciliationFailed - old failure") > 0 &&
           s.find(
               " ✗ Kustomization/flux-system/broken - Stalled - InvalidPath: path \\x1b[31mnot\\x1b[0m "
               "found\\x1b]0;owned\\x07") > 0;
  })) << t.dump();
  Screen s = t.screen();
  EXPECT_EQ(s.find("Kustomization/flux-system/apps"), -1) << t.dump();
  EXPECT_TRUE(isFrameRow(s.row(s.find("Kustomization/flux-system/infra")))) << t.dump();
  EXPECT_EQ(s.row(4), "") << t.dump();
  // The colours as written: red cross, yellow pause, blue frame.
  std::string raw = t.raw();
  EXPECT_NE(raw.find(" \033[31m✗\033[0m Kustomization/flux-system/broken"), std::string::npos);
  EXPECT_NE(raw.find(" \033[33m⏸\033[0m Kustomization/flux-system/paused"), std::string::npos);
  EXPECT_NE(raw.find(" \033[0mKustomization/flux-system/infra"), std::string::npos);
  EXPECT_NE(raw.find("\033[34m"), std::string::npos);
  // While it runs: cursor hidden, wrapping off.
  EXPECT_EQ(t.flags(), "0 0");

  // infra becomes ready: its line moves up into the done group, apps appears.
  f_.setReady(kKs, "Kustomization", "flux-system", "infra");
  ASSERT_TRUE(t.eventually([](const Screen& shown) {
    return shown.row(1) == " ✓ Kustomization/flux-system/infra - Resource is ready" &&
           shown.find("Kustomization/flux-system/apps - Progressing - Reconciliation in progress") > 1;
  })) << t.dump();

  for (const char* name : {"apps", "broken", "paused"}) f_.setReady(kKs, "Kustomization", "flux-system", name);
  ASSERT_TRUE(t.waitForExit(60s)) << t.dump();
  EXPECT_EQ(t.status(), 0);
  s = t.screen();
  int done = s.find(" ✓ All Done!");
  ASSERT_GT(done, 0) << t.dump();
  for (int i = 0; i < done; ++i) EXPECT_TRUE(s.row(i).starts_with(" ✓ ")) << t.dump();
  EXPECT_TRUE(t.eventually([&](const Screen&) { return t.raw().ends_with("\033[J\033[?25h\033[?7h"); })) << t.dump();
  EXPECT_EQ(t.flags(), "1 1");
  // The cursor sits below the final block.
  EXPECT_EQ(t.cursorRow(), done + 1);
  // The logger is silenced in spinner mode.
  EXPECT_EQ(t.err(), "");
}

TEST_F(TerminalWatch, InterruptEndsWithItsLineAndRestoresTheTerminal) {
  f_.add(gitRepository("flux-system", "repo"));
  f_.add(kustomization("flux-system", "infra", {}, kProgressing));
  TmuxRun t(f_.quarnctl({"watch", "-n", "flux-system"}));
  ASSERT_TRUE(t.eventually([](const Screen& s) {
    return s.find("Kustomization/infra - Progressing - Reconciliation in progress") == 1;
  })) << t.dump();
  t.keys("C-c");
  ASSERT_TRUE(t.waitForExit(60s)) << t.dump();
  EXPECT_EQ(t.status(), 1);
  Screen s = t.screen();
  // The terminal echoes "^C" at the block's first row; the final block is
  // drawn from the first column over it.
  EXPECT_TRUE(s.row(0).starts_with(" ✓ GitRepository/repo - Resource is ready")) << t.dump();
  EXPECT_EQ(s.find(" ✗ Command was interrupted"), 2) << t.dump();
  EXPECT_TRUE(t.eventually([&](const Screen&) { return t.raw().ends_with("\033[?25h\033[?7h"); })) << t.dump();
  EXPECT_EQ(t.flags(), "1 1");
}

// Runs that end on the overall timeout or on an exit condition: the final
// line, the summary after the display, the exit status, a usable terminal.
TEST_F(TerminalWatch, TimeoutAndExitConditionRestoreTheTerminal) {
  f_.add(gitRepository("flux-system", "repo"));
  f_.add(kustomization("flux-system", "infra", {}, kProgressing));
  f_.add(kustomization("flux-system", "failing", {}, {"False", "ReconciliationFailed", "kustomize build failed"}));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string finalLine;
    std::string summary;
  } cases[] = {
      {{"watch", "Kustomization/flux-system/infra", "--timeout", "6s", "--skip-inventory"},
       2,
       " ✗ Command timeout exceeded",
       "Timed-out waiting for the following resources to be ready:"},
      {{"watch", "Kustomization/flux-system/failing", "--exit-condition", "reason=ReconciliationFailed",
        "--skip-inventory"},
       3,
       " ✗ Exit condition matched for unit Kustomization/flux-system/failing with reason: ReconciliationFailed",
       "Following resources were not ready when exit condition matched:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finalLine);
    TmuxRun t(f_.quarnctl(c.args));
    ASSERT_TRUE(t.waitForExit(90s)) << t.dump();
    EXPECT_EQ(t.status(), c.status);
    Screen s = t.screen();
    int final = s.find(c.finalLine);
    EXPECT_GT(final, 0) << t.dump();
    EXPECT_GT(s.find(c.summary), final) << t.dump();
    EXPECT_TRUE(t.eventually([&](const Screen&) { return t.flags() == "1 1"; })) << t.dump();
    EXPECT_NE(t.raw().rfind("\033[?25h\033[?7h"), std::string::npos);
  }
}

// A report that cannot be written is still reported in spinner mode, where
// the logger is silenced: one log line on standard error, exit status 1.
TEST_F(TerminalWatch, UnwritableReportFailsLoudly) {
  f_.add(gitRepository("flux-system", "repo"));
  TmuxRun t(f_.quarnctl({"watch", "--save", "/nonexistent-dir/report.html"}));
  ASSERT_TRUE(t.waitForExit(60s)) << t.dump();
  EXPECT_EQ(t.status(), 1);
  EXPECT_GE(t.screen().find(" ✓ All Done!"), 1) << t.dump();
  auto lines = logMessages(t.err());
  ASSERT_EQ(lines.size(), 1u) << t.err();
  EXPECT_NE(lines[0].find("/nonexistent-dir/report.html"), std::string::npos) << t.err();
  EXPECT_TRUE(t.err().starts_with("20")) << t.err();
}

}  // namespace
