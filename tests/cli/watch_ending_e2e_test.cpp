// The real quarnctl binary at the end of a busy watch: what the cluster
// changed just before the run ended is logged and marked before it exits.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "support/eventually.h"
#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";
const ConditionSpec kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};
const std::string kReadyStatus = "ReconciliationSucceeded - Applied revision: main@sha1:1234";

std::string name(int i) { return "app-" + std::to_string(i); }

bool hasKeyWithPrefix(const json& object, const std::string& prefix) {
  json annotations = object["metadata"].value("annotations", json::object());
  for (const auto& [k, v] : annotations.items()) {
    if (k.starts_with(prefix)) return true;
  }
  return false;
}

// The status of each object's last "state changed" line, by object.
std::map<std::string, std::string> lastLoggedStatus(const std::vector<std::string>& lines) {
  static const std::string kChanged = " state changed: ";
  std::map<std::string, std::string> last;
  for (const auto& l : lines) {
    auto at = l.find(kChanged);
    if (at != std::string::npos) last[l.substr(0, at)] = l.substr(at + kChanged.size());
  }
  return last;
}

}  // namespace

// Churn (status changes, closed watches, expired versions, 5xx answers), then
// every object made ready in one burst: the run ends because everything is
// ready, so every object's last logged status is the ready one and every
// object carries its completed mark when the process has exited.
TEST(WatchEnding, ChangesQueuedWhenEverythingTurnsReadyAreLoggedAndMarked) {
  constexpr int kObjects = 150;
  ClusterFixture f;
  f.add(gitRepository("churn", "repo"));
  for (int i = 0; i < kObjects; ++i) f.add(kustomization("churn", name(i), {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kObjects; ++i) {
      if (!hasKeyWithPrefix(f.get(kKs, "Kustomization", "churn", name(i)), "quarnctl/reconcileStartedAt.1.")) {
        return false;
      }
    }
    return true;
  })) << p.errSoFar();

  std::mt19937 random(15);
  const ConditionSpec failing[] = {
      {"False", "Stalled", "dependency missing"},
      {"False", "ReconciliationFailed", "apply failed"},
      kProgressing,
  };
  for (int change = 0; change < 600; ++change) {
    int i = static_cast<int>(random() % kObjects);
    ConditionSpec c = failing[random() % 3];
    c.message += " #" + std::to_string(change);
    f.setReady(kKs, "Kustomization", "churn", name(i), c);
    if (change % 150 == 75) f.cluster->closeWatches();
    if (change % 200 == 100) f.cluster->expireResourceVersions();
    // One short burst: the watch's back-off grows with each failure in a row.
    if (change == 280) f.cluster->failRequests(3, 503, "kustomizations");
  }
  for (int i = 0; i < kObjects; ++i) f.setReady(kKs, "Kustomization", "churn", name(i));

  auto r = p.wait(90s);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  auto last = lastLoggedStatus(logMessages(r.err));
  for (int i = 0; i < kObjects; ++i) {
    std::string object = "Kustomization/churn/" + name(i);
    EXPECT_EQ(last[object], kReadyStatus) << object;
    EXPECT_TRUE(hasKeyWithPrefix(f.get(kKs, "Kustomization", "churn", name(i)), "quarnctl/reconcileCompletedAt.1."))
        << object;
  }
}

// Objects turning ready one after the other each change the waiting set: a
// waiting block of every waiting object after each of them would write a
// quadratic amount of text (40 MB here). Paced, there is at most one block a
// second while the burst lasts.
TEST(WatchEnding, WaitingBlocksOfABurstStayBounded) {
  constexpr int kObjects = 1000;
  ClusterFixture f;
  f.add(gitRepository("burst", "repo"));
  for (int i = 0; i < kObjects; ++i) f.add(kustomization("burst", name(i), {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  ASSERT_TRUE(p.waitForErr("Kustomization/burst/" + name(kObjects - 1), 60s)) << p.errSoFar();
  auto burstStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kObjects; ++i) f.setReady(kKs, "Kustomization", "burst", name(i));

  auto r = p.wait(120s);
  auto burstSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - burstStart);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  auto lines = logMessages(r.err);
  size_t blocks = 0;
  for (const auto& l : lines) blocks += l == " ╭╴Waiting for the following resources to progress:";
  EXPECT_GE(blocks, 1u);
  // At most one block a second while the burst lasts, however slow the
  // machine, plus the initial block and the one flushed at the end.
  EXPECT_LE(blocks, static_cast<size_t>(burstSeconds.count()) + 3) << r.err.size() << " bytes";
  auto last = lastLoggedStatus(lines);
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(last["Kustomization/burst/" + name(i)], kReadyStatus) << name(i);
}
