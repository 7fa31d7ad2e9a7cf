// The Flux simulator's state and its one worker: the watch pumps feed store
// events to a single thread that follows every Flux object, runs its timers
// and writes what the controllers would write. Internal to the simulator; its
// parts are defined by concern in flux_sim*.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "testcluster/flux_releases.h"
#include "testcluster/flux_sim_script.h"
#include "testcluster/flux_sim_timeline.h"
#include "testcluster/flux_sim_workloads.h"
#include "testcluster/scenario.h"
#include "util/duration.h"

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using util::Duration;
using namespace std::chrono_literals;

constexpr std::string_view kRequestedAt = "reconcile.fluxcd.io/requestedAt";
constexpr std::string_view kForceAt = "reconcile.fluxcd.io/forceAt";
constexpr Duration kDefaultInterval = 10min;
// Flux re-checks dependencies on a timer of its own; the simulator keeps it
// short so that runs without reconcile requests still converge in a demo.
constexpr Duration kMaxDependencyRequeue = 10s;

bool isSource(FluxKind k);

Duration defaultDelay(FluxKind k);

std::string defaultFailReason(FluxKind k, bool deployed);

std::string str(const json& j, const char* key);

const json& child(const json& j, const char* key);

std::optional<Duration> specDuration(const json& spec, const char* key);

// "6.5.0" stays; ranges and wildcards resolve to a plausible release.
std::string resolveChartVersion(std::string_view wanted);

struct Outcome {
  enum Type { Success, Failure, Stall } type = Success;
  std::string reason;
  std::string message;
};

// One Flux object as the simulator follows it.
struct Item {
  FluxKind kind{};
  std::string ns, name, key;
  json spec = json::object();
  json metadataLabels = json::object();
  int64_t generation = 0;
  bool suspended = false;
  bool isStatic = false;  // a HelmRepository of type oci: Flux leaves it alone
  std::string requestedAt, forceAt;
  SimScript script;
  std::vector<std::string> dependsOn;  // qualified names
  std::string source;                  // qualified name; empty when none

  // What the last reconciliation left.
  std::string readyStatus;  // of the Ready condition as written: True, False, Unknown
  int64_t observedGeneration = 0;
  std::string handledRequestedAt;
  // Sources and charts: the artifact revision. Kustomization: the source
  // revision applied. HelmRelease: the chart version released.
  std::string revision;
  // OCIRepository: the commit its artifact was pushed from, when scripted.
  std::string originRevision;
  bool failedLast = false;
  int failures = 0;  // failed attempts since the sim annotations changed
  std::string lastReadyReason, lastReadyMessage;
  // Kustomization and HelmRelease: the objects written, for pruning.
  std::vector<ObjectRef> created;
  std::string appliedState;
  std::string chartSpecWritten;  // HelmRelease: the HelmChart spec last written
  std::string waitingVerdict;    // the DependencyNotReady status last written
  // HelmRelease.
  int releaseVersion = 0;
  bool deployed = false;
  int64_t releasedGeneration = -1;
  json history = json::array();
  int installFailures = 0, upgradeFailures = 0;

  // Scheduling: one pending timer per object; a timer whose token is not the
  // current one was superseded.
  uint64_t token = 0;
  bool inFlight = false;
  struct Started {
    int64_t generation = 0;
    std::string requestedAt, fingerprint;
    bool forced = false;
  } started;
};

enum class TimerKind { Reconcile, Complete, TimelineStep };

struct Timer {
  Clock::time_point due;
  uint64_t seq = 0;
  TimerKind what{};
  std::string key;
  uint64_t token = 0;
  bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct Incoming {
  const ResourceType* type;
  EventPtr event;
};

class FluxSimulator final : public Controller {
 public:
  ~FluxSimulator() override;
  void start(Store& store, const TypeRegistry& types, SimClock clock) override;
  void stop() override;

 private:
  // ---- threads: flux_sim.cpp
  // Feeds one type's watch events to the worker, resuming (or relisting)
  // when the store ends the watch.
  void pump(const ResourceType& type, WatchOptions options);
  void run();
  void runDueTimers();
  void schedule(Item& item, TimerKind what, Duration after);
  void cancel(Item& item);

  // ---- events: flux_sim_events.cpp
  void handle(const ResourceType& type, const EventPtr& event);
  void readInputs(Item& item, const json& obj);

  // Dependencies and the source, named as Flux names them.
  void relink(Item& item);

  // Takes over the status an object already has (fixtures carry one). True
  // when it is Ready at its generation with no pending request.
  bool adopt(Item& item, const json& obj);
  void removeItem(const std::string& key);
  void loadTimeline(const StoredObject& cm);

  // ---- reconciliation: flux_sim_reconcile.cpp
  Item* find(const std::string& key);
  static bool isReady(const Item& item);
  Duration intervalOf(const Item& item) const;
  Duration retryOf(const Item& item) const;
  Duration dependencyRequeueOf(const Item& item) const;

