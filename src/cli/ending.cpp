/*
 * Turns an ending into an exit status, a log line and a short meaning for the JSON result. A
 * report that was not saved takes precedence over the reason in the status and the meaning, but
 * not in the words, which still tell how the run itself ended. The switches in status() and
 * endingWords() have no default, so a compiler can warn when a new reason is not handled.
 */
#include "cli/ending.h"

#include <fmt/format.h>

namespace quarnctl::cli {

WatchStatus Ending::status() const {
  if (!reportFailure.empty()) return kFailed;
  switch (reason) {
    case EndReason::AllReady:
    case EndReason::TargetReady:
    case EndReason::RevisionApplied:
    case EndReason::Once: return kFinished;
    case EndReason::Timeout: return kTimedOut;
    case EndReason::ExitCondition:
    case EndReason::RevisionFailed:
    case EndReason::RevisionSuperseded: return kExitConditionMatched;
    // These break out to the kFailed return at the end.
    case EndReason::TargetNotFound:
    case EndReason::UnitTimeout:
    case EndReason::Interrupted:
    case EndReason::ContextEnded:
    case EndReason::StartFailed: break;
  }
  return kFailed;
}

std::string endingWords(const Ending& ending, std::string_view target) {
  switch (ending.reason) {
    case EndReason::AllReady: return "All Done: all resources are ready!";
    case EndReason::TargetReady: return fmt::format("All Done: resource {} is ready!", target);
    case EndReason::TargetNotFound: return fmt::format("Flux object {} not found in this cluster", target);
    case EndReason::UnitTimeout: return "Unit timeout exceeded: " + ending.message;
    case EndReason::Timeout: return "Command timeout exceeded";
    case EndReason::Interrupted: return "Command was interrupted";
    case EndReason::ExitCondition:
    case EndReason::RevisionApplied:
    case EndReason::RevisionFailed:
    case EndReason::RevisionSuperseded: return ending.message;
    case EndReason::Once:
    case EndReason::ContextEnded:
    case EndReason::StartFailed: break;
  }
  return "";
}

std::string_view endingMeaning(const Ending& ending) {
  if (!ending.reportFailure.empty()) return "failed: report not saved";
  switch (ending.status()) {
    case kFinished: return "finished";
    case kTimedOut: return "timeout";
    case kExitConditionMatched: return "exit condition matched";
    // Only failures get past this switch, so the next one needs just the reasons that status()
    // maps to kFailed; its default stands for ContextEnded.
    case kFailed: break;
  }
  switch (ending.reason) {
    case EndReason::TargetNotFound: return "failed: not found";
    case EndReason::UnitTimeout: return "failed: unit timeout";
    case EndReason::Interrupted: return "failed: interrupted";
    case EndReason::StartFailed: return "failed: could not start";
    default: return "failed: run context ended";
  }
}

}  // namespace quarnctl::cli
