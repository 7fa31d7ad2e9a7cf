#include "diagnose/workload_reasons.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"
#include "util/rfc3339.h"

namespace quarnctl::diagnose {

using nlohmann::json;

namespace {

const json* conditionOf(const json& object, std::string_view type) {
  const json* conditions = util::arrayAt(object, {"status", "conditions"});
  if (!conditions) return nullptr;
  for (const auto& c : *conditions) {
    if (c.is_object() && util::stringAt(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

std::optional<Explanation> conditionWith(const json& object, std::string_view type, std::string_view status) {
  const json* c = conditionOf(object, type);
  if (!c || util::stringAt(*c, {"status"}) != status) return std::nullopt;
  return Explanation{fmt::format("{}={}", type, status), util::stringAt(*c, {"reason"}),
                     util::stringAt(*c, {"message"})};
}

// A container that waits, or whose last run failed, in init containers first:
// a Pod's containers do not start before its init containers end.
std::optional<Explanation> containerProblem(const json& pod) {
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
          auto code = util::integerAt(*last, {"exitCode"});
          std::string lastRun = fmt::format("last run: {}, exit code {}", util::stringAt(*last, {"reason"}),
                                            code ? std::to_string(*code) : "unknown");
          message = message.empty() ? lastRun : message + " (" + lastRun + ")";
        }
        return Explanation{fmt::format("container {} waiting", name), waiting, message};
      }
      if (const json* terminated = util::objectAt(s, {"state", "terminated"})) {
        if (util::integerAt(*terminated, {"exitCode"}).value_or(0) != 0) {
          return Explanation{fmt::format("container {} terminated", name), util::stringAt(*terminated, {"reason"}),
                             util::stringAt(*terminated, {"message"})};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> timeAt(const json& event) {
  // The most precise time the event carries: a series' last sighting, the
  // event's own time, then the fields older clients fill.
  for (const std::string& text :
       {util::stringAt(event, {"series", "lastObservedTime"}), util::stringAt(event, {"eventTime"}),
        util::stringAt(event, {"deprecatedLastTimestamp"}), util::stringAt(event, {"lastTimestamp"}),
        util::stringAt(event, {"metadata", "creationTimestamp"})}) {
    if (auto t = util::parseRFC3339(text)) {
      return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
    }
  }
  return std::nullopt;
}

}  // namespace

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

std::vector<WarningEvent> warningEventsAbout(const std::vector<json>& events, std::string_view uid,
                                             std::chrono::system_clock::time_point now) {
  struct Found {
    WarningEvent event;
    std::optional<std::chrono::system_clock::time_point> at;
  };
  std::vector<Found> found;
  for (const auto& e : events) {
    std::string regarding = util::stringAt(e, {"regarding", "uid"});
    if (regarding.empty()) regarding = util::stringAt(e, {"involvedObject", "uid"});
    if (uid.empty() || regarding != uid || util::stringAt(e, {"type"}) != "Warning") continue;
    WarningEvent w;
    w.reason = util::stringAt(e, {"reason"});
    w.message = util::stringAt(e, {"note"});
    if (w.message.empty()) w.message = util::stringAt(e, {"message"});
    w.count =
        util::integerAt(e, {"series", "count"})
            .value_or(util::integerAt(e, {"deprecatedCount"}).value_or(util::integerAt(e, {"count"}).value_or(1)));
    auto at = timeAt(e);
    if (at) w.age = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now - *at));
    found.push_back({std::move(w), at});
  }
  // Newest first; events without a time come last, in list order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    return a.at && *a.at > *b.at;
  });
  std::vector<WarningEvent> out;
  for (auto& f : found) {
    if (out.size() == kMaxWarningEvents) break;
    out.push_back(std::move(f.event));
  }
  return out;
}

std::string shortAge(std::chrono::seconds age) {
  auto s = age.count();
  if (s < 120) return fmt::format("{}s", s);
  if (s < 2 * 3600) return fmt::format("{}m", s / 60);
  if (s < 2 * 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

}  // namespace quarnctl::diagnose
