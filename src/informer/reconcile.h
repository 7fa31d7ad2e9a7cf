// Reconcile marks and reconcile requests: the program stamps on each Flux
// object when a reconciliation of its current generation became possible
// ("quarnctl/reconcileStartedAt.<generation>.<run>") and when the object then
// became ready ("quarnctl/reconcileCompletedAt..."), and with --reconcile asks
// Flux to reconcile it at once ("reconcile.fluxcd.io/requestedAt").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flux/flux_object.h"
#include "graph/dependency_graph.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::informer {

inline constexpr std::string_view kForceAtAnnotation = "reconcile.fluxcd.io/forceAt";

using Annotations = std::map<std::string, std::string>;

// Not ready, not suspended, and every linked dependency ready with its own
// dependencies (missing dependencies do not hold it back).
bool Reconcilable(const graph::TreeNode& node);

// ".<generation>.<runIdentifier>"
std::string getReconcileID(const flux::FluxObject& object, std::string_view runIdentifier);

// The annotations a started mark writes now, or nothing when the object
// already carries the mark of this generation and run.
std::optional<Annotations> startedAnnotations(const flux::FluxObject& object, std::string_view runIdentifier,
                                              bool reconcileDependents, const std::string& now);
// The completed mark, only when the started mark of the same identifier is
// present and the completed one is not.
std::optional<Annotations> completedAnnotations(const flux::FluxObject& object, std::string_view runIdentifier,
                                                const std::string& now);

// Keeps only the 10 latest date-valued "quarnctl/" annotations.
void cleanOldReconcileAnnotations(Annotations& annotations);

// The one line logged when the user may not patch Flux objects (resource:
// "kustomizations.kustomize.toolkit.fluxcd.io").
std::string forbiddenWriteWarning(std::string_view resource, std::string_view ns);

// How long a queued write stays worth making.
enum class WriteLife {
  Always,
  // A started mark and the reconcile request made with it: once the object
  // is ready, a mark that was still waiting would tell of a reconciliation
  // already over (and never get its completed mark), and the request would
  // reconcile a ready object again.
  UntilReady,
};

// Runs annotation writes in the background on a few worker threads. Writes
// for the same object that wait together are merged into one, so the backlog
// never exceeds the number of objects however fast decisions come.
class AnnotationWriter {
 public:
  using WriteFn = std::function<void(const std::string& qualifiedName, const Annotations&)>;
  AnnotationWriter(util::ContextPtr ctx, WriteFn write, int workers = 4);
  ~AnnotationWriter();

  // Ignored once writes are stopped. A key queued as Always stays so when
  // the same key is queued again as UntilReady (its value is updated).
  void enqueue(const std::string& qualifiedName, const Annotations& annotations, WriteLife life = WriteLife::Always);
  // The object is ready: drops the keys of its waiting write queued as
  // UntilReady. Client-side rate limits make a backlog of thousands of marks
  // common on a large cluster; without this, every object of a burst turning
  // ready would still have its stale mark written, and the end of a run would
  // wait on them.
  void withdrawUntilReady(const std::string& qualifiedName);
  // Drops the waiting writes and refuses every later one, for a user who may
  // not patch Flux objects. True only for the call that stopped them.
  bool stopWrites();
  // Waits until nothing is queued or running (for tests).
  void waitIdle();
  // Waits for the writes left to be done: for `grace`, then on, a `grace` at
  // a time, while the pace of the last wait would have them done within
  // `limit` in all. A backlog that drains gets written; one held back by the
  // client's rate limit, or by a server that does not answer, is given up
  // after `grace`. False when writes were still left.
  bool drain(std::chrono::steady_clock::duration grace, std::chrono::steady_clock::duration limit);

 private:
  struct Pending {
    Annotations always;
    Annotations untilReady;
  };
  void work();
  bool idle() const { return order_.empty() && running_ == 0; }

  util::ContextPtr ctx_;
  WriteFn write_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  // Names in the order their writes were queued; a name whose write was
  // withdrawn stays until a worker passes it by.
  std::deque<std::string> order_;
  std::map<std::string, Pending> pending_;
  int running_ = 0;
  uint64_t written_ = 0;  // writes done, for drain's pace
  bool stopping_ = false;
  bool stopped_ = false;  // by stopWrites
  std::vector<std::thread> threads_;
};

}  // namespace quarnctl::informer
