// The spinner-mode loop on an in-memory display and an in-memory graph: which
// lines it shows in which group, with which symbol, and how each run ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/spinner_view.h"
#include "flux/flux_adapters.h"
#include "flux/flux_object.h"
#include "graph/dependency_graph.h"
#include "graph_fixture.h"
#include "spinner/manager.h"
#include "util/local_time.h"

using nlohmann::json;
using namespace quarnctl;
using namespace std::chrono_literals;
using namespace quarnctl::testing::graph_fixture;

namespace {

// A line as the user reads it: the symbol of its status, then its message.
std::string shown(const spinner::Spinner& line) {
  // Indexed by the status number, so the order must follow the spinner's status constants. A
  // number outside 0 to 4 is shown as "?" rather than read past the end.
  static const char* symbols[] = {"✓", "✗", "⏸", "⌛", "~"};
  int s = line.GetStatus();
  return fmt::format("{} {}", s >= 0 && s <= 4 ? symbols[s] : "?", line.GetMessage());
}

// Holds all that the loop works on, so a test can run the loop on its own thread or beside itself
// and inspect the display either way. The members are public because the arrange functions in
// EndingsWhileWaiting reach them through a SpinnerMode reference, which protected access would not
// allow from a derived test class.
class SpinnerMode : public ::testing::Test {
 public:
  // Stores a new version of an object the way the informer does and, with
  // notify, tells the loop about it.
  void put(const json& object, bool notify = true) {
    // The full name is needed, as this method hides the fixture function of the same name. Without
    // a queue the graph changes silently, which is how the tick test makes sure that no event
    // caused the refresh.
    quarnctl::testing::graph_fixture::put(*map_, object, notify ? &events_ : nullptr);
  }

  // Blocks until the run ends, so it suits only tests whose graph, settings or context bring an
  // ending by themselves.
  int run() { return cli::updateSpinners({ctx_, map_.get(), &events_, &ticks_}, display_, settings_).status(); }
  // For tests that change the graph while the loop is running. The async policy forces a real
  // thread; a deferred task would not begin until its result was asked for.
  std::future<int> start() {
    return std::async(std::launch::async, [this] { return run(); });
  }

  // Takes the lines in display order, so comparing them checks the grouping as well as the texts.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : display_.GetSpinners()) out.push_back(shown(*line));
    return out;
  }

  // Waits (generously) until the display shows exactly `want`.
  ::testing::AssertionResult eventuallyShows(const std::vector<std::string>& want) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (lines() == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a change that arrived during the final sleep.
    if (lines() == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "display shows:\n" << fmt::format("{}", fmt::join(lines(), "\n"));
  }

  graph::ObjectMapPtr map_ = graph::ObjectMap::New();
  // Declared before display_, whose output callback appends to it. Members are destroyed in
  // reverse order, so the string outlives the display.
  std::string frames_;
  spinner::spinnerManager display_{util::Context::background(), [this](std::string_view s) { frames_.append(s); },
                                   [] { return 30; }};
  cli::RunSettings settings_;
  informer::ObjEventQueue events_;
  // Too slow to fire during a test. Refreshes then come from the start of the run and from events,
  // and a test that needs ticks passes a faster ticker of its own.
  util::Ticker ticks_{1h};
  util::ContextPtr ctx_ = util::Context::withCancel(util::Context::background());
};

// Index 0 names the existing line, whose text and failure status are both replaced. Index 1 equals
// the number of lines at that moment, so a second line is added.
TEST_F(SpinnerMode, UpdateSpinnerFillsTheLineAtIndexOrAppendsOne) {
  put(repo());
  put(kustomization("a", kProgressing));
  display_.AddSpinner("old")->SetStatus(spinner::statusFailure);
  cli::updateSpinner(*map_->Get("Kustomization/flux-system/a"), display_, 0);
  cli::updateSpinner(*map_->Get("GitRepository/flux-system/repo"), display_, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"~ Kustomization/a - Progressing - Reconciliation in progress",
                                               "✓ GitRepository/repo - Resource is ready"}));
}