  // A change asked for a reconciliation. A failed HelmRelease is retried only
  // when forced (forceAt equal to requestedAt) or when something besides the
  // request changed; a plain request is just acknowledged.
  void trigger(Item& item, bool requestOnly);
  std::optional<std::string> firstUnready(const Item& item);

  // Starts a reconciliation: wait for dependencies, or show it in progress
  // and finish it after the object's delay. `periodic`: started by the
  // interval timer, which leaves a Ready object's status alone.
  void begin(Item& item, bool periodic);
  Outcome outcomeOf(Item& item);
  // The source revision a Kustomization or HelmRelease works on (for a
  // release, the one its chart was built from); empty for other kinds.
  std::string attemptedSourceRevision(const Item& item);
  void complete(Item& item);

  // Sources got a new artifact: what uses them reconciles at once, as the
  // Flux controllers watch their sources.
  void kickReferrers(const Item& source);

  // Writes the end of a reconciliation: Ready and its companions, the
  // observed generation and the handled request, plus `extra`.
  void writeOutcome(Item& item, const Outcome& o, const std::function<void(json&)>& extra);
  void completeSource(Item& item, Outcome o);
  json artifact(const Item& item, const std::string& revision) const;
  static std::string fluxsimLower(FluxKind k);
  void completeChart(Item& item, Outcome o);
  void completeKustomization(Item& item, Outcome o);

  // Writes what a Kustomization applies and returns its inventory entries.
  json applyKustomization(Item& item, bool healthy);

  // Deletes what `item` wrote before and not now: objects when `all`, and
  // always the Events of workloads that recovered.
  void prune(Item& item, std::vector<ObjectRef> written, bool all);

  // ---- HelmRelease: flux_sim_helm_release.cpp
  // spec.chartRef: the release takes its chart from that object, and no
  // HelmChart is made for it. Null when it uses a chart template.
  static const json* chartRef(const Item& hr);
  // The source that holds the release's chart, qualified ("OCIRepository/ns/name").
  static std::string chartSource(const Item& hr);
  static const json& chartSpec(const Item& hr);
  static std::string chartNamespace(const Item& hr);
  static std::string chartName(const Item& hr);
  static std::string targetNamespace(const Item& hr);
  static std::string releaseName(const Item& hr);
  static std::string storageNamespace(const Item& hr);

  // Creates or updates the HelmChart of a release, as helm-controller does
  // before anything else.
  void ensureChart(Item& hr);
  void completeHelmRelease(Item& hr, Outcome o);
  // The chart's name and version as the release sees them: from the HelmChart,
  // or from the OCI artifact or external artifact its chartRef names.
  std::string releasedChartName(const Item& hr) const;
  std::string releasedChartVersion(const Item& hr);
  // RetryOnFailure as the strategy of the action now due (install or
  // upgrade): failures are retried, never remediated or stalled.
  static bool retriesOnFailure(const Item& hr);

  // One Helm release version: the manifest's objects (healthy unless the
  // release failed), the storage Secret, and the status.history snapshot.
  // `remediate`: a release that never installed is uninstalled first.
  void release(Item& hr, const std::string& chart, const std::string& chartVersion, const std::string& status,
               const std::string& description, bool remediate);

  // Removes the release storage (the objects are pruned by the caller).
  void uninstall(Item& hr);
  void supersede(const std::string& storageNs, const std::string& name, int version);

  // ---- store access: flux_sim_store.cpp
  // How the cluster serves a kind (the version its group prefers); null when
  // the Flux release lacks the kind.
  const ResourceType* fluxType(FluxKind k) const;

  // Edits status under the store lock; never calls the store from `edit`.
  void writeStatus(Item& item, const std::function<void(json&)>& edit);
  static void logIfFailed(const util::Status& st, const std::string& what);

  Store* store_ = nullptr;
  const TypeRegistry* types_ = nullptr;
  SimClock clock_;
  std::vector<std::optional<ResourceType>> fluxTypes_;  // indexed by FluxKind
  ResourceType configMapType_;
  ResourceType secretType_;

  std::mutex mutex_;  // guards incoming_, watchers_, stopping_
  std::condition_variable cv_;
  std::deque<Incoming> incoming_;
  std::vector<WatcherPtr> watchers_;
  bool stopping_ = false;
  std::thread worker_;
  std::vector<std::thread> pumps_;

  // Worker thread only.
  std::unordered_map<std::string, Item> items_;
  std::unordered_map<std::string, std::set<std::string>> referrers_;  // source -> users
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t seq_ = 0;
  std::vector<TimelineStep> steps_;
  std::set<std::string> timelinesSeen_;
};

}  // namespace quarnctl::testcluster::fluxsim
