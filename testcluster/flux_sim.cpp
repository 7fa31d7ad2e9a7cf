/*
 * Turns watch events and timers into simulated reconciliations. One pump thread for each served
 * Flux type, and one for labelled ConfigMaps, appends events to incoming_ under mutex_. A single
 * worker thread drains that queue, passes each event to handle() and then fires the timers that
 * are due, so items and timers are worked on by that thread alone. The helpers in front read JSON
 * leniently and supply default delays, reasons and chart versions. stop() closes the watchers and
 * joins the threads, and the destructor calls it.
 */
#include "testcluster/flux_sim.h"

#include <algorithm>
#include <thread>

#include "testcluster/flux_simulator.h"
#include "util/json_fields.h"
#include "util/logger.h"

namespace quarnctl::testcluster {

namespace fluxsim {

bool isSource(FluxKind k) {
  return k == FluxKind::GitRepository || k == FluxKind::HelmRepository || k == FluxKind::OCIRepository ||
         k == FluxKind::Bucket || k == FluxKind::ExternalArtifact;
}

Duration defaultDelay(FluxKind k) {
  switch (k) {
    case FluxKind::Kustomization: return 2s;
    case FluxKind::HelmRelease: return 3s;
    default: return 1s;
  }
}

// Only a HelmRelease looks at deployed: without an earlier successful install the failure counts
// as an install, otherwise as an upgrade.
std::string defaultFailReason(FluxKind k, bool deployed) {
  switch (k) {
    case FluxKind::GitRepository: return "GitOperationFailed";
    case FluxKind::HelmRepository: return "FetchFailed";
    case FluxKind::OCIRepository: return "OCIArtifactPullFailed";
    case FluxKind::Bucket: return "BucketOperationFailed";
    case FluxKind::ExternalArtifact: return "FetchFailed";
    case FluxKind::HelmChart: return "ChartPullError";
    case FluxKind::Kustomization: return "ReconciliationFailed";
    case FluxKind::HelmRelease: return deployed ? "UpgradeFailed" : "InstallFailed";
  }
  return "ReconciliationFailed";
}

std::string str(const json& j, const char* key) { return util::stringAt(j, {key}); }

// A missing key, or a j that is no object, yields a shared empty object, so lookups can be chained
// without checks. The result is a reference, so j must outlive it.
const json& child(const json& j, const char* key) {
  static const json empty = json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() ? *it : empty;
}

// Absent, unreadable, zero and negative durations all count as not set.
std::optional<Duration> specDuration(const json& spec, const char* key) {
  std::string text = str(spec, key);
  if (text.empty()) return std::nullopt;
  auto d = util::parseDuration(text);
  if (!d || d->count() <= 0) return std::nullopt;
  return *d;
}

// "6.5.0" stays; ranges and wildcards resolve to a plausible release.
std::string resolveChartVersion(std::string_view wanted) {
  // Strips leading range operators, so "^6.x" becomes "6.x" and then "6.0" below. ">=1.2.3 <2.0.0"
  // keeps its inner blank, is not plain, and ends as "1.0.0", as does "*".
  while (!wanted.empty() && std::string_view("^~=><v ").find(wanted.front()) != std::string_view::npos) {
    wanted.remove_prefix(1);
  }
  std::string v(wanted);
  for (char& c : v) {
    if (c == 'x' || c == 'X' || c == '*') c = '0';
  }
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return plain && v != "0" ? v : "1.0.0";
}

FluxSimulator::~FluxSimulator() { stop(); }

// The pumps hold references to elements of fluxTypes_, so that vector must be complete before the
// first pump starts and must not change afterwards. store and types are kept as pointers and must
// outlive the threads.
void FluxSimulator::start(Store& store, const TypeRegistry& types, SimClock clock) {
  store_ = &store;
  types_ = &types;
  clock_ = clock;
  for (const auto& d : fluxKindDeclarations()) fluxTypes_.push_back(servedFluxType(types, d.kind));
  if (auto cm = types.findKind("v1", "ConfigMap")) configMapType_ = *cm;
  if (auto secret = types.findKind("v1", "Secret")) secretType_ = *secret;
  worker_ = std::thread([this] { run(); });
  for (const auto& t : fluxTypes_) {
    if (t) pumps_.emplace_back([this, &t] { pump(*t, WatchOptions{}); });
  }
  WatchOptions timelines;
  timelines.labels = LabelSelector::parse(kTimelineLabel).value();
  pumps_.emplace_back([this, timelines] { pump(configMapType_, timelines); });
}

void FluxSimulator::stop() {
  {
    // pump() checks stopping_ and registers its watcher under this same lock, so a watcher is
    // either closed here or never used. The joins below run without the lock because the pumps
    // need it to finish.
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

void FluxSimulator::pump(const ResourceType& type, WatchOptions options) {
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
      // A watch that closes is reopened from the last event seen, so nothing already delivered is
      // replayed.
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

void FluxSimulator::run() {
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
      // Swapping the queue out lets the events be handled without the lock while pumps go on
      // adding.
      batch.swap(incoming_);
    }
    // Events go before timers, so a change that reschedules or cancels an item makes its old timer
    // stale before it can fire.
    for (const auto& in : batch) handle(*in.type, in.event);
    runDueTimers();
  }
}

void FluxSimulator::runDueTimers() {
  while (!timers_.empty() && timers_.top().due <= Clock::now()) {
    Timer t = timers_.top();
    timers_.pop();
    if (t.what == TimerKind::TimelineStep) {
      const auto& step = steps_[t.token];
      if (auto st = runTimelineStep(*store_, *types_, step); !st) {
        util::logf("Flux simulator: timeline step {} at {}: {}", step.action, util::formatDuration(step.at),
                   st.error().message());
      }
      continue;
    }
    auto it = items_.find(t.key);
    // Timers are not taken out of the queue when replaced; one whose item is gone or whose token
    // has moved on is dropped here.
    if (it == items_.end() || it->second.token != t.token) continue;
    if (t.what == TimerKind::Reconcile) {
      begin(it->second, true);
    } else {
      complete(it->second);
    }
  }
}

// Raising the token leaves each item at most one live timer: if it was 4, the new timer carries 5
// and the one carrying 4 is ignored.
void FluxSimulator::schedule(Item& item, TimerKind what, Duration after) {
  timers_.push({Clock::now() + clock_.scaled(after), ++seq_, what, item.key, ++item.token});
}

// Clearing inFlight matters as well, since handle() starts nothing for an item still in flight.
void FluxSimulator::cancel(Item& item) {
  ++item.token;
  item.inFlight = false;
}

}  // namespace fluxsim

std::unique_ptr<Controller> makeFluxSimulator() { return std::make_unique<fluxsim::FluxSimulator>(); }

void registerFluxController() {
  registerController("flux", [] { return makeFluxSimulator(); });
}

}  // namespace quarnctl::testcluster