// One refresh that ends the run, or one refresh under --once.
TEST_F(SpinnerMode, SingleRefresh) {
  // Every case ends on its first refresh, either because the graph or the target decides it or
  // because of --once. The expected lines are the whole display, including the final line where
  // the ending adds one; a run ended by --once adds none.
  struct Case {
    const char* name;
    std::vector<json> objects;
    cli::RunSettings settings;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"everything ready",
       {repo(), kustomization("infra"), kustomization("apps", {.dependsOn = {"infra"}})},
       {},
       cli::kFinished,
       {"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/infra - Resource is ready",
        "✓ Kustomization/apps - Resource is ready", "✓ All Done!"}},
      {"ready target: its tree only, then the target's final line",
       {repo(), kustomization("infra"), kustomization("apps", {.dependsOn = {"infra"}}),
        kustomization("other", kProgressing)},
       {.target = "Kustomization/flux-system/infra"},
       cli::kFinished,
       {"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/infra - Resource is ready",
        "✓ All Done: resource Kustomization/flux-system/infra is ready!"}},
      {"missing target",
       {repo()},
       {.target = "Kustomization/flux-system/nope"},
       cli::kFailed,
       {"✗ Flux object Kustomization/flux-system/nope not found in this cluster"}},
      {"done group, then the group being worked on; dependents of unready objects hidden",
       {repo(), kustomization("zz-ready"), kustomization("broken", {.stalled = true}),
        kustomization("paused",
                      {.ready = "False", .reason = "ReconciliationFailed", .message = "old failure", .suspend = true}),
        kustomization("working", kProgressing), kustomization("apps", {.dependsOn = {"working"}})},
       {.once = true},
       cli::kFinished,
       {"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/zz-ready - Resource is ready",
        "✗ Kustomization/broken - Stalled - InvalidPath: path not found",
        "⏸ Kustomization/paused - ReconciliationFailed - old failure",
        "~ Kustomization/working - Progressing - Reconciliation in progress"}},
      {"--ignore-suspended hides the suspended object and counts it as done",
       {repo(),
        kustomization("paused",
                      {.ready = "False", .reason = "ReconciliationFailed", .message = "old failure", .suspend = true})},
       {.ignoreSuspended = true},
       cli::kFinished,
       {"✓ GitRepository/repo - Resource is ready", "✓ All Done!"}},
      {"ready message, also an empty one; line feeds removed from status texts",
       {repo({.annotations = {{"quarnctl/readyMessage", ""}}}),
        kustomization("web", {.annotations = {{"quarnctl/readyMessage", "https://web.example.com"}}}),
        kustomization("multi", {.ready = "Unknown", .reason = "Progressing", .message = "first\nsecond\n"})},
       {.once = true},
       cli::kFinished,
       {"✓ GitRepository/repo - Resource is ready: ",
        "✓ Kustomization/web - Resource is ready: https://web.example.com",
        "~ Kustomization/multi - Progressing - firstsecond"}},
      {"exit condition: its text keeps its line feed",
       {repo(), kustomization("infra", kFailed), kustomization("other", kProgressing)},
       {.exitConditions = {{"reason", "ReconciliationFailed"}}},
       cli::kExitConditionMatched,
       {"✓ GitRepository/repo - Resource is ready",
        "✗ Exit condition matched for unit Kustomization/infra with reason: ReconciliationFailed\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Graph, display and settings are replaced for each case, since all of them share one fixture.
    // Lines left from an earlier case would otherwise show up below the new ones.
    map_ = graph::ObjectMap::New();
    display_.SetSpinnersCount(0);
    settings_ = c.settings;
    for (const auto& o : c.objects) put(o);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(lines(), c.lines);
  }
}

// The early endings append their final line after whatever the previous
// refresh left below the line index.
TEST_F(SpinnerMode, EarlyEndingsKeepLinesOfTheLongerPreviousRefresh) {
  // Three old lines stand at indexes 0 to 2. The refresh rewrites two of them, for the repository
  // and for infra, so "old 2" stays at index 2 and the final line follows at index 3.
  for (int i = 0; i < 3; ++i) display_.AddSpinner("old " + std::to_string(i))->SetStatus(spinner::statusInProgress);
  put(repo());
  put(kustomization("infra"));
  settings_.target = "Kustomization/flux-system/infra";
  EXPECT_EQ(run(), cli::kFinished);
  EXPECT_EQ(lines(), (std::vector<std::string>{"✓ GitRepository/repo - Resource is ready",
                                               "✓ Kustomization/infra - Resource is ready", "~ old 2",
                                               "✓ All Done: resource Kustomization/flux-system/infra is ready!"}));
}

TEST_F(SpinnerMode, LinesFollowTheGraphUntilAllIsDone) {
  put(repo());
  put(kustomization("a", kProgressing));
  put(kustomization("b", kProgressing));
  // Stored from the start but missing from the first expected displays, because a line for apps
  // appears only once both a and b are ready.
  put(kustomization("apps", {.dependsOn = {"a", "b"},
                             .ready = "Unknown",
                             .reason = "DependencyNotReady",
                             .message = "dependencies not ready"}));
  auto result = start();
  // Each wait also keeps the steps apart: the next change is stored only after the previous one
  // has been seen, so no state in between can be skipped.
  ASSERT_TRUE(eventuallyShows({"✓ GitRepository/repo - Resource is ready",
                               "~ Kustomization/a - Progressing - Reconciliation in progress",
                               "~ Kustomization/b - Progressing - Reconciliation in progress"}));

  // b becomes ready: its line moves up into the done group.
  put(kustomization("b"));
  ASSERT_TRUE(eventuallyShows({"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/b - Resource is ready",
                               "~ Kustomization/a - Progressing - Reconciliation in progress"}));

  // a stalls, then recovers; apps then shows up as being worked on.
  put(kustomization("a", {.ready = "False", .reason = "InvalidPath", .message = "path not found", .stalled = true}));
  // A stalled object does not count as ready, so apps stays hidden.
  ASSERT_TRUE(eventuallyShows({"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/b - Resource is ready",
                               "✗ Kustomization/a - Stalled - InvalidPath: path not found"}));
  // With a ready again, both dependencies are done. The line of a returns above that of b, and
  // apps appears as the one being worked on.
  put(kustomization("a"));
  ASSERT_TRUE(eventuallyShows({"✓ GitRepository/repo - Resource is ready", "✓ Kustomization/a - Resource is ready",
                               "✓ Kustomization/b - Resource is ready",
                               "~ Kustomization/apps - DependencyNotReady - dependencies not ready"}));

  // The last unready object becomes ready, which ends the run and adds the closing line.
  put(kustomization("apps", {.dependsOn = {"a", "b"}}));
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kFinished);
  // Read after the result was fetched, so the loop has returned and the lines can no longer
  // change.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"✓ GitRepository/repo - Resource is ready",
                                      "✓ Kustomization/a - Resource is ready", "✓ Kustomization/b - Resource is ready",
                                      "✓ Kustomization/apps - Resource is ready", "✓ All Done!"}));
}

