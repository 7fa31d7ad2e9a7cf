// What a Flux object asks of the simulator through its `sim.quarnctl.io/*`
// annotations (see flux_sim.h for the list), and the small text formats
// those annotations use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/duration.h"

namespace quarnctl::testcluster::fluxsim {

inline constexpr std::string_view kSimPrefix = "sim.quarnctl.io/";

struct SimScript {
  std::optional<util::Duration> delay;
  std::optional<util::Duration> interval;
  std::optional<util::Duration> retryInterval;
  std::string fail;                    // "Reason:message" or a message
  std::optional<int> failTimes;        // absent: every attempt fails
  std::string stall;                   // "Reason:message" or a message
  std::optional<std::string> applies;  // Kustomization: what it applies
  // GitRepository, OCIRepository: the commit last pushed (40 hex, or any
  // text that stands for one); empty: one revision per generation.
  std::string revision;
  // Kustomization, HelmRelease: `fail` and `stall` apply only to attempts
  // at a source revision whose hash begins with this (lower case).
  std::string failAtRevision;
  // Every sim annotation, joined: a change of any of them starts a new
  // reconciliation, as a new source revision would.
  std::string fingerprint;
};

// Reads the annotations of `object` (a whole API object). Values that do not
// parse are ignored, with one log line, so that a typo shows up but never
// stops the simulation.
SimScript readSimScript(const nlohmann::json& object);

struct ReasonMessage {
  std::string reason;
  std::string message;
};
// "UpgradeFailed:upgrade retries exhausted" -> {UpgradeFailed, upgrade retries
// exhausted}. Only a leading single word counts as the reason, so messages
// that hold colons themselves ("... : execution error at (...)") stay whole
// and get `defaultReason`.
ReasonMessage parseReasonMessage(std::string_view text, std::string_view defaultReason);

// One entry of `sim.quarnctl.io/applies`: "Kind/name" or "Kind/namespace/name".
struct AppliedRef {
  std::string kind;
  std::string ns;  // empty: the Kustomization's target namespace
  std::string name;
};
// Entries separated by commas, blanks or line feeds; malformed ones are
// skipped with a log line.
std::vector<AppliedRef> parseApplies(std::string_view text);

}  // namespace quarnctl::testcluster::fluxsim
