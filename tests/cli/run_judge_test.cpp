// Every way a watch run ends, decided by the judge on an in-memory graph, and
// the driver's handling of endings that stop holding, with a view that
// records what it is told.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/log_view.h"
#include "cli/run_judge.h"
#include "cli/watch_driver.h"
#include "graph_fixture.h"
#include "support/eventually.h"
#include "util/local_time.h"
#include "util/logger.h"

using namespace quarnctl;
using namespace quarnctl::testing::graph_fixture;
using namespace std::chrono_literals;
using cli::EndReason;
using quarnctl::testing::eventually;

namespace {

// Both start from the fixture's Fields, where whatever is left out keeps its default. A plain
// kustomization("a") is therefore ready, and these two are the ways a case makes an object count
// as unfinished or as failed.
const Fields kProgressing{.ready = "Unknown", .reason = "Progressing", .message = "Reconciliation in progress"};
const Fields kFailed{.ready = "False", .reason = "ReconciliationFailed", .message = "kustomize build failed"};

// Builds an object that has been progressing for the given time, by writing its start annotation
// in the past. Unit timeouts can then be tested without waiting: startedAgo(10min) is already
// overdue for a limit of one minute.
Fields startedAgo(std::chrono::minutes ago) {
  Fields f = kProgressing;
  f.annotations = {
      {"quarnctl/reconcileStartedAt.1.abcdef", util::formatLocalTimestamp(std::chrono::system_clock::now() - ago)}};
  return f;
}

// Flattens an ending into one string, so that a case can state reason, node and message in a
// single comparison. Node and message are added only when present: a ready target gives
// "TargetReady Kustomization/flux-system/infra", everything ready gives just "AllReady", and no
// ending gives "goes on".
std::string describe(const std::optional<cli::Ending>& ending) {
  if (!ending) return "goes on";
  // Indexed by the numeric value of EndReason, so the order here must match the order of the
  // enumerators. A new reason needs its name at the same position, or failures print the wrong
  // word.
  static const char* names[] = {"AllReady",    "TargetReady", "TargetNotFound", "ExitCondition", "Once",
                                "UnitTimeout", "Timeout",     "Interrupted",    "ContextEnded"};
  std::string text = names[static_cast<int>(ending->reason)];
  if (ending->node) text += " " + ending->node->QualifiedName();
  if (!ending->message.empty()) text += ": " + ending->message;
  return text;
}

// Keeps the order of the nodes, so comparing the result checks the order in which the views get
// them as well as which ones they get.
std::vector<std::string> names(const std::vector<graph::TreeNodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->QualifiedName());
  return out;
}

// These spell out the kind/namespace/name form that QualifiedName returns, with the namespace
// flux-system for all objects used here.
const std::string kRepo = "GitRepository/flux-system/repo";
std::string ks(const std::string& name) { return "Kustomization/flux-system/" + name; }

