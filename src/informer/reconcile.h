// Reconcile marks and reconcile requests: the program stamps on each Flux
// object when a reconciliation of its current generation became possible
// ("quarnctl/reconcileStartedAt.<generation>.<run>") and when the object then
// became ready ("quarnctl/reconcileCompletedAt..."), and with --reconcile asks
// Flux to reconcile it at once ("reconcile.fluxcd.io/requestedAt").
#pragma once

#include <chrono>
#include <condition_variable>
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

// Runs annotation writes in the background on a few worker threads. Writes
// for the same object that wait together are merged into one, so the backlog
// never exceeds the number of objects however fast decisions come.
class AnnotationWriter {
 public:
  using WriteFn = std::function<void(const std::string& qualifiedName, const Annotations&)>;
  AnnotationWriter(util::ContextPtr ctx, WriteFn write, int workers = 4);
  ~AnnotationWriter();

  // Ignored once writes are stopped.
  void enqueue(const std::string& qualifiedName, const Annotations& annotations);
  // Drops the waiting writes and refuses every later one, for a user who may
  // not patch Flux objects. True only for the call that stopped them.
  bool stopWrites();
  // Waits until nothing is queued or running (for tests).
  void waitIdle();
  // The same, for at most `limit`; false when writes were still left.
  bool waitIdleFor(std::chrono::steady_clock::duration limit);

 private:
  void work();

  util::ContextPtr ctx_;
  WriteFn write_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::string> order_;
  std::map<std::string, Annotations> pending_;
  int running_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;  // by stopWrites
  std::vector<std::thread> threads_;
};

}  // namespace quarnctl::informer