// Without any event, the one-second ticks rebuild the lines from the graph.
TEST_F(SpinnerMode, TicksRefreshWithoutEvents) {
  // Takes the place of the hour-long ticks_, which is why the loop is started here by hand and not
  // through start().
  util::Ticker fast(20ms);
  put(repo(), false);
  put(kustomization("a", kProgressing), false);
  // Declared after the ticker on purpose: the future is destroyed first and waits for its thread,
  // so the ticker lives as long as the loop uses it.
  auto result = std::async(std::launch::async, [&] {
    return cli::updateSpinners({ctx_, map_.get(), &events_, &fast}, display_, settings_).status();
  });
  ASSERT_TRUE(eventuallyShows(
      {"✓ GitRepository/repo - Resource is ready", "~ Kustomization/a - Progressing - Reconciliation in progress"}));
  // Stored without an event, so only a tick can bring the new message to the display.
  put(kustomization("a", {.ready = "Unknown", .reason = "Progressing", .message = "Health check in progress"}), false);
  EXPECT_TRUE(eventuallyShows(
      {"✓ GitRepository/repo - Resource is ready", "~ Kustomization/a - Progressing - Health check in progress"}));
  // Object a never becomes ready, so cancelling is what ends this run, and an interrupted run
  // returns the failed status.
  ctx_->cancel();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kFailed);
}

