#include "testcluster/flux_sim.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_script.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/flux_sim_timeline.h"
#include "testcluster/flux_sim_workloads.h"
#include "testcluster/status.h"
#include "util/logger.h"

namespace quarnctl::testcluster {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using util::Duration;
using namespace std::chrono_literals;
using namespace fluxsim;

constexpr std::string_view kRequestedAt = "reconcile.fluxcd.io/requestedAt";
constexpr std::string_view kForceAt = "reconcile.fluxcd.io/forceAt";
constexpr Duration kDefaultInterval = 10min;
// Flux re-checks dependencies on a timer of its own; the simulator keeps it
// short so that runs without reconcile requests still converge in a demo.
constexpr Duration kMaxDependencyRequeue = 10s;

using flux::FluxKind;

bool isSource(FluxKind k) {
  return k == FluxKind::GitRepository || k == FluxKind::HelmRepository || k == FluxKind::OCIRepository;
}

Duration defaultDelay(FluxKind k) {
  switch (k) {
    case FluxKind::Kustomization: return 2s;
    case FluxKind::HelmRelease: return 3s;
    default: return 1s;
  }
}

std::string defaultFailReason(FluxKind k, bool deployed) {
  switch (k) {
    case FluxKind::GitRepository: return "GitOperationFailed";
    case FluxKind::HelmRepository: return "FetchFailed";
    case FluxKind::OCIRepository: return "OCIArtifactPullFailed";
    case FluxKind::HelmChart: return "ChartPullError";
    case FluxKind::Kustomization: return "ReconciliationFailed";
    case FluxKind::HelmRelease: return deployed ? "UpgradeFailed" : "InstallFailed";
  }
  return "ReconciliationFailed";
}

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& child(const json& j, const char* key) {
  static const json empty = json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() ? *it : empty;
}

std::optional<Duration> specDuration(const json& spec, const char* key) {
  std::string text = str(spec, key);
  if (text.empty()) return std::nullopt;
  auto d = util::parseDuration(text);
  if (!d || d->count() <= 0) return std::nullopt;
  return *d;
}

// "6.5.0" stays; ranges and wildcards resolve to a plausible release.
std::string resolveChartVersion(std::string_view wanted) {
  while (!wanted.empty() && std::string_view("^~=><v ").find(wanted.front()) != std::string_view::npos) {
    wanted.remove_prefix(1);
  }
  std::string v(wanted);
  for (char& c : v) {
    if (c == 'x' || c == 'X' || c == '*') c = '0';
  }
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  return plain && v != "0" ? v : "1.0.0";
}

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
  ~FluxSimulator() override { stop(); }

