// `watch --save`: the HTML report of the run, written when it is over.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/ending.h"
#include "cli/run_judge.h"
#include "graph/dependency_graph.h"
#include "report/report.h"
#include "util/error.h"

namespace quarnctl::cli {

// What the report keeps of one object: the fields its timeline and detail
// pane read (kind, names, generation, reconcile marks, Ready conditions, a
// HelmRepository's type). Everything else, where values, substitutions and
// applied configurations live, is left out, and annotations other than
// reconcile marks and requests keep their key with the value redacted.
nlohmann::json reportView(const nlohmann::json& object);

// Writes the HTML report of the given objects (their last cached state).
util::Status saveObjects(graph::ObjectMap& objects, const std::string& path, const report::RunInfo& run);

// A file the run was asked to write (a report) could not be written: the
// run exits with 1, and the reason is logged on standard error (also when
// the logger was silenced for the spinner display).
void reportNotSaved(Ending& ending, const util::Error& error);

// Writes the report of the target's tree as the run ended. It is written
// before the views finish, so that a report that cannot be written turns
// the ending's status to 1 before the result line tells it.
class ReportSaver {
 public:
  // `identifier`: the run's, of the reconcile marks; `context`: the
  // kubeconfig context watched.
  ReportSaver(std::string path, graph::ObjectMap& objects, const RunSettings& settings, std::string identifier,
              std::string context)
      : path_(std::move(path)), objects_(objects), settings_(settings) {
    run_.identifier = std::move(identifier);
    run_.context = std::move(context);
  }
  // Tells reportNotSaved when the report cannot be written.
  void save(Ending& ending) const;

 private:
  std::string path_;
  graph::ObjectMap& objects_;
  const RunSettings& settings_;
  report::RunInfo run_;
};

}  // namespace quarnctl::cli
