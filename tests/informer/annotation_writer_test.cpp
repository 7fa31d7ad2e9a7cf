#include "informer/reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnctl::informer {
namespace {

// One worker whose first write ("gate") blocks until released, so that
// everything queued meanwhile waits together, as a backlog held back by the
// client's rate limit does.
struct HeldWriter {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::pair<std::string, Annotations>> written;
  AnnotationWriter writer{util::Context::background(),
                          [this](const std::string& name, const Annotations& annotations) {
                            if (name == "gate") released.wait();
                            std::lock_guard lock(mutex);
                            written.emplace_back(name, annotations);
                          },
                          1};

  HeldWriter() { writer.enqueue("gate", {{"k", "v"}}); }
  std::vector<std::pair<std::string, Annotations>> finish() {
    release.set_value();
    writer.waitIdle();
    std::lock_guard lock(mutex);
    written.erase(written.begin());  // the gate
    return written;
  }
};

const std::string kStarted = "quarnctl/reconcileStartedAt.1.run";
const std::string kCompleted = "quarnctl/reconcileCompletedAt.1.run";
const std::string kRequested = "reconcile.fluxcd.io/requestedAt";

TEST(AnnotationWriter, AWithdrawnStartedMarkIsNotWrittenWhatElseWaitsIs) {
  struct Case {
    std::string name;
    std::vector<std::pair<Annotations, WriteLife>> queued;  // for object "K/ns/a", in order
    std::vector<std::pair<std::string, Annotations>> want;
  };
  const std::vector<Case> cases = {
      {"started mark and its reconcile request", {{{{kStarted, "t1"}, {kRequested, "t1"}}, WriteLife::UntilReady}}, {}},
      {"the completed mark queued beside it stays",
       {{{{kStarted, "t1"}}, WriteLife::UntilReady}, {{{kCompleted, "t2"}}, WriteLife::Always}},
       {{"K/ns/a", {{kCompleted, "t2"}}}}},
      {"an explicit reconcile request stays, with the later value",
       {{{{kRequested, "t1"}}, WriteLife::Always}, {{{kStarted, "t2"}, {kRequested, "t2"}}, WriteLife::UntilReady}},
       {{"K/ns/a", {{kRequested, "t2"}}}}},
      {"a started mark queued again after an explicit request is withdrawn alone",
       {{{{kStarted, "t1"}}, WriteLife::UntilReady}, {{{kRequested, "t2"}}, WriteLife::Always}},
       {{"K/ns/a", {{kRequested, "t2"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWriter held;
    for (const auto& [annotations, life] : c.queued) held.writer.enqueue("K/ns/a", annotations, life);
    held.writer.enqueue("K/ns/b", {{kStarted, "t1"}}, WriteLife::UntilReady);
    held.writer.withdrawUntilReady("K/ns/a");
    auto want = c.want;
    want.emplace_back("K/ns/b", Annotations{{kStarted, "t1"}});  // another object's mark is untouched
    EXPECT_EQ(held.finish(), want);
  }
}

// Withdrawn, then decided again (the object went back to progressing): the
// new mark is written once, in the place of the first.
TEST(AnnotationWriter, AMarkQueuedAgainAfterItsWithdrawalIsWrittenOnce) {
  HeldWriter held;
  held.writer.enqueue("K/ns/a", {{kStarted, "t1"}}, WriteLife::UntilReady);
  held.writer.withdrawUntilReady("K/ns/a");
  held.writer.enqueue("K/ns/a", {{kStarted, "t3"}}, WriteLife::UntilReady);
  auto written = held.finish();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].second, (Annotations{{kStarted, "t3"}}));
}

// The end of a run waits for a backlog that drains, past the first grace,
// and gives up one that does not move after it, long before the limit.
TEST(AnnotationWriter, DrainWaitsForABacklogThatMovesAndGivesUpOneThatDoesNot) {
  using namespace std::chrono_literals;
  std::atomic<int> written = 0;
  {
    AnnotationWriter slow(
        util::Context::background(),
        [&](const std::string&, const Annotations&) {
          std::this_thread::sleep_for(20ms);
          ++written;
        },
        1);
    for (int i = 0; i < 30; ++i) slow.enqueue("K/ns/" + std::to_string(i), {{kCompleted, "t"}});
    EXPECT_TRUE(slow.drain(200ms, 60s));  // 600 ms of writes
    EXPECT_EQ(written, 30);
  }

  HeldWriter held;
  held.writer.enqueue("K/ns/a", {{kCompleted, "t"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(held.writer.drain(100ms, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  held.finish();
}

}  // namespace
}  // namespace quarnctl::informer