  void start(Store& store, const TypeRegistry& types, SimClock clock) override {
    store_ = &store;
    types_ = &types;
    clock_ = clock;
    for (auto& t : fluxTypes()) {
      auto served = types.find(t.group, t.version, t.resource);
      fluxTypes_.push_back(served ? *served : t);
    }
    if (auto cm = types.findKind("v1", "ConfigMap")) configMapType_ = *cm;
    if (auto secret = types.findKind("v1", "Secret")) secretType_ = *secret;
    worker_ = std::thread([this] { run(); });
    for (const auto& t : fluxTypes_) {
      pumps_.emplace_back([this, &t] { pump(t, WatchOptions{}); });
    }
    WatchOptions timelines;
    timelines.labels = LabelSelector::parse(kTimelineLabel).value();
    pumps_.emplace_back([this, timelines] { pump(configMapType_, timelines); });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& w : watchers_) w->close();
    }
    cv_.notify_all();
    for (auto& t : pumps_) {
      if (t.joinable()) t.join();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  // ---- threads -----------------------------------------------------------

  // Feeds one type's watch events to the worker, resuming (or relisting)
  // when the store ends the watch.
  void pump(const ResourceType& type, WatchOptions options) {
    std::string from;
    while (true) {
      options.resourceVersion = from;
      auto watcher = store_->watch(type, options);
      if (!watcher) {
        from.clear();  // too old: relist, which replays every object as ADDED
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        watchers_.push_back(*watcher);
      }
      while (true) {
        auto event = (*watcher)->next(Clock::now() + 1h);
        if (!event) {
          if ((*watcher)->closed()) break;
          continue;
        }
        auto e = *event;
        if (e->type == EventType::Bookmark || e->type == EventType::Error) continue;
        from = std::to_string(e->resourceVersion);
        {
          std::lock_guard lock(mutex_);
          incoming_.push_back({&type, std::move(e)});
        }
        cv_.notify_all();
      }
      std::lock_guard lock(mutex_);
      std::erase(watchers_, *watcher);
      if (stopping_) return;
    }
  }

  void run() {
    while (true) {
      std::deque<Incoming> batch;
      {
        std::unique_lock lock(mutex_);
        auto woken = [&] { return stopping_ || !incoming_.empty(); };
        if (timers_.empty()) {
          cv_.wait(lock, woken);
        } else {
          cv_.wait_until(lock, timers_.top().due, woken);
        }
        if (stopping_) return;
        batch.swap(incoming_);
      }
      for (const auto& in : batch) handle(*in.type, in.event);
      runDueTimers();
    }
  }

  void runDueTimers() {
    while (!timers_.empty() && timers_.top().due <= Clock::now()) {
      Timer t = timers_.top();
      timers_.pop();
      if (t.what == TimerKind::TimelineStep) {
        const auto& step = steps_[t.token];
        if (auto st = runTimelineStep(*store_, *types_, step); !st) {
          util::logf("Flux simulator: timeline step {} at {}: {}", step.action,
                     util::formatDuration(step.at), st.error().message());
        }
        continue;
      }
      auto it = items_.find(t.key);
      if (it == items_.end() || it->second.token != t.token) continue;
      if (t.what == TimerKind::Reconcile) {
        begin(it->second, true);
      } else {
        complete(it->second);
      }
    }
  }

  void schedule(Item& item, TimerKind what, Duration after) {
    timers_.push({Clock::now() + clock_.scaled(after), ++seq_, what, item.key, ++item.token});
  }

  void cancel(Item& item) {
    ++item.token;
    item.inFlight = false;
  }

  // ---- events ------------------------------------------------------------

  void handle(const ResourceType& type, const EventPtr& event) {
    if (type.kind == "ConfigMap") {
      if (event->type != EventType::Deleted) loadTimeline(*event->object);
      return;
    }
    auto kind = flux::parseFluxKind(type.kind);
    if (!kind) return;
    std::string key = fmt::format("{}/{}/{}", type.kind, event->object->ns, event->object->name);
    if (event->type == EventType::Deleted) {
      removeItem(key);
      return;
    }
    json obj;
    try {
      obj = json::parse(event->object->body);
    } catch (const std::exception& e) {
      util::logf("Flux simulator: cannot read {}: {}", key, e.what());
      return;
    }
    auto [it, isNew] = items_.try_emplace(key);
    Item& item = it->second;
    if (isNew) {
      item.kind = *kind;
      item.ns = event->object->ns;
      item.name = event->object->name;
      item.key = key;
    }
    const int64_t oldGeneration = item.generation;
    const std::string oldRequest = item.requestedAt;
    const std::string oldFingerprint = item.script.fingerprint;
    const bool wasSuspended = item.suspended;
    readInputs(item, obj);

    if (isNew) {
      bool upToDate = adopt(item, obj);
      if (item.suspended || item.isStatic) return;
      if (upToDate) {
        schedule(item, TimerKind::Reconcile, intervalOf(item));
      } else {
        begin(item, false);
      }
      return;
    }
    if (item.suspended) {
      if (!wasSuspended) cancel(item);
      return;
    }
    bool generationChanged = item.generation != oldGeneration;
    bool requested = item.requestedAt != oldRequest && !item.requestedAt.empty();
    bool scriptChanged = item.script.fingerprint != oldFingerprint;
    if (scriptChanged) item.failures = 0;
    // Our own status writes come back here too and change none of these.
    if (!generationChanged && !requested && !scriptChanged && !wasSuspended) return;
    if (item.inFlight) return;  // complete() compares with what it started from
    trigger(item, !generationChanged && !scriptChanged && !wasSuspended);
  }

  void readInputs(Item& item, const json& obj) {
    const json& meta = child(obj, "metadata");
    item.generation = meta.value("generation", int64_t{0});
    const json& annotations = child(meta, "annotations");
    item.requestedAt = str(annotations, std::string(kRequestedAt).c_str());
    item.forceAt = str(annotations, std::string(kForceAt).c_str());
    item.script = readSimScript(obj);
    const json& spec = child(obj, "spec");
    item.suspended = spec.is_object() && spec.value("suspend", false) == true;
    if (spec != item.spec) {
      item.spec = spec;
      item.isStatic = item.kind == FluxKind::HelmRepository && str(spec, "type") == "oci";
      relink(item);
    }
  }

  // Dependencies and the source, named as Flux names them.
  void relink(Item& item) {
    if (!item.source.empty()) referrers_[item.source].erase(item.key);
    item.dependsOn.clear();
    item.source.clear();
    const json& spec = item.spec;
    if (item.kind == FluxKind::Kustomization || item.kind == FluxKind::HelmRelease) {
      const json& deps = child(spec, "dependsOn");
      if (deps.is_array()) {
        for (const auto& d : deps) {
          std::string ns = str(d, "namespace");
          item.dependsOn.push_back(fmt::format("{}/{}/{}", flux::fluxResourceType(item.kind).kindName,
                                               ns.empty() ? item.ns : ns, str(d, "name")));
        }
      }
    }
    if (item.kind == FluxKind::Kustomization || item.kind == FluxKind::HelmChart) {
      const json& ref = child(spec, "sourceRef");
      std::string ns = item.kind == FluxKind::Kustomization ? str(ref, "namespace") : "";
      item.source = fmt::format("{}/{}/{}", str(ref, "kind"), ns.empty() ? item.ns : ns,
                                str(ref, "name"));
    } else if (item.kind == FluxKind::HelmRelease) {
      item.source = fmt::format("HelmChart/{}/{}", chartNamespace(item), chartName(item));
    }
    if (!item.source.empty()) referrers_[item.source].insert(item.key);
  }

  // Takes over the status an object already has (fixtures carry one). True
  // when it is Ready at its generation with no pending request.
  bool adopt(Item& item, const json& obj) {
    const json& st = child(obj, "status");
    item.readyStatus = readyStatusOf(st);
    item.observedGeneration = st.value("observedGeneration", int64_t{0});
    item.handledRequestedAt = str(st, "lastHandledReconcileAt");
    if (isSource(item.kind) || item.kind == FluxKind::HelmChart) {
      item.revision = str(child(st, "artifact"), "revision");
    } else if (item.kind == FluxKind::Kustomization) {
      item.revision = str(st, "lastAppliedRevision");
    } else {
      item.revision = str(st, "lastAttemptedRevision");
      const json& history = child(st, "history");
      if (history.is_array()) {
        item.history = history;
        for (const auto& h : history) {
          item.releaseVersion = std::max(item.releaseVersion, h.value("version", 0));
          if (str(h, "status") == "deployed" || str(h, "status") == "superseded") item.deployed = true;
        }
      }
      if (item.readyStatus == "True") item.releasedGeneration = item.observedGeneration;
    }
    const json& conditions = child(st, "conditions");
    if (conditions.is_array()) {
      for (const auto& c : conditions) {
        if (str(c, "type") != "Ready") continue;
        // Waiting is not failing: only a failed attempt changes how a
        // release is retried.
        item.failedLast = item.readyStatus == "False" && str(c, "reason") != "DependencyNotReady";
        if (item.readyStatus == "True") {
          item.lastReadyReason = str(c, "reason");
          item.lastReadyMessage = str(c, "message");
        }
        break;
      }
    }
    return isReady(item) && (item.requestedAt.empty() || item.requestedAt == item.handledRequestedAt);
  }

  void removeItem(const std::string& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return;
    Item& item = it->second;
    if (!item.source.empty()) referrers_[item.source].erase(key);
    bool prune = item.kind == FluxKind::HelmRelease ||
                 (item.kind == FluxKind::Kustomization && item.spec.value("prune", false) == true);
    if (prune) {
      for (const auto& ref : item.created) logIfFailed(removeObject(*store_, *types_, ref), ref.name);
    }
    if (item.kind == FluxKind::HelmRelease) {
      // Helm uninstalls the release, and helm-controller deletes its chart.
      uninstall(item);
      ObjectRef chart{flux::fluxResourceType(FluxKind::HelmChart).apiVersion(), "HelmChart",
                      chartNamespace(item), chartName(item)};
      logIfFailed(removeObject(*store_, *types_, chart), chart.name);
    }
    items_.erase(it);
  }

  void loadTimeline(const StoredObject& cm) {
    json obj = json::parse(cm.body, nullptr, false);
    std::string uid = str(child(obj, "metadata"), "uid");
    if (!timelinesSeen_.insert(uid).second) return;  // read once, when first seen
    auto steps = parseTimeline(str(child(obj, "data"), "steps"));
    if (!steps) {
      util::logf("Flux simulator: ConfigMap {}/{}: {}", cm.ns, cm.name, steps.error().message());
      return;
    }
    auto start = Clock::now();
    for (auto& step : *steps) {
      steps_.push_back(std::move(step));
      timers_.push({start + clock_.scaled(steps_.back().at), ++seq_, TimerKind::TimelineStep, "",
                    steps_.size() - 1});
    }
  }

  // ---- reconciliation ----------------------------------------------------

  Item* find(const std::string& key) {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  static bool isReady(const Item& item) {
    return item.isStatic || (item.readyStatus == "True" && item.observedGeneration == item.generation);
  }

  Duration intervalOf(const Item& item) const {
    if (item.script.interval) return *item.script.interval;
    return specDuration(item.spec, "interval").value_or(kDefaultInterval);
  }

  Duration retryOf(const Item& item) const {
    if (item.script.retryInterval) return *item.script.retryInterval;
    return specDuration(item.spec, "retryInterval").value_or(intervalOf(item));
  }

  Duration dependencyRequeueOf(const Item& item) const {
    if (item.script.retryInterval) return *item.script.retryInterval;
    return std::min(retryOf(item), kMaxDependencyRequeue);
  }

  // A change asked for a reconciliation. A failed HelmRelease is retried only
  // when forced (forceAt equal to requestedAt) or when something besides the
  // request changed; a plain request is just acknowledged.
  void trigger(Item& item, bool requestOnly) {
    if (item.kind == FluxKind::HelmRelease && item.failedLast && requestOnly &&
        item.forceAt != item.requestedAt) {
      std::string request = item.requestedAt;
      writeStatus(item, [&](json& st) { st["lastHandledReconcileAt"] = request; });
      item.handledRequestedAt = request;
      return;
    }
    begin(item, false);
  }

  std::optional<std::string> firstUnready(const Item& item) {
    auto parts = [](const std::string& key) {
      auto a = key.find('/');
      auto b = key.find('/', a + 1);
      return std::pair{key.substr(a + 1, b - a - 1), key.substr(b + 1)};
    };
    for (const auto& d : item.dependsOn) {
      auto [ns, name] = parts(d);
      const Item* dep = find(d);
      if (!dep) {
        // dependsOn names objects of the item's own kind.
        std::string resource = flux::fluxResourceType(item.kind).crdName();
        return fmt::format("unable to get '{}/{}' dependency: {} \"{}\" not found", ns, name,
                           resource, name);
      }
      if (!isReady(*dep)) return fmt::format("dependency '{}/{}' is not ready", ns, name);
    }
    if (item.source.empty()) return std::nullopt;
    const Item* src = find(item.source);
    if (src && isReady(*src)) return std::nullopt;
    if (item.kind == FluxKind::HelmRelease) {
      auto [ns, name] = parts(item.source);
      return fmt::format("HelmChart '{}/{}' is not ready", ns, name);
    }
    return src ? fmt::format("source '{}' is not ready", item.source)
               : fmt::format("source '{}' not found", item.source);
  }

  // Starts a reconciliation: wait for dependencies, or show it in progress
  // and finish it after the object's delay. `periodic`: started by the
  // interval timer, which leaves a Ready object's status alone.
  void begin(Item& item, bool periodic) {
    cancel(item);
    if (item.suspended || item.isStatic) return;
    if (item.kind == FluxKind::HelmRelease) ensureChart(item);
    if (auto waiting = firstUnready(item)) {
      std::string request = item.requestedAt;
      std::string message = *waiting;
      int64_t generation = item.generation;
      // Waiting objects check again often; an unchanged verdict costs no
      // store write.
      std::string verdict = fmt::format("{}|{}|{}", message, generation, request);
      if (verdict != item.waitingVerdict) {
        writeStatus(item, [&](json& st) {
          setCondition(st, "Ready", "False", "DependencyNotReady", message, generation);
          removeCondition(st, "Reconciling");
          if (!request.empty()) st["lastHandledReconcileAt"] = request;
        });
        item.waitingVerdict = std::move(verdict);
      }
      item.handledRequestedAt = request;
      schedule(item, TimerKind::Reconcile, dependencyRequeueOf(item));
      return;
    }
    bool quiet = periodic && isReady(item) && item.requestedAt == item.handledRequestedAt;
    item.inFlight = true;
    item.started = {item.generation, item.requestedAt, item.script.fingerprint,
                    !item.forceAt.empty() && item.forceAt == item.requestedAt &&
                        item.requestedAt != item.handledRequestedAt};
    if (!quiet) {
      int64_t generation = item.generation;
      writeStatus(item, [&](json& st) {
        setCondition(st, "Ready", "Unknown", "Progressing", "Reconciliation in progress", generation);
        setCondition(st, "Reconciling", "True", "Progressing", "Reconciliation in progress",
                     generation);
        removeCondition(st, "Stalled");
      });
    }
    schedule(item, TimerKind::Complete, item.script.delay.value_or(defaultDelay(item.kind)));
  }

  Outcome outcomeOf(Item& item) {
    const SimScript& s = item.script;
    std::string fallback = defaultFailReason(item.kind, item.deployed);
    if (!s.stall.empty()) {
      auto rm = parseReasonMessage(s.stall, fallback);
      return {Outcome::Stall, rm.reason, rm.message};
    }
    if (!s.fail.empty() && (!s.failTimes || item.failures < *s.failTimes)) {
      ++item.failures;
      auto rm = parseReasonMessage(s.fail, fallback);
      return {Outcome::Failure, rm.reason, rm.message};
    }
    return {};
  }

  void complete(Item& item) {
    item.inFlight = false;
    Outcome outcome = outcomeOf(item);
    bool wasReady = isReady(item);
    std::string oldRevision = item.revision;
    switch (item.kind) {
      case FluxKind::Kustomization: completeKustomization(item, outcome); break;
      case FluxKind::HelmRelease: completeHelmRelease(item, outcome); break;
      case FluxKind::HelmChart: completeChart(item, outcome); break;
      default: completeSource(item, outcome); break;
    }
    item.handledRequestedAt = item.started.requestedAt;
    item.failedLast = outcome.type != Outcome::Success;
    if (outcome.type == Outcome::Success && (!wasReady || item.revision != oldRevision) &&
        (isSource(item.kind) || item.kind == FluxKind::HelmChart)) {
      kickReferrers(item);
    }
    if (outcome.type == Outcome::Success) {
      schedule(item, TimerKind::Reconcile, intervalOf(item));
    } else if (outcome.type == Outcome::Failure) {
      schedule(item, TimerKind::Reconcile, retryOf(item));
    }
    // Changes that arrived while it ran start the next one now.
    bool generationChanged = item.generation != item.started.generation;
    bool scriptChanged = item.script.fingerprint != item.started.fingerprint;
    bool requested = item.requestedAt != item.started.requestedAt && !item.requestedAt.empty();
    if (generationChanged || scriptChanged || requested) {
      trigger(item, !generationChanged && !scriptChanged);
    }
  }

  // Sources got a new artifact: what uses them reconciles at once, as the
  // Flux controllers watch their sources.
  void kickReferrers(const Item& source) {
    auto it = referrers_.find(source.key);
    if (it == referrers_.end()) return;
    std::vector<std::string> keys(it->second.begin(), it->second.end());
    for (const auto& key : keys) {
      Item* r = find(key);
      // A failed release is retried by its own rules (see trigger()).
      if (!r || r->suspended || r->inFlight || (r->kind == FluxKind::HelmRelease && r->failedLast)) {
        continue;
      }
      if (r->readyStatus != "True" || r->revision != source.revision) begin(*r, false);
    }
  }

  // Writes the end of a reconciliation: Ready and its companions, the
  // observed generation and the handled request, plus `extra`.
  void writeOutcome(Item& item, const Outcome& o, const std::function<void(json&)>& extra) {
    int64_t generation = item.started.generation;
    std::string request = item.started.requestedAt;
    writeStatus(item, [&](json& st) {
      extra(st);
      st["observedGeneration"] = generation;
      if (!request.empty()) st["lastHandledReconcileAt"] = request;
      switch (o.type) {
        case Outcome::Success:
          setCondition(st, "Ready", "True", o.reason, o.message, generation);
          removeCondition(st, "Reconciling");
          removeCondition(st, "Stalled");
          break;
        case Outcome::Failure:
          setCondition(st, "Ready", "False", o.reason, o.message, generation);
          setCondition(st, "Reconciling", "True", "ProgressingWithRetry", o.message, generation);
          removeCondition(st, "Stalled");
          break;
        case Outcome::Stall:
          setCondition(st, "Ready", "False", o.reason, o.message, generation);
          setCondition(st, "Stalled", "True", o.reason, o.message, generation);
          removeCondition(st, "Reconciling");
          break;
      }
    });
    item.observedGeneration = generation;
    if (o.type == Outcome::Success) {
      item.lastReadyReason = o.reason;
      item.lastReadyMessage = o.message;
    }
  }

  void completeSource(Item& item, Outcome o) {
    std::string seed = fmt::format("{}/{}", item.key, item.started.generation);
    std::string revision, message;
    const json& ref = child(item.spec, "ref");
    if (item.kind == FluxKind::GitRepository) {
      std::string name = str(ref, "tag").empty() ? str(ref, "branch") : str(ref, "tag");
      revision = fmt::format("{}@sha1:{}", name.empty() ? "main" : name, hexDigest(seed, 40));
      message = fmt::format("stored artifact for revision '{}'", revision);
    } else if (item.kind == FluxKind::HelmRepository) {
      revision = "sha256:" + hexDigest(seed, 64);
      message = fmt::format("stored artifact: revision '{}'", revision);
    } else {
      std::string tag = str(ref, "tag");
      revision = fmt::format("{}@sha256:{}", tag.empty() ? "latest" : tag, hexDigest(seed, 64));
      message = fmt::format("stored artifact for digest '{}'", revision);
    }
    if (o.type == Outcome::Success) {
      o.reason = "Succeeded";
      o.message = message;
      item.revision = revision;
    }
    writeOutcome(item, o, [&](json& st) {
      if (o.type != Outcome::Success) return;
      // The same revision keeps its artifact, so that a periodic
      // reconciliation that finds nothing new writes nothing.
      if (str(child(st, "artifact"), "revision") != revision) st["artifact"] = artifact(item, revision);
      setCondition(st, "ArtifactInStorage", "True", "Succeeded", message, item.started.generation);
    });
  }

  json artifact(const Item& item, const std::string& revision) const {
    std::string path = fmt::format("{}/{}/{}/{}.tar.gz", fluxsimLower(item.kind), item.ns,
                                   item.name, hexDigest(revision, 40));
    return {{"revision", revision},
            {"digest", "sha256:" + hexDigest("digest/" + revision, 64)},
            {"path", path},
            {"url", fmt::format("http://source-controller.flux-system.svc.cluster.local./{}", path)},
            {"size", 1024 + std::stoul(hexDigest(revision, 4), nullptr, 16)},
            {"lastUpdateTime", nowRfc3339()}};
  }

  static std::string fluxsimLower(FluxKind k) {
    std::string s(flux::fluxResourceType(k).kindName);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }

  void completeChart(Item& item, Outcome o) {
    std::string chart = str(item.spec, "chart");
    std::string version = resolveChartVersion(str(item.spec, "version"));
    const Item* src = find(item.source);
    bool packaged = src && src->kind == FluxKind::GitRepository;
    if (o.type == Outcome::Success) {
      o.reason = packaged ? "ChartPackageSucceeded" : "ChartPullSucceeded";
      o.message = fmt::format("{} '{}' chart with version '{}'", packaged ? "packaged" : "pulled",
                              chart, version);
      item.revision = version;
    }
    std::string sourceRevision = src ? src->revision : "";
    writeOutcome(item, o, [&](json& st) {
      if (o.type != Outcome::Success) return;
      if (str(child(st, "artifact"), "revision") != version) st["artifact"] = artifact(item, version);
      st["observedChartName"] = chart;
      st["observedSourceArtifactRevision"] = sourceRevision;
      setCondition(st, "ArtifactInStorage", "True", o.reason, o.message, item.started.generation);
    });
  }

  void completeKustomization(Item& item, Outcome o) {
    const Item* src = find(item.source);
    std::string revision = src ? src->revision : "";
    bool applied = o.type != Outcome::Stall && o.reason != "BuildFailed" && o.reason != "ArtifactFailed";
    json inventory;
    if (applied) inventory = applyKustomization(item, o.type == Outcome::Success);
    if (o.type == Outcome::Success) {
      o.reason = "ReconciliationSucceeded";
      o.message = fmt::format("Applied revision: {}", revision);
      item.revision = revision;
    }
    writeOutcome(item, o, [&](json& st) {
      st["lastAttemptedRevision"] = revision;
      if (o.type == Outcome::Success) st["lastAppliedRevision"] = revision;
      if (applied) st["inventory"] = {{"entries", inventory}};
    });
  }

  // Writes what a Kustomization applies and returns its inventory entries.
  json applyKustomization(Item& item, bool healthy) {
    std::string targetNs = str(item.spec, "targetNamespace");
    if (targetNs.empty()) targetNs = item.ns;
    std::vector<AppliedRef> refs =
        item.script.applies
            ? parseApplies(*item.script.applies)
            : std::vector<AppliedRef>{{"ConfigMap", "", item.name + "-settings"},
                                      {"Deployment", "", item.name}};
    json entries = json::array();
    std::vector<ObjectRef> objects;
    for (const auto& r : refs) {
      std::string apiVersion = apiVersionOfKind(r.kind);
      auto type = types_->findKind(apiVersion, r.kind);
      if (apiVersion.empty() || !type) {
        util::logf("Flux simulator: {} applies {}/{}, a kind it does not know", item.key, r.kind, r.name);
        continue;
      }
      std::string ns = type->namespaced ? (r.ns.empty() ? targetNs : r.ns) : "";
      std::string name = r.name;
      for (size_t p = name.find(':'); p != std::string::npos; p = name.find(':', p + 2)) {
        name.replace(p, 1, "__");
      }
      entries.push_back({{"id", fmt::format("{}_{}_{}_{}", ns, name, type->group, r.kind)},
                         {"v", type->version}});
      objects.push_back({apiVersion, r.kind, ns, r.name});
    }
    std::sort(entries.begin(), entries.end(),
              [](const json& a, const json& b) { return a["id"] < b["id"]; });
    std::string state = fmt::format("{}|{}|{}", healthy, targetNs, entries.dump());
    if (state == item.appliedState) return entries;
    item.appliedState = state;
    json labels = {{"kustomize.toolkit.fluxcd.io/name", item.name},
                   {"kustomize.toolkit.fluxcd.io/namespace", item.ns}};
    std::vector<ObjectRef> written;
    for (const auto& obj : objects) {
      if (!isWorkloadKind(obj.kind)) continue;
      logIfFailed(writeWorkload(*store_, *types_, obj, labels, healthy, written), obj.name);
    }
    prune(item, written, item.spec.value("prune", false) == true);
    return entries;
  }

  // Deletes what `item` wrote before and not now: objects when `all`, and
  // always the Events of workloads that recovered.
  void prune(Item& item, std::vector<ObjectRef> written, bool all) {
    for (const auto& old : item.created) {
      if (std::find(written.begin(), written.end(), old) != written.end()) continue;
      if (all || old.kind == "Event") logIfFailed(removeObject(*store_, *types_, old), old.name);
    }
    item.created = std::move(written);
  }

  // ---- HelmRelease -------------------------------------------------------

  static const json& chartSpec(const Item& hr) { return child(child(hr.spec, "chart"), "spec"); }

  static std::string chartNamespace(const Item& hr) {
    std::string ns = str(child(chartSpec(hr), "sourceRef"), "namespace");
    return ns.empty() ? hr.ns : ns;
  }

  static std::string chartName(const Item& hr) { return hr.ns + "-" + hr.name; }

  static std::string targetNamespace(const Item& hr) {
    std::string ns = str(hr.spec, "targetNamespace");
    return ns.empty() ? hr.ns : ns;
  }

  static std::string releaseName(const Item& hr) {
    std::string name = str(hr.spec, "releaseName");
    if (!name.empty()) return name;
    std::string target = str(hr.spec, "targetNamespace");
    return target.empty() ? hr.name : target + "-" + hr.name;
  }

  static std::string storageNamespace(const Item& hr) {
    std::string ns = str(hr.spec, "storageNamespace");
    return ns.empty() ? hr.ns : ns;
  }

  // Creates or updates the HelmChart of a release, as helm-controller does
  // before anything else.
  void ensureChart(Item& hr) {
    const json& cs = chartSpec(hr);
    const json& ref = child(cs, "sourceRef");
    std::string interval = str(cs, "interval");
    if (interval.empty()) interval = str(hr.spec, "interval");
    json spec = {
        {"chart", str(cs, "chart").empty() ? hr.name : str(cs, "chart")},
        {"version", str(cs, "version").empty() ? "*" : str(cs, "version")},
        {"sourceRef", {{"kind", str(ref, "kind")}, {"name", str(ref, "name")}}},
        {"interval", interval.empty() ? "10m0s" : interval},
        {"reconcileStrategy", "ChartVersion"},
    };
    std::string text = spec.dump();
    std::string ns = chartNamespace(hr), name = chartName(hr);
    const ResourceType& type = fluxType(FluxKind::HelmChart);
    if (text == hr.chartSpecWritten && store_->getRaw(type, ns, name)) return;
    hr.chartSpecWritten = text;
    if (store_->getRaw(type, ns, name)) {
      auto updated = store_->update(type, ns, name, [&](json& obj) {
        if (obj["spec"] == spec) return false;
        obj["spec"] = spec;
        return true;
      });
      if (!updated) util::logf("Flux simulator: HelmChart {}/{}: {}", ns, name, updated.error().message());
      return;
    }
    json chart = {
        {"apiVersion", type.apiVersion()},
        {"kind", "HelmChart"},
        {"metadata", {{"name", name}, {"namespace", ns}}},
        {"spec", spec},
    };
    auto created = store_->create(type, std::move(chart));
    if (!created) util::logf("Flux simulator: HelmChart {}/{}: {}", ns, name, created.error().message());
  }

  void completeHelmRelease(Item& hr, Outcome o) {
    const Item* chart = find(hr.source);
    std::string chartVersion =
        chart && !chart->revision.empty() ? chart->revision : resolveChartVersion(str(chartSpec(hr), "version"));
    std::string chart_ = str(chartSpec(hr), "chart").empty() ? hr.name : str(chartSpec(hr), "chart");
    bool install = !hr.deployed;
    bool releaseFailed = o.type == Outcome::Failure &&
                         (o.reason == "InstallFailed" || o.reason == "UpgradeFailed");
    bool newRelease = o.type == Outcome::Success &&
                      (!hr.deployed || hr.failedLast || hr.started.forced ||
                       hr.started.generation != hr.releasedGeneration || hr.revision != chartVersion);
    if (newRelease || releaseFailed) {
      release(hr, chart_, chartVersion, releaseFailed ? "failed" : "deployed",
              releaseFailed ? o.message : (install ? "Install complete" : "Upgrade complete"));
    }
    if (releaseFailed) {
      ++(install ? hr.installFailures : hr.upgradeFailures);
    }
    if (o.type == Outcome::Success) {
      if (newRelease) {
        o.reason = install ? "InstallSucceeded" : "UpgradeSucceeded";
        o.message = fmt::format("Helm {} succeeded for release {}/{}.v{} with chart {}@{}",
                                install ? "install" : "upgrade", targetNamespace(hr),
                                releaseName(hr), hr.releaseVersion, chart_, chartVersion);
        hr.deployed = true;
        hr.releasedGeneration = hr.started.generation;
        hr.revision = chartVersion;
        hr.installFailures = hr.upgradeFailures = 0;
      } else {
        o.reason = hr.lastReadyReason.empty() ? "UpgradeSucceeded" : hr.lastReadyReason;
        o.message = hr.lastReadyMessage.empty() ? "Release in-sync with desired state"
                                                : hr.lastReadyMessage;
      }
    }
    std::string helmChart = chartNamespace(hr) + "/" + chartName(hr);
    writeOutcome(hr, o, [&](json& st) {
      st["helmChart"] = helmChart;
      st["storageNamespace"] = storageNamespace(hr);
      st["lastAttemptedGeneration"] = hr.started.generation;
      st["lastAttemptedRevision"] = chartVersion;
      st["history"] = hr.history;
      st["failures"] = hr.installFailures + hr.upgradeFailures;
      st["installFailures"] = hr.installFailures;
      st["upgradeFailures"] = hr.upgradeFailures;
      if (o.type == Outcome::Success) {
        setCondition(st, "Released", "True", o.reason, o.message, hr.started.generation);
      } else if (releaseFailed) {
        setCondition(st, "Released", "False", o.reason, o.message, hr.started.generation);
      }
    });
  }

  // One Helm release version: the manifest's objects (healthy unless the
  // release failed), the storage Secret, and the status.history snapshot.
  void release(Item& hr, const std::string& chart, const std::string& chartVersion,
               const std::string& status, const std::string& description) {
    // A release that never installed is uninstalled before the next attempt
    // (helm-controller's default install remediation), so that the next
    // install starts again at version 1.
    if (!hr.deployed && hr.releaseVersion > 0) uninstall(hr);
    const int version = ++hr.releaseVersion;
    const std::string name = releaseName(hr), ns = targetNamespace(hr);
    const std::string storageNs = storageNamespace(hr);
    json labels = {{"app.kubernetes.io/instance", name},
                   {"app.kubernetes.io/managed-by", "Helm"},
                   {"helm.sh/chart", chart + "-" + chartVersion}};
    std::vector<ObjectRef> objects = {{"apps/v1", "Deployment", ns, name}, {"v1", "Service", ns, name}};
    std::vector<json> docs;
    std::vector<ObjectRef> written;
    for (const auto& obj : objects) {
      docs.push_back(workloadManifest(obj, labels));
      logIfFailed(writeWorkload(*store_, *types_, obj, labels, status == "deployed", written), obj.name);
    }
    prune(hr, std::move(written), true);

    std::string now = nowRfc3339();
    std::string firstDeployed = now;
    for (auto& h : hr.history) {
      firstDeployed = str(h, "firstDeployed").empty() ? firstDeployed : str(h, "firstDeployed");
      if (status == "deployed" && str(h, "status") == "deployed") {
        h["status"] = "superseded";
        supersede(storageNs, str(h, "name"), h.value("version", 0));
      }
    }
    HelmReleaseRecord record{name,   ns,         version, chart, chartVersion, status,
                             description, renderManifest(docs, chart), firstDeployed, now};
    auto stored = store_->apply(secretType_, releaseStorageSecret(record, storageNs));
    if (!stored) util::logf("Flux simulator: release Secret of {}: {}", hr.key, stored.error().message());

    std::string digest = "sha256:" + hexDigest(fmt::format("{}/{}", hr.key, version), 64);
    hr.history.insert(hr.history.begin(), json{{"name", name},
                                               {"namespace", ns},
                                               {"version", version},
                                               {"status", status},
                                               {"chartName", chart},
                                               {"chartVersion", chartVersion},
                                               {"appVersion", chartVersion},
                                               {"configDigest", "sha256:" + hexDigest("{}", 64)},
                                               {"digest", digest},
                                               {"firstDeployed", firstDeployed},
                                               {"lastDeployed", now}});
    // helm-controller keeps the last five snapshots.
    if (hr.history.size() > 5) hr.history.erase(hr.history.size() - 1);
  }

  // Removes the release storage (the objects are pruned by the caller).
  void uninstall(Item& hr) {
    for (int v = 1; v <= hr.releaseVersion; ++v) {
      ObjectRef secret{"v1", "Secret", storageNamespace(hr), releaseSecretName(releaseName(hr), v)};
      logIfFailed(removeObject(*store_, *types_, secret), secret.name);
    }
    hr.releaseVersion = 0;
    hr.history = json::array();
  }

  void supersede(const std::string& storageNs, const std::string& name, int version) {
    auto updated = store_->update(secretType_, storageNs, releaseSecretName(name, version), [](json& s) {
      s["metadata"]["labels"]["status"] = "superseded";
      return true;
    });
    if (!updated && statusCode(updated.error()) != 404) {
      util::logf("Flux simulator: release Secret {} v{}: {}", name, version, updated.error().message());
    }
  }

  // ---- store access ------------------------------------------------------

  // fluxTypes_ follows the kinds table, which is indexed by kind.
  const ResourceType& fluxType(FluxKind k) const { return fluxTypes_[static_cast<size_t>(k)]; }

  // Edits status under the store lock; never calls the store from `edit`.
  void writeStatus(Item& item, const std::function<void(json&)>& edit) {
    std::string ready;
    auto updated = store_->update(fluxType(item.kind), item.ns, item.name, [&](json& obj) {
      json& st = obj["status"];
      if (!st.is_object()) st = json::object();
      edit(st);
      ready = readyStatusOf(st);
      return true;
    });
    if (!updated) {
      // Deleted meanwhile: its DELETED event is on the way.
      if (statusCode(updated.error()) != 404) {
        util::logf("Flux simulator: status of {}: {}", item.key, updated.error().message());
      }
      return;
    }
    item.readyStatus = ready;
    item.waitingVerdict.clear();
  }

  static void logIfFailed(const util::Status& st, const std::string& what) {
    if (!st) util::logf("Flux simulator: {}: {}", what, st.error().message());
  }

  Store* store_ = nullptr;
  const TypeRegistry* types_ = nullptr;
  SimClock clock_;
  std::vector<ResourceType> fluxTypes_;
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

}  // namespace

std::unique_ptr<Controller> makeFluxSimulator() { return std::make_unique<FluxSimulator>(); }

void registerFluxController() {
  registerController("flux", [] { return makeFluxSimulator(); });
}

}  // namespace quarnctl::testcluster
