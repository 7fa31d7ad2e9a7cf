// Exit conditions (patterns on the status conditions of Flux objects that end
// a watch run with result 3) and unit timeouts (a bound on how long a single
// object may stay in its current reconciliation).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace quarnctl::graph {
class TreeNode;
class ObjectMap;
}  // namespace quarnctl::graph

namespace quarnctl::cli {

struct ExitCondition {
  std::string key;  // "reason" or "message"
  std::string value;
};

// Parses the --exit-condition values in order; no values give the defaults.
util::Result<std::vector<ExitCondition>> parseExitCondition(const std::vector<std::string>& texts);

// The match message ("Exit condition matched for unit ...\n") or nothing.
std::optional<std::string> checkConditions(const graph::TreeNode& node, const std::vector<ExitCondition>& conditions);

struct UnitTimedOut {
  std::shared_ptr<graph::TreeNode> node;
  std::string message;  // "unit X did not became ready after 5m0s"
};

// The first reconcilable, not ready object among `nodes` whose current
// reconciliation lasts longer than the limit (its "quarnctl/unitTimeout"
// annotation, or unitTimeout).
std::optional<UnitTimedOut> checkUnitsTimeouts(const std::vector<std::shared_ptr<graph::TreeNode>>& nodes,
                                               util::Duration unitTimeout);

}  // namespace quarnctl::cli