// Each case fills a graph, takes one first look and compares both the ending and the tree. The
// tree matters on its own: a ready target is left out of it because the ending carries that node,
// and a missing target leaves it empty although the graph holds a repository.
TEST(RunJudge, FirstLook) {
  struct Case {
    const char* name;
    std::vector<json> objects;
    cli::RunSettings settings;
    std::string ending;
    std::vector<std::string> tree;  // what the views show before the ending
  } cases[] = {
      {"everything ready", {repo(), kustomization("a")}, {}, "AllReady", {kRepo, ks("a")}},
      {"work left goes on", {repo(), kustomization("a", kProgressing)}, {}, "goes on", {kRepo, ks("a")}},
      {"--once with work left ends after the look",
       {repo(), kustomization("a", kProgressing)},
       {.once = true},
       "Once",
       {kRepo, ks("a")}},
      {"a ready target ends on itself, after its tree",
       {repo(), kustomization("infra"), kustomization("other", kProgressing)},
       {.target = ks("infra")},
       "TargetReady " + ks("infra"),
       {kRepo}},
      {"a missing target", {repo()}, {.target = ks("nope")}, "TargetNotFound", {}},
      {"a ready suspended target with --ignore-suspended is ready, not missing",
       {repo(), kustomization("paused", {.suspend = true})},
       {.target = ks("paused"), .ignoreSuspended = true},
       "TargetReady " + ks("paused"),
       {kRepo}},
      {"an exit condition stops the look at its node",
       {repo(), kustomization("infra", kFailed), kustomization("zz", kProgressing)},
       {.exitConditions = {{"reason", "ReconciliationFailed"}}},
       "ExitCondition " + ks("infra") +
           ": Exit condition matched for unit Kustomization/infra with reason: ReconciliationFailed\n",
       {kRepo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case, since an object left over from an earlier one would alter what
    // counts as everything being ready.
    auto map = graph::ObjectMap::New();
    for (const auto& o : c.objects) put(*map, o);
    cli::RunJudge judge(*map, c.settings);
    auto look = judge.firstLook();
    EXPECT_EQ(describe(look.ending), c.ending);
    // An ending found by the first look must say that it came at the start. Cases that go on have
    // no ending to ask.
    if (look.ending) {
      EXPECT_TRUE(look.ending->atStart);
    }
    EXPECT_EQ(names(look.tree), c.tree);
  }
}

// One change, then the batch's end: what the change is to the views and which
// endings it calls for, in order.
TEST(RunJudge, Changes) {
  struct Case {
    const char* name;
    std::vector<json> before;
    cli::RunSettings settings;
    // Alters the graph and returns the event that goes with it. It runs after the judge was built
    // on the objects in before, so the judge meets the new state only through the graph and this
    // event.
    std::function<informer::ObjEvent(graph::ObjectMap&)> change;
    cli::Change::Kind kind;
    // The ending that onChange returns, if there is one, followed by those from afterChanges. An
    // empty list means the run goes on.
    std::vector<std::string> endings;
  } cases[] = {
      {"the last object turning ready",
       {repo(), kustomization("a", kProgressing)},
       {},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("a"))}; },
       cli::Change::Changed,
       {"AllReady"}},
      {"one of two turning ready",
       {repo(), kustomization("a", kProgressing), kustomization("b", kProgressing)},
       {},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("a"))}; },
       cli::Change::Changed,
       {}},
      {"outside the target's tree: ignored, and --once does not end on it",
       {repo(), kustomization("infra", kProgressing), kustomization("other", kProgressing)},
       {.target = ks("infra"), .once = true},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("other"))}; },
       cli::Change::Ignored,
       {}},
      {"the target's own change to ready",
       {repo(), kustomization("infra", kProgressing)},
       {.target = ks("infra")},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("infra"))}; },
       cli::Change::Changed,
       {"TargetReady " + ks("infra")}},
      {"a dependency's change that makes the target ready",
       {repo(), kustomization("dep", kProgressing), kustomization("apps", {.dependsOn = {"dep"}})},
       {.target = ks("apps")},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("dep"))}; },
       cli::Change::Changed,
       {"TargetReady " + ks("apps")}},
      {"a deletion that leaves nothing to wait for",
       {repo(), kustomization("a", kProgressing)},
       {},
       [](graph::ObjectMap& m) {
         // The object is fetched before Remove, because the event must still carry it after the
         // graph has let it go. The readiness of the rest is then worked out again: only the ready
         // repository is left, which gives AllReady.
         auto gone = m.Get(ks("a"))->GetObject();
         m.Remove(*gone);
         m.ProcessReadyWithDeps();
         return informer::ObjEvent{gone, true};
       },
       cli::Change::Deleted,
       {"AllReady"}},
      {"a change the graph no longer holds",
       {repo()},
       {},
       [](graph::ObjectMap&) {
         // A second graph produces a well-formed object that the judge's own graph has never held.
         // The judge must report the change as Unknown, and the object's unready state must not
         // count for anything.
         auto lost = graph::ObjectMap::New();
         return informer::ObjEvent{put(*lost, kustomization("gone", kProgressing))};
       },
       cli::Change::Unknown,
       {}},
      // The dependent's own status did not change: only looking at the whole
      // tree finds that its failure now counts.
      {"a dependency turning ready lets a dependent's exit condition match",
       {repo(), kustomization("dep", kProgressing), kustomization("app", kFailed)},
       {.exitConditions = {{"reason", "ReconciliationFailed"}}},
       [](graph::ObjectMap& m) {
         // Stores app again, now depending on dep, which is still progressing at this point. Only
         // dep's event is returned, so the judge is never told about app directly and has to find
         // its failure by itself once dep is ready.
         put(m, kustomization("app", [] {
               Fields f = kFailed;
               f.dependsOn = {"dep"};
               return f;
             }()));
         return informer::ObjEvent{put(m, kustomization("dep"))};
       },
       cli::Change::Changed,
       {"ExitCondition " + ks("app") +
        ": Exit condition matched for unit Kustomization/app with reason: "
        "ReconciliationFailed\n"}},
      {"--once ends after the first change shown",
       {repo(), kustomization("a", kProgressing), kustomization("b", kProgressing)},
       {.once = true},
       [](graph::ObjectMap& m) { return informer::ObjEvent{put(m, kustomization("a", kProgressing))}; },
       cli::Change::Changed,
       {"Once"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = graph::ObjectMap::New();
    for (const auto& o : c.before) put(*map, o);
    // Built before the change is applied, as in a real run, where the judge exists before events
    // arrive.
    cli::RunJudge judge(*map, c.settings);
    auto event = c.change(*map);
    auto change = judge.onChange(event);
    EXPECT_EQ(change.kind, c.kind);
    std::vector<std::string> endings;
    // Gathers the endings in the order they are called for. Comparing whole lists also catches an
    // ending that is reported twice: --once has to give exactly one "Once", whichever of the two
    // calls it comes from.
    if (change.ending) endings.push_back(describe(change.ending));
    for (const auto& e : judge.afterChanges()) endings.push_back(describe(e));
    EXPECT_EQ(endings, c.endings);
  }
}

