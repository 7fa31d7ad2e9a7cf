// `watch -o json`: one JSON line on standard output per status change of a
// watched object, per exit-condition match or unit timeout, and a final line
// with the result, for pipelines (the schema is in the README). The human
// log lines keep going to standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/watch_view.h"
#include "graph/dependency_graph.h"
#include "kube/config.h"
#include "util/duration.h"

namespace quarnctl::diagnose {
struct WhyChain;
}

namespace quarnctl::cli {

class RevisionGate;

class JsonEvents : public WatchView {
 public:
  explicit JsonEvents(std::FILE* out = stdout) : out_(out), started_(std::chrono::steady_clock::now()) {}
  // `--revision`: status lines of gated objects carry their revisions, and
  // the result line the revision's outcome.
  void setRevisionGate(const RevisionGate* gate) { revision_ = gate; }
  // Once the run started: the result line counts the target's tree of
  // `objects` and explains what waits through a connection from `config`.
  // Without it (a run that could not start) the result line counts nothing.
  void follow(graph::ObjectMap& objects, const RunSettings& settings, const kube::Config& config);

  // As a view of the run: a status line per object of the first look and per
  // change shown, a line for an exit condition or a unit timeout, and the
  // result line last.
  void started(const FirstLook& look) override;
  void changed(const Change& change) override;
  void ended(const Ending& ending, const RunJudge& judge) override;
  void finished(const Ending& ending) override;

  // Writes a "status" line unless the object's readiness, status text,
  // reason and suspension are those of the line last written for it.
  void objectChanged(const graph::TreeNode& node);
  void exitConditionMatched(const graph::TreeNode& node, std::string_view message);
  void unitTimedOut(std::string_view message);
  // The last line: exit status and its meaning, elapsed time, and the counts
  // over the watched tree with the objects that are not ready, each waited
  // for with its why chain (`why`, matched by qualified name).
  void result(const Ending& ending, util::Duration elapsed, const std::vector<graph::TreeNodePtr>& tree,
              const std::vector<diagnose::WhyChain>& why);

 private:
  void write(const std::string& line);

  std::FILE* out_;
  std::chrono::steady_clock::time_point started_;
  const RevisionGate* revision_ = nullptr;
  graph::ObjectMap* objects_ = nullptr;
  const RunSettings* settings_ = nullptr;
  const kube::Config* config_ = nullptr;
  std::map<std::string, std::string, std::less<>> lastState_;  // by qualified name
};

}  // namespace quarnctl::cli
