// `watch -o json`: one JSON line on standard output per status change of a
// watched object, per exit-condition match or unit timeout, and a final line
// with the result, for pipelines (the schema is in the README). The human
// log lines keep going to standard error.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dependency_graph.h"
#include "util/duration.h"

namespace quarnctl::cli {

class JsonEvents {
 public:
  explicit JsonEvents(std::FILE* out = stdout) : out_(out) {}

  // Writes a "status" line unless the object's readiness, status text,
  // reason and suspension are those of the line last written for it.
  void objectChanged(const graph::TreeNode& node);
  void exitConditionMatched(const graph::TreeNode& node, std::string_view message);
  void unitTimedOut(std::string_view message);
  // The last line: exit status and its meaning, elapsed time, and the counts
  // over the watched tree with the objects that are not ready.
  void finished(int status, util::Duration elapsed, const std::vector<graph::TreeNodePtr>& tree);

 private:
  void write(const std::string& line);

  std::FILE* out_;
  std::map<std::string, std::string, std::less<>> lastState_;  // by qualified name
};

}  // namespace quarnctl::cli
