// Values of the command-line options, filled by the parser.
#pragma once

#include <string>
#include <vector>

#include "kube/config.h"
#include "util/duration.h"

namespace quarnctl::cli {

// The standard Kubernetes connection options, valid after any command: the
// parser fills the client kit's own record.
struct ConnectionFlags : kube::ConnectionOptions {
  // Accepted like kubectl's; watching every namespace is the default.
  bool allNamespaces = false;
};

struct WatchFlags {
  bool log = false;
  bool once = false;
  bool reconcile = false;
  bool ignoreSuspended = false;
  bool skipInventory = false;
  std::string unitTimeout = "0";
  std::string timeout = "0";
  std::string save;
  std::vector<std::string> exitConditions;
  util::Duration retryBackoffTimeout = std::chrono::milliseconds(10);
  std::string output;    // "json": one JSON line per change on standard output
  std::string revision;  // --revision: the revision the run waits for; empty when not given
};

struct InventoryFlags {
  std::string output;  // "json" or "yaml" instead of the table
};

// why, trace and graph.
struct DiagnoseFlags {
  std::string output;  // why, trace: "json" or "yaml" instead of text; graph: "dot" or "mermaid"
};

}  // namespace quarnctl::cli
