/*
 * Picks from an object's JSON the one condition or container state that explains it, and from its
 * event records the newest warnings. explainObject tries its checks in a fixed order and returns
 * the first that matches, so moving a check changes which reason is reported. The helpers return
 * nullopt or null for absent fields, which lets each check fall through to the next. `now` is
 * passed to latestWarnings by the caller, so one listing can measure all ages from the same
 * moment.
 */
#include "diagnose/workload_reasons.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inventory/nodes.h"
#include "util/json_fields.h"

namespace quarnctl::diagnose {

using nlohmann::json;

namespace {

// The result points into `object` and is valid only while that is kept unchanged.
const json* conditionOf(const json& object, std::string_view type) {
  const json* conditions = util::arrayAt(object, {"status", "conditions"});
  if (!conditions) return nullptr;
  for (const auto& c : *conditions) {
    if (c.is_object() && util::stringAt(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

// An absent condition counts as no match, even when looking for "False". A match gives a source
// such as "Ready=False".
std::optional<Explanation> conditionWith(const json& object, std::string_view type, std::string_view status) {
  const json* c = conditionOf(object, type);
  if (!c || util::stringAt(*c, {"status"}) != status) return std::nullopt;
  return Explanation{fmt::format("{}={}", type, status), util::stringAt(*c, {"reason"}),
                     util::stringAt(*c, {"message"})};
}

// A container that waits, or whose last run failed, in init containers first:
// a Pod's containers do not start before its init containers end.
std::optional<Explanation> containerProblem(const json& pod) {
  // While an init container crashes, the main containers usually wait with PodInitializing;
  // reading them first would report that instead of the crash.
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    const json* statuses = util::arrayAt(pod, {"status", list});
    if (!statuses) continue;
    for (const auto& s : *statuses) {
      std::string name = util::stringAt(s, {"name"});
      std::string waiting = util::stringAt(s, {"state", "waiting", "reason"});
      if (!waiting.empty()) {
        std::string message = util::stringAt(s, {"state", "waiting", "message"});
        // A crash loop says little about the crash itself: the previous run's
        // end does.
        if (const json* last = util::objectAt(s, {"lastState", "terminated"})) {
          // A back-off message followed by a previous run that ended with Error and code 1 becomes
          // "... (last run: Error, exit code 1)".
          auto code = util::integerAt(*last, {"exitCode"});
          std::string lastRun = fmt::format("last run: {}, exit code {}", util::stringAt(*last, {"reason"}),
                                            code ? std::to_string(*code) : "unknown");
          message = message.empty() ? lastRun : message + " (" + lastRun + ")";
        }
        return Explanation{fmt::format("container {} waiting", name), waiting, message};
      }
      if (const json* terminated = util::objectAt(s, {"state", "terminated"})) {
        // Exit code 0 is a normal end, as for a finished init container, and the search moves on;
        // a missing code is treated the same way.
        if (util::integerAt(*terminated, {"exitCode"}).value_or(0) != 0) {
          return Explanation{fmt::format("container {} terminated", name), util::stringAt(*terminated, {"reason"}),
                             util::stringAt(*terminated, {"message"})};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A Pod that matches none of its own checks still reaches the general conditions below, so one
// that runs but fails its readiness probe is explained by Ready=False.
std::optional<Explanation> explainObject(const json& object) {
  std::string kind = util::stringAt(object, {"kind"});
  if (kind == "Pod") {
    if (auto e = conditionWith(object, "PodScheduled", "False")) return e;
    if (auto e = containerProblem(object)) return e;
    if (util::stringAt(object, {"status", "phase"}) == "Failed") {
      return Explanation{"phase=Failed", util::stringAt(object, {"status", "reason"}),
                         util::stringAt(object, {"status", "message"})};
    }
  }
  // Workload controllers: a ReplicaSet that cannot create Pods says so on
  // itself and on its Deployment, before any progress deadline passes.
  if (auto e = conditionWith(object, "ReplicaFailure", "True")) return e;
  if (auto e = conditionWith(object, "Progressing", "False")) return e;
  if (auto e = conditionWith(object, "Stalled", "True")) return e;
  if (auto e = conditionWith(object, "Ready", "False")) return e;
  return std::nullopt;
}

std::vector<WarningEvent> latestWarnings(const std::vector<inventory::EventRecord>& events,
                                         std::chrono::system_clock::time_point now) {
  std::vector<const inventory::EventRecord*> warnings;
  for (const auto& e : events) {
    if (e.type == "Warning") warnings.push_back(&e);
  }
  // Newest first; events without a time come last, in list order.
  std::stable_sort(warnings.begin(), warnings.end(), [](const auto* a, const auto* b) {
    // When neither event has a time both tests give false, so the two count as equal and the
    // stable sort keeps their list order.
    if (a->lastSeen.has_value() != b->lastSeen.has_value()) return a->lastSeen.has_value();
    return a->lastSeen && *a->lastSeen > *b->lastSeen;
  });
  if (warnings.size() > kMaxWarningEvents) warnings.resize(kMaxWarningEvents);
  std::vector<WarningEvent> out;
  for (const auto* e : warnings) {
    WarningEvent w{e->reason, e->note, e->count, std::nullopt};
    if (e->lastSeen) {
      // An event stamped later than `now`, as with clocks that differ, gets age 0 instead of a
      // negative one.
      w.age = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now - *e->lastSeen));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// A unit is kept until two of the next are reached, and the division rounds down: 119 gives
// "119s", 120 gives "2m", 7199 gives "119m" and 7200 gives "2h".
std::string shortAge(std::chrono::seconds age) {
  auto s = age.count();
  if (s < 120) return fmt::format("{}s", s);
  if (s < 2 * 3600) return fmt::format("{}m", s / 60);
  if (s < 2 * 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

}  // namespace quarnctl::diagnose