// The same graph is asked three times with different settings. Object slow started ten minutes ago
// against a limit of one minute, while legacy is unready but has no start annotation.
TEST(RunJudge, UnitTimeoutsCountOnlyInTheTargetsTree) {
  auto map = graph::ObjectMap::New();
  put(*map, repo());
  put(*map, kustomization("slow", startedAgo(10min)));
  put(*map, kustomization("legacy", kProgressing));
  cli::RunSettings settings{.unitTimeout = 1min};
  // The ending names the object that took too long: the reports blame it.
  EXPECT_EQ(describe(cli::RunJudge(*map, settings).onTick()),
            "UnitTimeout Kustomization/flux-system/slow: unit Kustomization/slow did not became ready after 1m0s");
  // With legacy as the target, slow lies outside the tree and its overdue start no longer ends the
  // run.
  settings.target = ks("legacy");
  EXPECT_EQ(describe(cli::RunJudge(*map, settings).onTick()), "goes on");
  // A zero limit turns the check off. The target is cleared too, so that slow is back in view and
  // the result can only come from the limit.
  settings.unitTimeout = util::Duration(0);
  settings.target = "";
  EXPECT_EQ(describe(cli::RunJudge(*map, settings).onTick()), "goes on");
}

// The judge tells the two ways a context ends apart by the context it is handed: a passed deadline
// gives the timed-out status, a cancel gives Interrupted with the failed status. The graph plays
// no part, so it stays empty.
TEST(RunJudge, EndOfTheRunContext) {
  auto map = graph::ObjectMap::New();
  cli::RunSettings settings;
  cli::RunJudge judge(*map, settings);
  auto expired = util::Context::withTimeout(util::Context::background(), 1ms);
  // Waits until the context reports its error, because the deadline of one millisecond may not
  // have been noticed yet when the next line runs.
  ASSERT_TRUE(eventually([&] { return expired->err().has_value(); }));
  EXPECT_EQ(judge.onContextEnd(*expired).status(), cli::kTimedOut);
  auto interrupted = util::Context::withCancel(util::Context::background());
  interrupted->cancel();
  EXPECT_EQ(judge.onContextEnd(*interrupted).reason, EndReason::Interrupted);
  EXPECT_EQ(judge.onContextEnd(*interrupted).status(), cli::kFailed);
}

// An ending is a finding about one moment, and stillHolds asks the graph again. The same ending
// object is true while a has failed and false once a is progressing, without a new look in
// between.
TEST(RunJudge, EndingsCheckedAgainOnTheGraphAsItIsNow) {
  auto map = graph::ObjectMap::New();
  put(*map, repo());
  put(*map, kustomization("a", kFailed));
  cli::RunSettings settings{.exitConditions = {{"reason", "ReconciliationFailed"}}};
  cli::RunJudge judge(*map, settings);
  auto look = judge.firstLook();
  ASSERT_TRUE(look.ending);
  EXPECT_TRUE(judge.stillHolds(*look.ending));
  put(*map, kustomization("a", kProgressing));
  EXPECT_FALSE(judge.stillHolds(*look.ending));

  // Made by hand, since no look has found it. It does not hold while a is progressing and holds as
  // soon as a is stored as ready.
  cli::Ending allReady{EndReason::AllReady};
  EXPECT_FALSE(judge.stillHolds(allReady));
  put(*map, kustomization("a"));
  EXPECT_TRUE(judge.stillHolds(allReady));
}

