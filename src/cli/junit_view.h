// `watch --junit FILE`: the run as a JUnit XML test report, which GitLab,
// Jenkins, Azure Pipelines, CircleCI and Buildkite show as test results. One
// test suite for the run, one test case per object of the watched tree
// (class name its kind, name "namespace/name", time its latest reconcile
// duration); a run that could not start or was interrupted adds one case in
// error that says so.
#pragma once

#include <string>

#include "cli/ending.h"
#include "cli/run_record.h"
#include "util/error.h"

namespace quarnctl::cli {

// Refuses, before the run, a path whose folder is missing or cannot be
// written to: a run is not worth making when its report cannot be kept.
util::Status checkJunitPath(const std::string& path);

// The document. A ready object passes; the object the run ended on fails
// with its Ready reason as the failure's type; one still waited for fails as
// "timeout" when the run timed out and as "NotReady" when it ended otherwise,
// and is skipped when the run was interrupted; a suspended object is skipped.
std::string junitXml(const Ending& ending, const RunRecord& record);

// Writes the report when the run is over, before the views finish: a report
// that cannot be written turns the status to 1 as the --save report does.
class JunitWriter {
 public:
  JunitWriter(std::string path, RunRecorder& recorder) : path_(std::move(path)), recorder_(recorder) {}
  void save(Ending& ending) const;

 private:
  std::string path_;
  RunRecorder& recorder_;
};

}  // namespace quarnctl::cli
