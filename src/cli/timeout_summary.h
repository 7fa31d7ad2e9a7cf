// What the watch command prints when it stops on its timeout, an exit
// condition, or a revision that failed or was superseded: the objects still
// being worked on, each with why it is not ready, then their inventory trees
// limited to what is not ready (or one line each with --skip-inventory).
//
// Everything is read once: the Flux objects from the graph the run ended on,
// with their verdicts and missing dependencies, everything below them over
// one connection, each inventory resolved once for the why chain and the
// tree both. `-o json` puts the same chains in its result line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/run_judge.h"
#include "cli/watch_view.h"
#include "diagnose/why_chain.h"
#include "inventory/clients.h"
#include "kube/config.h"

namespace quarnctl::cli {

// Whether the ending is summarised.
bool summarised(const Ending& ending);

// One object the run was working on when it ended.
struct WaitingObject {
  flux::FluxObjectPtr object;
  // Waits for these ignored suspended dependencies (qualified names): shown
  // as a line, never explained nor as a tree.
  std::vector<std::string> suspended;
};

// The progress set, then the objects held back by ignored suspended ones.
std::vector<WaitingObject> waitingObjects(graph::ObjectMap& objects, const RunSettings& settings);

// One connection to read what is below the explained objects; none is made
// when there are none.
util::Result<inventory::ConnectionPtr> connectFor(const std::vector<WaitingObject>& waiting,
                                                  const kube::Config& settings);

// The why chain of each waiting object that is not held back, in order, read
// through `conn`.
std::vector<diagnose::WhyChain> explainWaiting(const graph::ObjectMap& objects,
                                               const util::Result<inventory::ConnectionPtr>& conn,
                                               const std::vector<WaitingObject>& waiting);

// Prints the summary of `ending` on standard output. `waiting`: what the run
// was working on; `settings`: the connection to read the rest through.
void timeoutSummary(const Ending& ending, const RevisionGate* gate, const graph::ObjectMap& objects,
                    const kube::Config& settings, const std::vector<WaitingObject>& waiting, bool skipInventory);

// The summary as a view of the run.
class SummaryView : public WatchView {
 public:
  SummaryView(graph::ObjectMap& objects, const RunSettings& settings, const kube::Config& config, bool skipInventory)
      : objects_(objects), settings_(settings), config_(config), skipInventory_(skipInventory) {}
  void finished(const Ending& ending) override;

 private:
  graph::ObjectMap& objects_;
  const RunSettings& settings_;
  const kube::Config& config_;
  bool skipInventory_;
};

}  // namespace quarnctl::cli