// What the driver told its view, one entry a call.
class RecordingView : public cli::WatchView {
 public:
  void started(const cli::FirstLook& look) override { add(fmt::format("started {}", look.tree.size())); }
  void changed(const cli::Change& change) override { add("changed " + change.name); }
  // Refreshes are left out of the record, so the expected lists depend only on the start, the
  // changes and the ending.
  void refresh(const cli::RunJudge&, bool) override {}
  void ended(const cli::Ending& ending, const cli::RunJudge&) override { add("ended " + describe(ending)); }

  // Returns a copy made under the lock, because the test polls this while the driver's thread is
  // still adding entries.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, which the driver's thread writes and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class Driver : public ::testing::Test {
 protected:
  // Runs the driver on a thread of its own while the test changes the graph. The explicit async
  // policy matters: a deferred task would start only when its result is asked for, and polling the
  // view before that would see nothing.
  std::future<cli::WatchStatus> start() {
    return std::async(std::launch::async, [this] {
      return cli::driveWatch({ctx_, map_.get(), &events_, &ticks_}, settings_, view_).status();
    });
  }

  graph::ObjectMapPtr map_ = graph::ObjectMap::New();
  informer::ObjEventQueue events_;
  // No tick comes within the life of a test, so what the driver does follows from the first look
  // and the queued events alone.
  util::Ticker ticks_{1h};
  util::ContextPtr ctx_ = util::Context::withCancel(util::Context::background());
  cli::RunSettings settings_;
  RecordingView view_;
};

// Every change is shown before the last word, the one that ends the run too.
TEST_F(Driver, ChangesAreShownBeforeTheEnding) {
  put(*map_, repo());
  put(*map_, kustomization("a", kProgressing));
  put(*map_, kustomization("b", kProgressing));
  auto result = start();
  // The driver must have taken its first look before anything changes. Otherwise a and b could
  // already be ready in that look, and the run would end without a single change being shown.
  ASSERT_TRUE(eventually([&] { return !view_.calls().empty(); }));
  put(*map_, kustomization("a"), &events_);
  put(*map_, kustomization("b"), &events_);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kFinished);
  // The graph may hold both objects as ready by the time the driver takes the event for a. Even
  // so, the change of b has to appear before the ending.
  EXPECT_EQ(view_.calls(),
            (std::vector<std::string>{"started 3", "changed " + ks("a"), "changed " + ks("b"), "ended AllReady"}));
}

}  // namespace

namespace {

// The log view's waiting block names at most 50 objects, in name order, then
// how many more there are; a CI log of a cluster where thousands wait holds it.
TEST(LogView, TheWaitingBlockNamesFiftyObjectsThenCountsTheRest) {
  auto map = graph::ObjectMap::New();
  put(*map, repo());
  // The two-digit padding makes name order equal to number order, app-09 before app-10, so the
  // fiftieth name is app-49.
  for (int i = 0; i < 60; ++i) put(*map, kustomization(fmt::format("app-{:02}", i), kProgressing));
  std::vector<std::string> lines;
  // Catches the log output line by line in place of the normal sink.
  util::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  cli::RunSettings settings;
  cli::LogView view(settings);
  cli::RunJudge judge(*map, settings);
  view.refresh(judge, true);
  // The sink refers to the local lines, so it has to be taken out before the test returns.
  util::setLogSink(nullptr);
  // One heading, 50 names, one line for the rest and one closing line make 53. The rest is 60 - 50
  // = 10, since the ready repository is not waiting.
  ASSERT_EQ(lines.size(), 53u);
  EXPECT_NE(lines[0].find(" ╭╴Waiting for the following resources to progress:"), std::string::npos);
  // The heading takes index 0, so the name at index i is app number i - 1.
  EXPECT_NE(lines[1].find(" │  Kustomization/app-00 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[50].find(" │  Kustomization/app-49 "), std::string::npos) << lines[50];
  EXPECT_NE(lines[51].find(" │  … and 10 more"), std::string::npos) << lines[51];
  EXPECT_NE(lines[52].find(" ╰╴╴╴┄"), std::string::npos);
}

}  // namespace
