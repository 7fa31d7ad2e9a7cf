// Classifies any cluster object as "Current", "InProgress", "Failed" or
// "Terminating" with a one-line message, from its generic JSON form: common
// rules (deletion, generations, Reconciling/Stalled, Ready) plus rules of
// their own for the built-in workload kinds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flux/condition.h"
#include "util/error.h"

namespace quarnctl::inventory {

inline constexpr const char* kCurrent = "Current";
inline constexpr const char* kInProgress = "InProgress";
inline constexpr const char* kFailed = "Failed";
inline constexpr const char* kTerminating = "Terminating";

struct StatusResult {
  std::string status;  // one of the four values above
  std::string message;
};

// `now` decides whether an unschedulable Pod is still young enough to wait for.
util::Result<StatusResult> computeResourceStatus(
    const nlohmann::json& object, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

using flux::Condition;

// The object's status.conditions in order; absent conditions give an empty
// list, conditions of the wrong shape an error. The texts view `object`:
// keep it as long as the conditions are used.
util::Result<std::vector<Condition>> readConditions(const nlohmann::json& object);

}  // namespace quarnctl::inventory
