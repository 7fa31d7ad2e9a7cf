// What the CI reports (JUnit, GitHub annotations, the job summary) tell of a
// run that ended: each object of the watched tree with how it stood, why it
// was not ready and how long its latest reconciliation took, and the
// dependency graph as `graph -o mermaid` draws it. Read once from the graph
// the run ended on, whichever reports are asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/ending.h"
#include "cli/run_judge.h"
#include "graph/dependency_graph.h"
#include "kube/config.h"
#include "util/duration.h"
#include "util/local_time.h"

namespace quarnctl::cli {

enum class ObjectOutcome {
  Ready,
  Failed,   // the object the run ended on: an exit condition, a unit timeout, a revision that failed
  Waiting,  // not ready, and waited for when the run ended
  Skipped,  // suspended, or not ready after a run that did not wait for it
};

// Texts as the cluster sent them: each report neutralises and escapes them.
struct RecordedObject {
  std::string kind, ns, name;
  ObjectOutcome outcome = ObjectOutcome::Ready;
  bool suspended = false;
  std::string status;  // the program's status text
  std::string reason;  // of the Ready condition; empty when it has none
  std::string message;
  std::string why;      // the why chain as text; empty when ready
  std::string whyLeaf;  // the chain's last line (diagnose::whyLeaf)
  util::Duration reconcileTime{0};
  std::string revision;  // the revision applied; empty when none

  std::string qualifiedName() const { return kind + "/" + ns + "/" + name; }
  // "Reason: message" of the Ready condition, or the status text without one.
  std::string readyText() const { return reason.empty() ? status : reason + ": " + message; }
};

// What a run watches, as the reports name it: the target, or "all Flux
// objects" without one.
inline std::string watchedName(const std::string& target) { return target.empty() ? "all Flux objects" : target; }

struct RunRecord {
  std::string target;  // "Kind/namespace/name"; empty when every object is watched
  util::Duration elapsed{0};
  // --revision: the revision waited for and where it stood ("failed", ...).
  std::string revision, revisionOutcome;
  std::vector<RecordedObject> objects;  // the watched tree, dependencies first
  std::string mermaid;                  // the picture of the tree; empty before the run
  size_t drawn = 0;                     // nodes in the picture
  bool cut = false;                     // the picture keeps only the paths to what is not ready
};

// More objects than this and the picture keeps only what is not ready and
// the paths to it: a larger flowchart is unreadable on a job page.
inline constexpr size_t kPictureLimit = 50;

// What a run that ended on `ending` leaves. `config`: where to read what lies
// below the objects waited for (their inventories and events); without it
// the why chains stop at the Flux objects.
RunRecord recordRun(const Ending& ending, graph::ObjectMap& objects, const RunSettings& settings,
                    const kube::Config* config, util::Duration elapsed,
                    util::SystemTime now = std::chrono::system_clock::now());

// The record made once for every report of the run, when the first asks.
class RunRecorder {
 public:
  explicit RunRecorder(const RunSettings& settings) : settings_(settings), started_(std::chrono::steady_clock::now()) {}
  // Once the run started; a run that could not start is recorded without objects.
  void follow(graph::ObjectMap& objects, const kube::Config& config) {
    objects_ = &objects;
    config_ = &config;
  }
  const RunRecord& recordOf(const Ending& ending);

 private:
  const RunSettings& settings_;
  std::chrono::steady_clock::time_point started_;
  graph::ObjectMap* objects_ = nullptr;
  const kube::Config* config_ = nullptr;
  std::optional<RunRecord> record_;
};

}  // namespace quarnctl::cli