// Object a stays unready in each case, so the run cannot finish by itself and has to end for the
// reason that the case arranges.
TEST_F(SpinnerMode, EndingsWhileWaiting) {
  // One hour back against the limit of one minute set below, so the unit is overdue on the first
  // check. It is written in local time, the form the annotation is given in elsewhere in these
  // tests.
  std::string startedLongAgo = util::formatLocalTimestamp(std::chrono::system_clock::now() - 1h);
  struct Case {
    const char* name;
    // Called once the two common objects are stored and before the loop starts, so it may replace
    // the context, change the settings or add objects.
    std::function<void(SpinnerMode&)> arrange;
    int result;
    std::string finalLine;
  } cases[] = {
      {"overall timeout",
       [](SpinnerMode& t) { t.ctx_ = util::Context::withTimeout(util::Context::background(), 200ms); }, cli::kTimedOut,
       "✗ Command timeout exceeded"},
      {"interrupt", [](SpinnerMode& t) { t.ctx_->cancel(); }, cli::kFailed, "✗ Command was interrupted"},
      {"unit timeout",
       [&](SpinnerMode& t) {
         // Only slow carries a start annotation, so it is the unit that the final line has to
         // name, although a is unready too.
         t.settings_.unitTimeout = 1min;
         t.put(kustomization("slow", {.ready = "Unknown",
                                      .reason = "Progressing",
                                      .message = "still going",
                                      .annotations = {{"quarnctl/reconcileStartedAt.1.abcdef", startedLongAgo}}}));
       },
       cli::kFailed, "✗ Unit timeout exceeded: unit Kustomization/slow did not became ready after 1m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = graph::ObjectMap::New();
    display_.SetSpinnersCount(0);
    // The previous case left its context expired or cancelled, and the next run would end at once
    // on it.
    ctx_ = util::Context::withCancel(util::Context::background());
    // Clears what a case has set, such as a unit timeout.
    settings_ = {};
    // Unit timeouts are checked on ticks, and the fixture's own ticker would not fire in time.
    util::Ticker fast(20ms);
    put(repo());
    put(kustomization("a", kProgressing));
    c.arrange(*this);
    int result = cli::updateSpinners({ctx_, map_.get(), &events_, &fast}, display_, settings_).status();
    EXPECT_EQ(result, c.result);
    auto shownLines = lines();
    // Needed before back() and front(), which are undefined on an empty vector.
    ASSERT_FALSE(shownLines.empty());
    // Only the two ends are compared, as the lines between them differ by case: the unit timeout
    // adds one for slow. The first line shows that the ending left the earlier lines in place.
    EXPECT_EQ(shownLines.back(), c.finalLine);
    EXPECT_EQ(shownLines.front(), "✓ GitRepository/repo - Resource is ready");
  }
}

// What a frame of the display draws for the loop's lines: the symbols, and a
// status text from the cluster that cannot drive the terminal.
TEST_F(SpinnerMode, FrameShowsSymbolsAndNeutralisedStatusTexts) {
  put(repo());
  // The message holds real control bytes: one sequence that clears the screen, one that sets the
  // window title, and the bell that ends it. Sent as they are, a terminal would obey them.
  put(kustomization("evil", {.ready = "False", .reason = "Failed", .message = "\033[2J\033]0;owned\007 gone"}));
  // Object evil is unready, so without --once the run would wait for it. With it, one refresh is
  // enough and the status is that of a finished run.
  settings_.once = true;
  ASSERT_EQ(run(), cli::kFinished);
  // Draws one frame directly, so that the output callback fills frames_ without depending on any
  // timing.
  display_.renderFrame(false);
  // The colour codes surround the symbol alone, and the erase code before the line end clears what
  // a longer earlier text may have left on the row.
  EXPECT_NE(frames_.find(" \033[32m✓\033[0m GitRepository/repo - Resource is ready\033[K\r\n"), std::string::npos)
      << frames_;
  // The escape and bell bytes must arrive as the visible texts \x1b and \x07, with the printable
  // characters around them unchanged. The display's own colour codes stay real control sequences,
  // so only the text from the cluster is rewritten.
  EXPECT_NE(frames_.find(
                "\033[34m\u2808\u2801 \033[0mKustomization/evil - Failed - \\x1b[2J\\x1b]0;owned\\x07 gone\033[K\r\n"),
            std::string::npos)
      << frames_;
}

}  // namespace
