// How a watch run ended, as one value: the driver returns it, every view
// renders it, and its status is the process's exit status. A run that could
// not start ends with one too, so that `-o json` still ends on its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/revision_gate.h"
#include "cli/watch_status.h"
#include "graph/dependency_graph.h"

namespace quarnctl::cli {

enum class EndReason {
  AllReady,            // every watched object is done
  TargetReady,         // the target is ready with its dependencies
  TargetNotFound,      // the target's tree is done and the target is not in it
  ExitCondition,       // an exit condition matched a status condition
  Once,                // --once: the state was shown
  UnitTimeout,         // one object's reconciliation took too long
  Timeout,             // the --timeout deadline passed
  Interrupted,         // the run context was cancelled by an interrupt
  ContextEnded,        // the run context ended for another reason
  RevisionApplied,     // --revision: every gated object is ready at the revision
  RevisionFailed,      // --revision: a gated object failed at the revision
  RevisionSuperseded,  // --revision: a gated source moved on to another revision
  StartFailed,         // the cluster could not be read: `message` says why
};

struct Ending {
  explicit Ending(EndReason why, graph::TreeNodePtr on = nullptr, std::string text = "", bool first = false)
      : reason(why), node(std::move(on)), message(std::move(text)), atStart(first) {}

  EndReason reason;
  // ExitCondition: the node that matched; TargetReady: the target;
  // UnitTimeout: the node that took too long; RevisionFailed: the object
  // that failed, when the graph holds it.
  graph::TreeNodePtr node;
  // ExitCondition: the match text ("Exit condition matched for unit ...\n");
  // UnitTimeout: "unit X did not became ready after 5m0s"; Revision*: the
  // gate's line; StartFailed: the error.
  std::string message;
  // Decided on the first look at the graph, before any change was reported.
  bool atStart = false;
  // TargetReady: the change that ended the run was the target's own, which
  // the views show with the ending rather than as an ordinary change.
  bool targetChanged = false;
  // The run never started: the deadline passed while the cluster was still
  // being read (Timeout), or it could not be read (StartFailed). No graph
  // was shown and none is summarised.
  bool beforeRun = false;
  // --revision: where the revision stood when the run ended.
  std::optional<GateVerdict> revision;
  // --save: the report could not be written. The run then exits with 1,
  // whatever ended it.
  std::string reportFailure;

  WatchStatus status() const;
};

// The words that end the run, as a line of the log: "Command timeout
// exceeded", "All Done: resource X is ready!", the match text... Empty when
// the ending has none (--once, a context ended otherwise, a failed start,
// which the command reports as its error). `target` as the run names it.
std::string endingWords(const Ending& ending, std::string_view target);

// The ending in the result line of `-o json`: "finished", "timeout", "exit
// condition matched", or "failed: " and what failed.
std::string_view endingMeaning(const Ending& ending);

}  // namespace quarnctl::cli
