// What the watch command prints when it stops on its timeout or on an exit
// condition: the objects still being worked on, as lines or as their
// inventory trees limited to what is not ready.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/watch_status.h"
#include "kube/config.h"

namespace quarnctl::cli {

// One object of the progress set, read when the summary is printed.
struct ProgressRecord {
  std::string displayName;
  std::string status;
  std::string kind;
  std::string ns;
  std::string name;
  nlohmann::json object;  // the cluster object, apiVersion and kind set
  // Waits for an ignored suspended dependency: `status` says which, and the
  // record is always a line, never an inventory tree.
  bool blocked = false;
};

// status: kTimedOut or kExitConditionMatched, which the heading names.
void timeoutSummary(WatchStatus status, const kube::Config& settings, const std::vector<ProgressRecord>& progress,
                    bool skipInventory);

}  // namespace quarnctl::cli
