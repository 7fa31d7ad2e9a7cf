// The cluster informer: checks that the Flux resource types exist, lists and
// watches the six Flux kinds, keeps the dependency graph current, stamps
// reconcile marks, and reports every visible change to the watch driver.
//
// Flow of one change: watch thread -> callback (decodes the object, queues it
// without waiting) -> the single event task -> handleEvent under the informer
// lock (graph, status, reconcile decisions) -> an ObjEvent on the driver's
// queue, without waiting.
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

#include "informer/flux_object.h"
#include "informer/reconcile.h"
#include "informer/tree.h"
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
  FluxObjectPtr object;
  bool Delete = false;
};
using ObjEventQueue = util::Channel<ObjEvent>;

// The six watched resource types, in the order of the declaration check and
// of watch registration.
const std::vector<FluxKind>& watchedResources();

// Lists the CustomResourceDefinitions labelled app.kubernetes.io/part-of=flux
// (4 attempts, waits of base, 5x and 25x base plus 0-10 %) and checks that
// each watched type is declared.
util::Status CheckFluxCRDs(const util::ContextPtr& ctx, kube::Client& client,
                           util::Duration retryBase);

// The adapter for a generic object's kind, filled from it; nullopt for a kind
// the program does not watch. A conversion problem is logged and the partly
// filled adapter used.
std::optional<FluxAdapter> castObject(const nlohmann::json& object);

struct InformerOptions {
  bool reconcileDependents = false;
  util::Duration retryBase = std::chrono::milliseconds(10);
  std::string defaultNamespace;
  kube::WatchCacheOptions watch;  // resync every 60 s by default
};

class TreeInformer {
 public:
  // Returns once the initial listing is stored, linked and evaluated.
  static util::Result<std::shared_ptr<TreeInformer>> NewInformer(
      const util::ContextPtr& ctx, const kube::Config& config, std::shared_ptr<ObjEventQueue> events,
      InformerOptions options);

  ObjectMap& Map() { return *map_; }
  const ObjectMapPtr& MapPtr() const { return map_; }
  const std::string& RunIdentifier() const { return runIdentifier_; }
  // Waits until queued annotation writes have run (for tests).
  void WaitForAnnotations() { writer_->waitIdle(); }

  TreeInformer(const util::ContextPtr& ctx, std::shared_ptr<kube::Client> client,
               std::shared_ptr<ObjEventQueue> events, InformerOptions options);
  ~TreeInformer();

 private:
  struct informerEvent {
    FluxAdapter object;
    bool Delete = false;
  };

  void resourceAdded(const nlohmann::json& object);
  void resourceUpdated(const nlohmann::json& object);
  void resourceDeleted(const nlohmann::json& object);
  void enqueue(const nlohmann::json& object, bool isDelete);

  void eventHandler();
  void handleEvent(const FluxObjectPtr& object, bool isDelete);
  void dispatchEvent(const FluxObjectPtr& object, bool isDelete);

  void NotifyReconcilableDependents(const FluxObject& object);
  void setReconcileStartedAnnotations(const FluxObject& object);
  void setReconcileCompletedAnnotations(const FluxObject& object);
  void AnnotateObject(const std::string& qualifiedName, const Annotations& annotations);

  util::ContextPtr ctx_;
  std::shared_ptr<kube::Client> client_;
  InformerOptions options_;
  std::mutex lock_;  // held for every handleEvent and while Initialized is set
  bool Initialized_ = false;
  std::atomic<bool> initialSyncDone_{false};
  ObjectMapPtr map_;
  std::shared_ptr<ObjEventQueue> ObjEvents_;
  util::Channel<informerEvent> eventQueue_{10000};
  std::string runIdentifier_;
  std::unique_ptr<kube::WatchCacheSet> caches_;
  std::unique_ptr<AnnotationWriter> writer_;
  std::thread eventTask_;
};

}  // namespace quarnctl::informer
