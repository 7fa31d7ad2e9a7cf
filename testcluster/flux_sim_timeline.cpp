/*
 * Turns the YAML text of a timeline into sorted steps and carries out one step at a time against
 * the store. Parsing checks the shape of a step, its time and its single action, and keeps the
 * action's value as JSON text. Types, names and the inner patch are checked when the step runs, so
 * a step that names an unserved kind parses well and fails later. Waiting until a step is due is
 * left to the caller.
 */
#include "testcluster/flux_sim_timeline.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testcluster/flux_sim_script.h"
#include "util/yaml_json.h"

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;

namespace {

// A new action here needs its own branch in runTimelineStep, where whatever is not apply, delete
// or patch is handled like fail or recover.
constexpr std::string_view kActions[] = {"apply", "patch", "delete", "fail", "recover"};

util::Result<util::Duration> stepTime(const json& at) {
  if (at.is_number()) {
    double seconds = at.get<double>();
    if (seconds < 0) return util::fail("timeline: `at` must not be negative");
    return std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(seconds));
  }
  if (at.is_string()) {
    auto d = util::parseDuration(at.get<std::string>());
    if (!d) return util::fail(util::errorf("timeline: `at`: {}", d.error()));
    if (d->count() < 0) return util::fail("timeline: `at` must not be negative");
    return *d;
  }
  return util::fail("timeline: every step needs `at`, a duration such as \"5s\"");
}

struct Target {
  ResourceType type;
  std::string ns;
  std::string name;
};

util::Result<Target> target(const TypeRegistry& types, const json& ref) {
  std::string apiVersion = ref.value("apiVersion", "");
  std::string kind = ref.value("kind", "");
  auto type = types.findKind(apiVersion, kind);
  if (!type) return util::fail(fmt::format("timeline: no type {} of {} is served", kind, apiVersion));
  std::string name = ref.value("name", "");
  if (name.empty()) return util::fail("timeline: the step names no object (`name`)");
  return Target{*type, ref.value("namespace", ""), name};
}

template <class T>
util::Status asStatus(const util::Result<T>& r) {
  if (!r) return util::fail(r.error());
  return {};
}

}  // namespace

util::Result<std::vector<TimelineStep>> parseTimeline(std::string_view stepsYaml) {
  auto doc = util::parseYaml(stepsYaml);
  if (!doc) return util::fail(util::errorf("timeline: {}", doc.error()));
  if (doc->is_null()) return std::vector<TimelineStep>{};
  if (!doc->is_array()) return util::fail("timeline: `steps` must be a list");
  std::vector<TimelineStep> steps;
  for (const auto& item : *doc) {
    if (!item.is_object()) return util::fail("timeline: every step must be a mapping");
    // Indexing a const nlohmann::json object with a missing key is undefined, so a step without
    // `at` passes null, which stepTime rejects.
    auto at = stepTime(item.contains("at") ? item["at"] : json());
    if (!at) return util::fail(at.error());
    TimelineStep step;
    step.at = *at;
    // The loop goes on after a match, so that a step with two actions is rejected instead of the
    // earlier one in kActions winning.
    for (auto action : kActions) {
      auto it = item.find(std::string(action));
      if (it == item.end()) continue;
      if (!step.action.empty()) {
        return util::fail(fmt::format("timeline: a step has both {} and {}", step.action, action));
      }
      if (!it->is_object()) return util::fail(fmt::format("timeline: `{}` must be a mapping", action));
      step.action = action;
      step.body = it->dump();
    }
    if (step.action.empty()) {
      return util::fail("timeline: a step needs one of apply, patch, delete, fail, recover");
    }
    steps.push_back(std::move(step));
  }
  // Steps written at 5s, 0s and 5s come back as the second, the first, the third.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TimelineStep& a, const TimelineStep& b) { return a.at < b.at; });
  return steps;
}

util::Status runTimelineStep(Store& store, const TypeRegistry& types, const TimelineStep& step) {
  json body;
  try {
    body = json::parse(step.body);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("timeline: {}", e.what()));
  }
  // For apply the body is the whole object to store; for the other actions it only refers to one,
  // which target() resolves.
  if (step.action == "apply") {
    auto type = types.findKind(body.value("apiVersion", ""), body.value("kind", ""));
    if (!type) {
      return util::fail(
          fmt::format("timeline: no type {} of {} is served", body.value("kind", ""), body.value("apiVersion", "")));
    }
    return asStatus(store.apply(*type, std::move(body)));
  }
  auto t = target(types, body);
  if (!t) return util::fail(t.error());
  if (step.action == "delete") return asStatus(store.remove(t->type, t->ns, t->name));
  json patch;
  if (step.action == "patch") {
    patch = body.contains("patch") ? body["patch"] : json();
    if (!patch.is_object()) return util::fail("timeline: `patch` needs a `patch` mapping");
  } else {
    std::string failKey = std::string(kSimPrefix) + "fail";
    std::string timesKey = std::string(kSimPrefix) + "failTimes";
    // In a merge patch null removes a key. So recover sends both nulls, and fail without `times`
    // clears a count left by an earlier fail. Other annotations stay.
    json annotations = {{failKey, nullptr}, {timesKey, nullptr}};
    if (step.action == "fail") {
      std::string reason = body.value("reason", "");
      std::string message = body.value("message", "simulated failure");
      annotations[failKey] = reason.empty() ? message : reason + ":" + message;
      // Annotation values are strings: dump() turns the number 1 into the text 1, but it would put
      // quotes around a string, so a string is taken as it is.
      if (auto times = body.find("times"); times != body.end()) {
        annotations[timesKey] = times->is_string() ? times->get<std::string>() : times->dump();
      }
    }
    patch = {{"metadata", {{"annotations", annotations}}}};
  }
  return asStatus(store.mergePatch(t->type, t->ns, t->name, patch));
}

}  // namespace quarnctl::testcluster::fluxsim
