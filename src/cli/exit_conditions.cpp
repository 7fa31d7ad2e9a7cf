/*
 * Decides from an object's state whether a run should stop early. Parsing turns the flag texts
 * into key and value pairs, which checkConditions compares with the status conditions of one node;
 * checkUnitsTimeouts works apart from them, on durations, and reports the first node over its
 * limit. Both checks pass over objects that informer::Reconcilable rejects.
 */
#include "cli/exit_conditions.h"

#include <fmt/format.h>

#include "graph/dependency_graph.h"
#include "informer/reconcile.h"

namespace quarnctl::cli {

namespace {
const std::vector<ExitCondition>& defaultExitConditions() {
  static const std::vector<ExitCondition> defaults{
      {"message", "values don't meet the specifications of the schema"},
      {"message", "install retries exhausted"},
      {"message", ": execution error at "},
  };
  return defaults;
}

// Strips the whole run of quotes at either end and leaves inner ones: ""a"b"" becomes a"b, and a
// text of quotes alone becomes empty.
std::string trimQuotes(std::string value) {
  size_t start = value.find_first_not_of('"');
  if (start == std::string::npos) return "";
  size_t end = value.find_last_not_of('"');
  return value.substr(start, end - start + 1);
}
}  // namespace

util::Result<std::vector<ExitCondition>> parseExitCondition(const std::vector<std::string>& texts) {
  std::vector<ExitCondition> out;
  for (const auto& text : texts) {
    // The first equals sign splits the text, so the value may hold more of them: message="a=b"
    // gives the key message and the value a=b.
    auto eq = text.find('=');
    if (eq == std::string::npos) {
      return util::fail(util::errorf("exit condition must be in 'key=value' format: {}", text));
    }
    std::string key = text.substr(0, eq);
    if (key != "reason" && key != "message") {
      return util::fail(util::errorf("exit condition must start with 'reason=' or 'message=': {}", text));
    }
    out.push_back({key, trimQuotes(text.substr(eq + 1))});
  }
  if (out.empty()) out = defaultExitConditions();
  return out;
}

std::optional<std::string> checkConditions(const graph::TreeNode& node, const std::vector<ExitCondition>& conditions) {
  auto object = node.GetObject();
  if (!informer::Reconcilable(node) || !object->HasHandledReconcileAnnotation()) return std::nullopt;
  for (const auto& c : object->GetConditions()) {
    // A condition observed at another generation does not describe the current spec, so it must
    // not end the run.
    if (c.observedGeneration != object->GetGeneration()) continue;
    for (const auto& exit : conditions) {
      // A reason must equal the value as a whole, while a message need only contain it; both
      // comparisons are case-sensitive.
      bool match = exit.key == "reason" ? c.reason == exit.value : c.message.find(exit.value) != std::string::npos;
      if (match) {
        return fmt::format("Exit condition matched for unit {} with {}: {}\n", object->DisplayName(), exit.key,
                           exit.value);
      }
    }
  }
  return std::nullopt;
}

std::optional<UnitTimedOut> checkUnitsTimeouts(const std::vector<graph::TreeNodePtr>& nodes,
                                               util::Duration unitTimeout) {
  for (const auto& node : nodes) {
    auto object = node->GetObject();
    if (object->Ready() || !informer::Reconcilable(*node)) continue;
    util::Duration limit = unitTimeout;
    const std::string& override = object->GetAnnotationValue("quarnctl/unitTimeout");
    if (!override.empty()) {
      // An annotation that does not parse leaves the general limit in place.
      if (auto d = util::parseDuration(override)) limit = *d;
    }
    if (object->CurrentReconcileDuration() > limit) {
      return UnitTimedOut{node, fmt::format("unit {} did not became ready after {}", object->DisplayName(),
                                            util::formatDuration(limit))};
    }
  }
  return std::nullopt;
}

}  // namespace quarnctl::cli
