// The cluster informer: checks that the Flux resource types exist, lists and
// watches the Flux kinds the cluster serves, keeps the dependency graph current, stamps
// reconcile marks, and reports every visible change to the watch driver.
//
// Flow of one change: watch thread -> callback (queues the object's text
// without waiting) -> the single event task (decodes it) -> handleEvent under
// the informer lock (graph, status, reconcile decisions) -> an ObjEvent on the
// driver's queue, without waiting. After the initial listing, a change that
// finds the queue empty and the event task idle is decoded and handled on the
// watch thread itself, under the same lock.
//
// At the end of a run the driver holds the informer (HoldChanges): while it
// is held no change reaches the graph, so what the driver drains from its
// queue and the graph it decides on agree. StopChanges then keeps later
// changes out for good, and FinishMarks lets the queued reconcile marks be
// written before the process exits.
//
// Lock order: the informer lock, then the graph lock, then node locks. No lock
// is held across an API call: annotation writes run on AnnotationWriter's
// workers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "flux/flux_object.h"
#include "flux/served_types.h"
#include "graph/dependency_graph.h"
#include "informer/keyed_queue.h"
#include "informer/reconcile.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/watch_cache.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/duration.h"

namespace quarnctl::informer {

// One change reported to the watch driver: the object as the graph holds it
// after the change (for a deletion, the last state of the deleted object).
struct ObjEvent {
  flux::FluxObjectPtr object;
  bool deleted = false;
};
// Keyed by qualified name: it never drops a change and holds at most the
// latest pending state per object, however far the driver lags behind.
using ObjEventQueue = KeyedQueue<ObjEvent>;

// Lists the CustomResourceDefinitions labelled app.kubernetes.io/part-of=flux
// (4 attempts of at most 2 s each, waits of base, 5x and 25x base plus
// 0-10 %) and checks that each kind every Flux release has is declared.
util::Status CheckFluxCRDs(const util::ContextPtr& ctx, kube::Client& client, util::Duration retryBase);

// The versions the cluster serves the Flux kinds at; a kind every Flux
// release has, served at no version, fails as an undeclared one does.
// Retried like the CRD check.
util::Result<flux::FluxTypes> ServedFluxTypes(const util::ContextPtr& ctx, kube::Client& client,
                                              util::Duration retryBase);

// The adapter of an object's kept text, read in one pass; nullopt for a kind
// the program does not watch. A conversion problem is logged and the partly
// filled adapter used.
std::optional<flux::FluxAdapter> castText(kube::ObjectText text);

struct InformerOptions {
  bool reconcileDependents = false;
  util::Duration retryBase = std::chrono::milliseconds(10);
  std::string defaultNamespace;
  // "Kind/namespace/name": reconcile marks and requests go to the target's
  // tree only; empty for every object.
  std::string target;
  kube::WatchCacheOptions watch;  // resync every 60 s by default
};

class TreeInformer {
 public:
  // Returns once the initial listing is stored, linked and evaluated.
  static util::Result<std::shared_ptr<TreeInformer>> NewInformer(const util::ContextPtr& ctx,
                                                                 const kube::Config& config,
                                                                 std::shared_ptr<ObjEventQueue> events,
                                                                 InformerOptions options);

  graph::ObjectMap& Map() { return *map_; }
  // The versions the Flux kinds are read and written at.
  const flux::FluxTypes& Types() const { return types_; }
  const std::string& RunIdentifier() const { return runIdentifier_; }
  // Asks Flux to reconcile the object now (reconcile.fluxcd.io/requestedAt),
  // written in the background like the reconcile marks.
  void RequestReconcile(const flux::FluxObject& object);

  // No change reaches the graph or the driver's queue while the lock lives;
  // every change already in the graph has its event in that queue.
  [[nodiscard]] std::unique_lock<std::mutex> HoldChanges() { return std::unique_lock(lock_); }
  // Changes handled from now on are dropped: the run has ended on the graph
  // as it is. Call while holding.
  void StopChanges() { stopped_ = true; }
  // Stops changes, then lets the reconcile marks already queued be written
  // (AnnotationWriter::drain) and gives up the ones left; whichever way the
  // run ended.
  void FinishMarks(util::Duration grace, util::Duration limit);

  TreeInformer(const util::ContextPtr& ctx, std::shared_ptr<kube::Client> client, flux::FluxTypes types,
               std::shared_ptr<ObjEventQueue> events, InformerOptions options);
  ~TreeInformer();

 private:
  struct informerEvent {
    kube::ObjectText text;  // decoded by the event task
    bool deleted = false;
    // The marker queued after the initial listing: the event task answers
    // on listingHandled_ once every event queued before it is handled.
    bool endOfListing = false;
  };

  // Queues a change of the object `key` (as its cache names it) of `kind`.
  void enqueue(std::string_view kind, std::string_view key, kube::ObjectText text, bool isDelete);
  // Waits until the event task has handled every event of the initial
  // listing, or until the context ends.
  void waitForListingHandled();

  void eventHandler();
  // Decodes a change's text and handles it under lock_.
  void handleText(kube::ObjectText text, bool isDelete);
  // With lock_ held.
  void handleEvent(const flux::FluxObjectPtr& object, bool isDelete);
  void dispatchEvent(const flux::FluxObjectPtr& object, bool isDelete);

  void NotifyReconcilableDependents(const graph::TreeNode& node);
  bool inTargetTree(const flux::FluxObject& object) const;
  void setReconcileStartedAnnotations(const flux::FluxObject& object);
  void setReconcileCompletedAnnotations(const flux::FluxObject& object);
  void AnnotateObject(const std::string& qualifiedName, const Annotations& annotations);

  util::ContextPtr ctx_;
  // Annotation writes outlive the run context by FinishMarks' wait, so that
  // a run ended by its timeout or an interrupt still writes its marks.
  util::ContextPtr writeCtx_;
  std::shared_ptr<kube::Client> client_;
  flux::FluxTypes types_;
  InformerOptions options_;
  std::mutex lock_;                        // held for every handleEvent and while initialized_ is set
  std::atomic<bool> initialized_ = false;  // set under lock_
  bool stopped_ = false;                   // under lock_
  graph::ObjectMapPtr map_;
  std::shared_ptr<ObjEventQueue> objEvents_;
  // Keyed by "Kind/namespace/name" of the resource the change came from: a
  // burst of changes, resyncs included, never loses one, and the queue holds
  // at most one pending state per object.
  KeyedQueue<informerEvent> eventQueue_;
  // Changes the event task has taken, or is about to take, from the queue
  // and not handled yet.
  std::atomic<int> inFlight_{0};
  util::Channel<bool> listingHandled_{1};
  std::string runIdentifier_;
  std::unique_ptr<kube::WatchCacheSet> caches_;
  std::unique_ptr<AnnotationWriter> writer_;
  std::thread eventTask_;
};

}  // namespace quarnctl::informer
