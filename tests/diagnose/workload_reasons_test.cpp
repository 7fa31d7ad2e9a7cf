/*
 * Checks how a cluster object's trouble is turned into one explanation, and how its Warning events
 * are picked. The explanation tests hand-build JSON objects, pass them to explainObject and
 * compare source, reason and message, or expect nothing back. The event test sends JSON through
 * the inventory's own node code first, so latestWarnings gets records read the same way as the
 * inventory's index reads them. A fixed clock keeps the ages exact.
 */
#include "diagnose/workload_reasons.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inventory/nodes.h"

namespace quarnctl::diagnose {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The message member is present even when left out of the call, so such a case expects an empty
// message, as in Ready=False.
json condition(const char* type, const char* status, const char* reason, const char* message = "") {
  return {{"type", type}, {"status", status}, {"reason", reason}, {"message", message}};
}

TEST(ExplainObject, NamesTheConditionOrContainerStateAnOperatorLooksFor) {
  json waiting = {{"name", "app"}, {"state", {{"waiting", {{"reason", "ImagePullBackOff"}, {"message", "Back-off"}}}}}};
  // The waiting state has no message, so the text expected for this container has to come from
  // lastState: its reason and exit code give "last run: OOMKilled, exit code 137".
  json crashing = {{"name", "app"},
                   {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}},
                   {"lastState", {{"terminated", {{"reason", "OOMKilled"}, {"exitCode", 137}}}}}};
  json initWaiting = {
      {"name", "migrate"},
      {"state", {{"waiting", {{"reason", "CreateContainerConfigError"}, {"message", "secret \"db\" not found"}}}}}};
  struct Case {
    const char* what;
    json object;
    std::optional<Explanation> expected;
  };
  // Several cases hold two candidates to fix which one wins: PodScheduled=False over a waiting
  // container, an init container over an app container, and ReplicaFailure over Progressing
  // although Progressing is listed first. json::array is spelled out because a braced list around
  // a single json value may be taken as that value itself.
  const std::vector<Case> cases = {
      {"unschedulable pod, before any container state",
       {{"kind", "Pod"},
        {"status",
         {{"conditions", json::array({condition("PodScheduled", "False", "Unschedulable", "0/3 nodes")})},
          {"containerStatuses", json::array({waiting})}}}},
       Explanation{"PodScheduled=False", "Unschedulable", "0/3 nodes"}},
      {"image that cannot be pulled",
       {{"kind", "Pod"}, {"status", {{"containerStatuses", json::array({waiting})}}}},
       Explanation{"container app waiting", "ImagePullBackOff", "Back-off"}},
      {"init containers come first",
       {{"kind", "Pod"},
        {"status",
         {{"initContainerStatuses", json::array({initWaiting})}, {"containerStatuses", json::array({waiting})}}}},
       Explanation{"container migrate waiting", "CreateContainerConfigError", "secret \"db\" not found"}},
      {"crash loop, with the last run's end",
       {{"kind", "Pod"}, {"status", {{"containerStatuses", json::array({crashing})}}}},
       Explanation{"container app waiting", "CrashLoopBackOff", "last run: OOMKilled, exit code 137"}},
      {"replica failure before the progress deadline",
       {{"kind", "Deployment"},
        {"status",
         {{"conditions", json::array({condition("Progressing", "False", "ProgressDeadlineExceeded"),
                                      condition("ReplicaFailure", "True", "FailedCreate", "no serviceaccount")})}}}},
       Explanation{"ReplicaFailure=True", "FailedCreate", "no serviceaccount"}},
      {"progress deadline",
       {{"kind", "Deployment"},
        {"status",
         {{"conditions", json::array({condition("Progressing", "False", "ProgressDeadlineExceeded", "timed out")})}}}},
       Explanation{"Progressing=False", "ProgressDeadlineExceeded", "timed out"}},
      {"any object's Ready=False",
       {{"kind", "Certificate"}, {"status", {{"conditions", json::array({condition("Ready", "False", "Pending")})}}}},
       Explanation{"Ready=False", "Pending", ""}},
      {"a pending pod with nothing to say", {{"kind", "Pod"}, {"status", {{"phase", "Pending"}}}}, std::nullopt},
      {"conditions of the wrong shape", {{"kind", "Deployment"}, {"status", {{"conditions", "broken"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = explainObject(c.object);
    // Equal presence lets the check on got below stand for both optionals before they are
    // dereferenced. A mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->source, c.expected->source);
    EXPECT_EQ(got->reason, c.expected->reason);
    EXPECT_EQ(got->message, c.expected->message);
  }
}

// An events.k8s.io Event about `uid` as the inventory's index reads it.
inventory::EventRecord event(const char* uid, const char* type, const char* reason, json fields) {
  // The note repeats the reason, which lets the test tell from a message which event it came from.
  json e = {{"apiVersion", "events.k8s.io/v1"},
            {"kind", "Event"},
            {"type", type},
            {"reason", reason},
            {"note", reason},
            {"regarding", {{"uid", uid}}},
            {"metadata", {{"name", reason}, {"uid", std::string("event-") + reason}}}};
  // The merge replaces whole top-level members, so a case that gives metadata loses the default
  // name and uid. An empty {} arrives as JSON null, which update would reject by throwing, hence
  // the test for an object.
  if (fields.is_object()) e.update(fields);
  auto record = inventory::makeNode(e)->event();
  // An ASSERT cannot be used in a function that returns a value, so a failure is only recorded
  // here, along with the event's text.
  EXPECT_TRUE(record && *record) << e.dump();
  return **record;
}

TEST(LatestWarnings, KeepsTheObjectsLatestWarningsNewestFirst) {
  // One hour past midnight, so an event last seen at 00:59:30 is 30 seconds old.
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 1h;
  std::vector<inventory::EventRecord> events = {
      event("pod", "Warning", "Oldest", {{"eventTime", "2026-01-01T00:00:00Z"}}),
      event("pod", "Warning", "Newest",
            {{"series", {{"count", 7}, {"lastObservedTime", "2026-01-01T00:59:30Z"}}},
             {"eventTime", "2026-01-01T00:01:00Z"}}),
      event("pod", "Normal", "Pulled", {{"eventTime", "2026-01-01T00:59:59Z"}}),
      event("pod", "Warning", "Timeless", {}),
      // As an older client writes one: deprecatedCount, deprecatedLastTimestamp.
      event("pod", "Warning", "Deprecated",
            {{"deprecatedCount", 3},
             {"deprecatedLastTimestamp", "2026-01-01T00:30:00Z"},
             {"metadata", {{"name", "d"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}}}),
  };
  // Four of the five events are Warnings. Pulled is the most recent at 00:59:59 but is Normal, so
  // it must not take the first place.
  auto got = latestWarnings(events, now);
  ASSERT_EQ(got.size(), kMaxWarningEvents);
  EXPECT_EQ(got[0].reason, "Newest");
  EXPECT_EQ(got[0].count, 7);
  // Measured from the series' lastObservedTime; the eventTime of 00:01:00 would give 59 minutes.
  EXPECT_EQ(got[0].age, 30s);
  // The deprecated timestamp of 00:30 puts it between the other two; its creation time would tie
  // with Oldest at midnight.
  EXPECT_EQ(got[1].reason, "Deprecated");
  EXPECT_EQ(got[1].message, "Deprecated");
  EXPECT_EQ(got[1].count, 3);
  EXPECT_EQ(got[2].reason, "Oldest");
  // An event that carries no count stands for one occurrence.
  EXPECT_EQ(got[2].count, 1);

  // Events without a time come after those with one, never before.
  auto fewer = latestWarnings({events[3], events[0]}, now);
  // Timeless is passed in first, so its last place comes from the ordering and not from the input.
  ASSERT_EQ(fewer.size(), 2u);
  EXPECT_EQ(fewer[0].reason, "Oldest");
  EXPECT_EQ(fewer[1].reason, "Timeless");
  EXPECT_FALSE(fewer[1].age.has_value());
}

}  // namespace
}  // namespace quarnctl::diagnose
