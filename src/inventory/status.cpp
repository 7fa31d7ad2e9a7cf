/*
 * Works out from an object's JSON and the current time whether it is current, in progress, failed
 * or terminating, with a message. The checks run from general to specific and the first that
 * decides wins: deletion, generation, the Reconciling and Stalled conditions, the kind's own
 * rules, then the Ready condition. The general checks read their fields strictly and report a
 * wrong type as an error, while the kind rules fall back to defaults. Conditions are parsed once
 * and handed to the rules; they hold views into the object's strings, so the object must stay
 * alive and unchanged while they are in use.
 */
#include "inventory/status.h"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/gvr.h"
#include "util/json_fields.h"
#include "util/rfc3339.h"

namespace quarnctl::inventory {

using nlohmann::json;
using util::Result;

namespace {

// A mistyped field in the words of the status rules' errors:
// ".status.phase accessor error: 5 is of the type number, expected string".
util::Error accessorError(const util::JsonTypeMismatch& mismatch) {
  std::string_view expected = mismatch.expected == util::JsonType::String    ? "string"
                              : mismatch.expected == util::JsonType::Integer ? "int64"
                                                                             : "object";
  return util::errorf(".{} accessor error: {} is of the type {}, expected {}", mismatch.path, mismatch.found->dump(),
                      mismatch.found->type_name(), expected);
}

// Turns a type mismatch into an error naming the field's path and value. A field that is merely
// absent is no error here: callers test for it in the value they get back.
template <class T>
Result<T> accessed(util::Checked<T> read) {
  if (!read) return util::fail(accessorError(read.error()));
  return std::move(*read);
}

// Counts and settings read by the kind rules: absent or mistyped values read
// as the default, so a half-written status never stops the evaluation.
int64_t intOr(const json& object, util::JsonPath path, int64_t def) {
  return util::integerAt(object, path).value_or(def);
}

std::string stringOr(const json& object, util::JsonPath path, std::string def) {
  return util::optionalStringAt(object, path).value_or(std::move(def));
}

StatusResult current(std::string message) { return {kCurrent, std::move(message)}; }
StatusResult inProgress(std::string message) { return {kInProgress, std::move(message)}; }
StatusResult failed(std::string message) { return {kFailed, std::move(message)}; }

// "apps/v1" gives "apps" and "v1" gives "". An apiVersion that cannot be parsed also gives "", and
// so is matched like the core group.
std::string groupOf(const json& object) {
  auto gv = kube::parseGroupVersion(stringOr(object, {"apiVersion"}, ""));
  return gv ? gv->group : std::string();
}

// The phase decides first. Both end phases count as current, since a pod that has ended will not
// change any more, and the message tells success from failure. A phase outside the known ones is
// an error, not a state.
Result<StatusResult> podStatus(const json& obj, const std::vector<Condition>& conditions,
                               std::chrono::system_clock::time_point now) {
  std::string phase = stringOr(obj, {"status", "phase"}, "");
  if (phase == "Succeeded") return current("Pod has completed successfully");
  if (phase == "Failed") return current("Pod has completed, but not successfully");
  if (phase == "Running") {
    // Tested before the containers, so a pod that is Ready is current even if one of its
    // containers is waiting in CrashLoopBackOff.
    if (auto* ready = flux::findCondition(conditions, "Ready"); ready && ready->status == "True") {
      return current("Pod is Ready");
    }
    std::string crashing;
    if (const json* statuses = util::arrayAt(obj, {"status", "containerStatuses"})) {
      for (const auto& cs : *statuses) {
        if (stringOr(cs, {"state", "waiting", "reason"}, "") != "CrashLoopBackOff") continue;
        // With containers app and proxy both crashing, the message ends in "app,proxy".
        if (!crashing.empty()) crashing += ',';
        crashing += stringOr(cs, {"name"}, "");
      }
    }
    if (!crashing.empty()) return failed("Containers in CrashLoop state: " + crashing);
    return inProgress("Pod is running but is not Ready");
  }
  if (phase == "Pending") {
    auto* scheduled = flux::findCondition(conditions, "PodScheduled");
    if (scheduled && scheduled->status == "False" && scheduled->reason == "Unschedulable") {
      // A missing or unreadable creation time counts as long ago.
      auto created = util::parseRFC3339(stringOr(obj, {"metadata", "creationTimestamp"}, ""));
      // A new pod gets 15 seconds to be scheduled. Created 10 seconds ago it is in progress, 20
      // seconds ago it has failed; at exactly 15 the strict comparison already gives failed.
      if (created && now - *created < std::chrono::seconds(15)) {
        return inProgress("Pod has not been scheduled");
      }
      return failed("Pod could not be scheduled");
    }
    return inProgress("Pod is in the Pending phase");
  }
  if (phase.empty()) return inProgress("Pod phase not available");
  return util::fail(util::errorf("unknown phase {}", phase));
}

// A missed progress deadline fails the deployment at once, whatever its replica counts say. The
// counts are then compared one after another, so the message names the first that does not fit;
// the two condition flags matter only once all counts do.
StatusResult deploymentStatus(const json& obj, const std::vector<Condition>& conditions) {
  bool progressing = false;
  bool available = false;
  for (const auto& c : conditions) {
    if (c.type == "Progressing") {
      if (c.reason == "ProgressDeadlineExceeded") return failed("Progress deadline exceeded");
      if (c.status == "True" && c.reason == "NewReplicaSetAvailable") progressing = true;
    } else if (c.type == "Available" && c.status == "True") {
      available = true;
    }
  }
  // A deployment without a deadline is not held to the Progressing condition; otherwise it could
  // wait for ever on one that is not reported.
  if (!util::fieldAt(obj, {"spec", "progressDeadlineSeconds"})) progressing = true;

  // An absent spec.replicas means 1, the Kubernetes default, while absent status counters mean 0.
  // A deployment scaled to 0 with all counters at 0 therefore passes every count check.
  int64_t desired = intOr(obj, {"spec", "replicas"}, 1);
  int64_t replicas = intOr(obj, {"status", "replicas"}, 0);
  int64_t updated = intOr(obj, {"status", "updatedReplicas"}, 0);
  int64_t ready = intOr(obj, {"status", "readyReplicas"}, 0);
  int64_t avail = intOr(obj, {"status", "availableReplicas"}, 0);
  if (replicas < desired) return inProgress(fmt::format("Replicas: {}/{}", replicas, desired));
  if (updated < desired) return inProgress(fmt::format("Updated: {}/{}", updated, desired));
  // Reached only when enough replicas are updated, so the surplus is still going away. With 3
  // wanted, 4 present and 2 updated, the line above answers "Updated: 2/3"; once 3 are updated,
  // this one answers "Pending termination: 1".
  if (replicas > desired) return inProgress(fmt::format("Pending termination: {}", replicas - desired));
  if (avail < updated) return inProgress(fmt::format("Available: {}/{}", avail, updated));
  if (ready < desired) return inProgress(fmt::format("Ready: {}/{}", ready, desired));
  if (!progressing) return inProgress("ReplicaSet not Available");
  if (!available) return inProgress("Deployment not Available");
  return current(fmt::format("Deployment is available. Replicas: {}", replicas));
}

StatusResult replicaSetStatus(const json& obj, const std::vector<Condition>& conditions) {
  // Comes before the counts because they would show only that replicas are missing, not that
  // creating or deleting pods went wrong. It is in progress rather than failed, as the controller
  // keeps trying.
  if (auto* c = flux::findCondition(conditions, "ReplicaFailure"); c && c->status == "True") {
    return inProgress("Replica Failure condition. Check Pods");
  }
  int64_t desired = intOr(obj, {"spec", "replicas"}, 1);
  int64_t replicas = intOr(obj, {"status", "replicas"}, 0);
  int64_t ready = intOr(obj, {"status", "readyReplicas"}, 0);
  int64_t avail = intOr(obj, {"status", "availableReplicas"}, 0);
  int64_t labelled = intOr(obj, {"status", "fullyLabeledReplicas"}, 0);
  if (labelled < desired) return inProgress(fmt::format("Labelled: {}/{}", labelled, desired));
  if (avail < desired) return inProgress(fmt::format("Available: {}/{}", avail, desired));
  if (ready < desired) return inProgress(fmt::format("Ready: {}/{}", ready, desired));
  // The surplus is tested last here, so a shortage of labelled, available or ready replicas is
  // named first.
  if (replicas > desired) return inProgress(fmt::format("Pending termination: {}", replicas - desired));
  return current(fmt::format("ReplicaSet is available. Replicas: {}", replicas));
}

StatusResult daemonSetStatus(const json& obj, const std::string& kind) {
  auto present = [&](util::JsonPath path) { return util::fieldAt(obj, path) != nullptr; };
  // The generation comparison in computeResourceStatus is skipped when either number is missing.
  // Here both must be present, so the counters are not read before the controller has reported on
  // the object.
  if (!present({"metadata", "generation"})) return inProgress(kind + " metadata.generation not found");
  if (!present({"status", "observedGeneration"})) {
    return inProgress(kind + " status.observedGeneration not found");
  }
  // -1 stands for a missing counter, because 0 is a real answer: no node matches the set. With 0
  // wanted, the comparisons below all pass and the set is current.
  int64_t desired = intOr(obj, {"status", "desiredNumberScheduled"}, -1);
  int64_t currentN = intOr(obj, {"status", "currentNumberScheduled"}, 0);
  int64_t updated = intOr(obj, {"status", "updatedNumberScheduled"}, 0);
  int64_t avail = intOr(obj, {"status", "numberAvailable"}, 0);
  int64_t ready = intOr(obj, {"status", "numberReady"}, 0);
  if (desired == -1) return inProgress("Missing .status.desiredNumberScheduled");
  if (currentN < desired) return inProgress(fmt::format("Current: {}/{}", currentN, desired));
  if (updated < desired) return inProgress(fmt::format("Updated: {}/{}", updated, desired));
  if (avail < desired) return inProgress(fmt::format("Available: {}/{}", avail, desired));
  if (ready < desired) return inProgress(fmt::format("Ready: {}/{}", ready, desired));
  return current(fmt::format("All replicas scheduled as expected. Replicas: {}", desired));
}

StatusResult statefulSetStatus(const json& obj) {
  // With OnDelete, pods are replaced only after someone deletes them, so outdated replicas are no
  // sign of a rollout under way. The counts are not looked at.
  if (stringOr(obj, {"spec", "updateStrategy", "type"}, "") == "OnDelete") {
    return current("StatefulSet is using the ondelete update strategy");
  }
  int64_t desired = intOr(obj, {"spec", "replicas"}, 1);
  int64_t ready = intOr(obj, {"status", "readyReplicas"}, 0);
  int64_t currentN = intOr(obj, {"status", "currentReplicas"}, 0);
  int64_t updated = intOr(obj, {"status", "updatedReplicas"}, 0);
  int64_t replicas = intOr(obj, {"status", "replicas"}, 0);
  // -1 stands for no partition; an explicit 0 is a partition and takes the branch below.
  int64_t partition = intOr(obj, {"spec", "updateStrategy", "rollingUpdate", "partition"}, -1);
  if (replicas < desired) return inProgress(fmt::format("Replicas: {}/{}", replicas, desired));
  if (ready < desired) return inProgress(fmt::format("Ready: {}/{}", ready, desired));
  if (replicas > desired) return inProgress(fmt::format("Pending termination: {}", replicas - desired));
  if (partition != -1) {
    // Only pods with an ordinal at or above the partition move to the new revision. With 5
    // replicas and partition 3 that is 5 - 3 = 2 pods, so one updated pod gives "updated: 1/2". A
    // partition above the replica count makes the difference negative, and the rollout counts as
    // complete.
    if (updated < desired - partition) {
      return inProgress(fmt::format("updated: {}/{}", updated, desired - partition));
    }
    // Returns before the revision check, because a partitioned set can hold two revisions even
    // when its rollout is complete.
    return current(fmt::format("Partition rollout complete. updated: {}", updated));
  }
  if (currentN < desired) return inProgress(fmt::format("current: {}/{}", currentN, desired));
  // Two missing revisions compare equal as empty strings and do not hold the set back.
  if (stringOr(obj, {"status", "currentRevision"}, "") != stringOr(obj, {"status", "updateRevision"}, "")) {
    return inProgress("Waiting for updated revision to match current");
  }
  return current(fmt::format("All replicas scheduled as expected. Replicas: {}", replicas));
}

StatusResult jobStatus(const json& obj, const std::vector<Condition>& conditions) {
  // Falls back from completions to parallelism and then to 1. The number is used only in messages:
  // with parallelism 3, no completions and 2 successes, a Complete condition gives "succeeded:
  // 2/3".
  int64_t completions = intOr(obj, {"spec", "completions"}, intOr(obj, {"spec", "parallelism"}, 1));
  int64_t succeeded = intOr(obj, {"status", "succeeded"}, 0);
  int64_t active = intOr(obj, {"status", "active"}, 0);
  int64_t failedN = intOr(obj, {"status", "failed"}, 0);
  for (const auto& c : conditions) {
    if (c.status != "True") continue;
    if (c.type == "Failed") return failed(fmt::format("Job Failed. failed: {}/{}", failedN, completions));
    if (c.type == "Complete") {
      return current(fmt::format("Job Completed. succeeded: {}/{}", succeeded, completions));
    }
  }
  // A job that has started is already current, even while its pods run; without a start time it is
  // still in progress.
  if (!stringOr(obj, {"status", "startTime"}, "").empty()) {
    return current(fmt::format("Job in progress. success:{}, active: {}, failed: {}", succeeded, active, failedN));
  }
  return inProgress("Job not started");
}

StatusResult crdStatus(const std::vector<Condition>& conditions) {
  for (const auto& c : conditions) {
    if (c.type == "NamesAccepted" && c.status == "False") return failed(std::string(c.message));
    if (c.type == "Established") {
      // Established being False with reason Installing is a passing state of a new definition and
      // falls through to in progress; any other reason is a failure. The message is copied, since
      // the condition holds only a view.
      if (c.status == "False" && c.reason != "Installing") return failed(std::string(c.message));
      if (c.status == "True") return current("CRD is established");
    }
  }
  return inProgress("Install in progress");
}

// The kind's own rules, or nullopt for kinds without any.
Result<std::optional<StatusResult>> kindStatus(const json& obj, const std::vector<Condition>& conditions,
                                               std::chrono::system_clock::time_point now) {
  const std::string group = groupOf(obj);
  const std::string kind = stringOr(obj, {"kind"}, "");
  const bool core = group.empty();
  // Deployment, ReplicaSet and DaemonSet were once served from extensions too, so both groups are
  // accepted for them; StatefulSet is matched under apps alone.
  const bool apps = group == "apps" || group == "extensions";
  if ((core && (kind == "Secret" || kind == "ConfigMap")) || (group == "batch" && kind == "CronJob")) {
    return current("Resource is always ready");
  }
  if (group == "policy" && kind == "PodDisruptionBudget") {
    return current("AllowedDisruptions has been computed.");
  }
  if (core && kind == "Service") {
    // An absent type reads as ClusterIP, the API's default, so only a service that says
    // LoadBalancer waits for its address.
    if (stringOr(obj, {"spec", "type"}, "ClusterIP") == "LoadBalancer" &&
        stringOr(obj, {"spec", "clusterIP"}, "").empty()) {
      return inProgress("ClusterIP not set. Service type: LoadBalancer");
    }
    return current("Service is ready");
  }
  if (core && kind == "PersistentVolumeClaim") {
    std::string phase = stringOr(obj, {"status", "phase"}, "unknown");
    if (phase == "Bound") return current("PVC is Bound");
    return inProgress("PVC is not Bound. phase: " + phase);
  }
  if (core && kind == "Pod") {
    auto r = podStatus(obj, conditions, now);
    if (!r) return util::fail(r.error());
    return *r;
  }
  if (apps && kind == "Deployment") return deploymentStatus(obj, conditions);
  if (apps && kind == "ReplicaSet") return replicaSetStatus(obj, conditions);
  if (apps && kind == "DaemonSet") return daemonSetStatus(obj, kind);
  if (group == "apps" && kind == "StatefulSet") return statefulSetStatus(obj);
  if (group == "batch" && kind == "Job") return jobStatus(obj, conditions);
  if (group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") return crdStatus(conditions);
  return std::nullopt;
}

Result<std::string_view> requireString(const json& v, size_t index, const char* field) {
  // An explicit null reads as an empty string. Another type is an error that gives the position: a
  // 5 as the reason of the third condition is reported under status.conditions[2].reason.
  if (v.is_null()) return std::string_view();
  if (!v.is_string()) {
    return util::fail(
        util::errorf("status.conditions[{}].{}: expected a string, got {} {}", index, field, v.type_name(), v.dump()));
  }
  return std::string_view(v.get_ref<const std::string&>());
}

}  // namespace

Result<std::vector<Condition>> readConditions(const json& object) {
  auto list = accessed(util::checkedFieldAt(object, {"status", "conditions"}));
  if (!list) return util::fail(list.error());
  std::vector<Condition> out;
  // An object without conditions gives an empty list, not an error. By contrast, one malformed
  // entry fails the whole list, and with it the object's status.
  if (!*list) return out;
  if (!(*list)->is_array()) {
    return util::fail(util::errorf("status.conditions: expected a list, got {}", (*list)->type_name()));
  }
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const json& c = (**list)[i];
    if (!c.is_object()) {
      return util::fail(util::errorf("status.conditions[{}]: expected an object, got {}", i, c.type_name()));
    }
    Condition cond;
    struct Field {
      const char* name;
      std::string_view* into;
    };
    for (auto [name, into] : {Field{"type", &cond.type}, Field{"status", &cond.status}, Field{"reason", &cond.reason},
                              Field{"message", &cond.message}}) {
      auto it = c.find(name);
      if (it == c.end()) continue;
      auto s = requireString(*it, i, name);
      if (!s) return util::fail(s.error());
      *into = *s;
    }
    out.push_back(std::move(cond));
  }
  return out;
}

Result<StatusResult> computeResourceStatus(const json& object, std::chrono::system_clock::time_point now) {
  auto deletion = accessed(util::checkedStringAt(object, {"metadata", "deletionTimestamp"}));
  if (!deletion) {
    return util::fail(util::errorf("looking up metadata.deletionTimestamp from resource: {}", deletion.error()));
  }
  // Deletion outranks everything else, since an object being deleted may still report itself
  // ready. An empty timestamp counts as not deleted.
  if (*deletion && !(*deletion)->empty()) return StatusResult{kTerminating, "Resource scheduled for deletion"};

  auto generation = accessed(util::checkedIntegerAt(object, {"metadata", "generation"}));
  if (!generation) {
    return util::fail(util::errorf("looking up metadata.generation from resource: {}", generation.error()));
  }
  auto observed = accessed(util::checkedIntegerAt(object, {"status", "observedGeneration"}));
  if (!observed) {
    return util::fail(util::errorf("looking up status.observedGeneration from resource: {}", observed.error()));
  }
  // A status written for an older spec says nothing about the present one. With generation 4 and
  // observed generation 3 the object is in progress, however good its counters look. If either
  // number is missing, the comparison is skipped.
  if (*generation && *observed && **generation != **observed) {
    return inProgress(fmt::format("{} generation is {}, but latest observed generation is {}",
                                  stringOr(object, {"kind"}, ""), **generation, **observed));
  }

  auto conditions = readConditions(object);
  if (!conditions) return util::fail(conditions.error());
  // Whichever of the two is True and comes first in the list decides, ahead of the kind's own
  // rules.
  for (const auto& c : *conditions) {
    if (c.status != "True") continue;
    if (c.type == "Reconciling") return inProgress(std::string(c.message));
    if (c.type == "Stalled") return failed(std::string(c.message));
  }

  auto byKind = kindStatus(object, *conditions, now);
  if (!byKind) return util::fail(byKind.error());
  // A kind with rules of its own ends here, so the Ready condition below is consulted only for
  // kinds without any.
  if (*byKind) return std::move(**byKind);

  if (auto* ready = flux::findCondition(*conditions, "Ready")) {
    if (ready->status == "True") return current("Resource is Ready");
    if (ready->status == "False" || ready->status == "Unknown") return inProgress(std::string(ready->message));
  }
  // Reached when there is no Ready condition, or its status is none of the three values above:
  // nothing speaks against the object, so it counts as current.
  return current("Resource is current");
}

}  // namespace quarnctl::inventory
