/*
 * Builds the cut-down JSON that the HTML report is made from, and writes that report.
 * ReportSaver::save completes the run's facts with the revision gate's verdict and narrows the
 * objects to the target's tree; saveObjects then passes each one through reportView before
 * report::Generate sees it. A failure comes back as a status and is recorded in the shared Ending
 * by reportNotSaved.
 */
#include "cli/save_report.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/revision_gate.h"
#include "report/report.h"
#include "util/logger.h"

namespace quarnctl::cli {

using nlohmann::json;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Copies the listed keys of `from` that are present into `to`.
void copyKeys(const json& from, json& to, std::initializer_list<const char*> keys) {
  // A source that is not an object leaves `to` as it was, so a malformed condition becomes an
  // empty object rather than an error.
  if (!from.is_object()) return;
  for (const char* key : keys) {
    if (auto it = from.find(key); it != from.end()) to[key] = *it;
  }
}

bool isReconcileAnnotation(std::string_view key) {
  return key.starts_with("quarnctl/") || key.starts_with("reconcile.fluxcd.io/");
}

}  // namespace

json reportView(const json& object) {
  json view = json::object();
  copyKeys(object, view, {"apiVersion", "kind"});
  // part() returns a reference either into `object` or to this value, so both must outlive every
  // use of the result.
  const json empty = json::object();
  auto part = [&](const char* key) -> const json& {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
  };
  if (!object.is_object()) return view;

  const json& metadata = part("metadata");
  json m = json::object();
  copyKeys(metadata, m, {"name", "namespace", "generation", "creationTimestamp"});
  // Whether an object has annotations at all changes how the page draws it,
  // so every key stays; only reconcile marks and requests keep their value.
  if (auto a = metadata.find("annotations"); a != metadata.end() && a->is_object()) {
    json annotations = json::object();
    for (const auto& [key, value] : a->items()) {
      // For example, "reconcile.fluxcd.io/requestedAt" keeps its value, while
      // "kubectl.kubernetes.io/last-applied-configuration" becomes "[redacted]".
      annotations[key] = isReconcileAnnotation(key) ? value : json(kRedacted);
    }
    m["annotations"] = std::move(annotations);
  }
  view["metadata"] = std::move(m);

  json spec = json::object();
  copyKeys(part("spec"), spec, {"type", "suspend", "interval", "dependsOn"});
  // An empty spec or status is left out, whereas metadata is set even when nothing was copied into
  // it.
  if (!spec.empty()) view["spec"] = std::move(spec);

  const json& status = part("status");
  json s = json::object();
  copyKeys(status, s, {"observedGeneration", "lastHandledReconcileAt"});
  if (auto c = status.find("conditions"); c != status.end() && c->is_array()) {
    json conditions = json::array();
    for (const auto& condition : *c) {
      json kept = json::object();
      copyKeys(condition, kept, {"type", "status", "observedGeneration", "lastTransitionTime", "reason", "message"});
      conditions.push_back(std::move(kept));
    }
    s["conditions"] = std::move(conditions);
  }
  if (!s.empty()) view["status"] = std::move(s);
  return view;
}

util::Status saveObjects(graph::ObjectMap& objects, const std::string& path, const report::RunInfo& run) {
  std::vector<json> list;
  for (const auto& node : objects.Items()) list.push_back(reportView(node->GetObject()->DeepCopyObject()));
  return report::Generate(list, path, run);
}

void ReportSaver::save(Ending& ending) const {
  // Works on a copy because save() is const: the revision fields belong to this ending and run_
  // keeps what the constructor gave it.
  report::RunInfo run = run_;
  if (settings_.revision) {
    run.revision = settings_.revision->Expected().Text();
    run.revisionOutcome = std::string(gateOutcomeName(ending.revision.value_or(GateVerdict{}).state));
  }
  auto saved = saveObjects(*objects_.FilterDependencies(settings_.target), path_, run);
  if (!saved) reportNotSaved(ending, saved.error());
}

void reportNotSaved(Ending& ending, const util::Error& error) {
  // Appends, so an earlier failure survives: "a" followed by "b" reads "a; b".
  if (!ending.reportFailure.empty()) ending.reportFailure += "; ";
  ending.reportFailure += error.message();
  std::string line = util::logHeader(std::chrono::system_clock::now()) + error.message() + "\n";
  // Flushes standard output first, so that earlier output comes before this line when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

}  // namespace quarnctl::cli
