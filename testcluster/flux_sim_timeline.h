// Timelines: scripted changes that the Flux simulator makes at given
// (simulated) times, so that edge cases replay the same way every run.
//
// A timeline is a ConfigMap labelled `sim.quarnctl.io/timeline` whose data
// key `steps` holds a YAML list. It rides in a scenario like any object, and
// its clock starts when the simulator first sees it. Each step has `at` (a
// duration such as "5s", or a number of seconds) and one action:
//
//   - {at: 5s, apply: {apiVersion: ..., kind: ..., metadata: ..., spec: ...}}
//   - {at: 8s, patch: {apiVersion: ..., kind: ..., namespace: ..., name: ...,
//                      patch: {spec: {suspend: true}}}}          # merge patch
//   - {at: 9s, delete: {apiVersion: ..., kind: ..., namespace: ..., name: ...}}
//   - {at: 10s, fail: {apiVersion: ..., kind: ..., namespace: ..., name: ...,
//                      reason: UpgradeFailed, message: "...", times: 1}}
//   - {at: 12s, recover: {apiVersion: ..., kind: ..., namespace: ..., name: ...}}
//
// `fail` sets the object's sim.quarnctl.io/fail (and failTimes when `times`
// is given) and `recover` removes them; either change makes the simulator
// reconcile the object again at once. Steps at the same time run in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testcluster/store.h"
#include "testcluster/types.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarnctl::testcluster::fluxsim {

inline constexpr std::string_view kTimelineLabel = "sim.quarnctl.io/timeline";

struct TimelineStep {
  util::Duration at{};
  std::string action;  // apply, patch, delete, fail, recover
  std::string body;    // the action's value as compact JSON
};

// Reads the `steps` text; steps come back sorted by `at` (stable).
util::Result<std::vector<TimelineStep>> parseTimeline(std::string_view stepsYaml);

// Performs one step against the store.
util::Status runTimelineStep(Store& store, const TypeRegistry& types, const TimelineStep& step);

}  // namespace quarnctl::testcluster::fluxsim
