/*
 * Builds the JSON of the objects that a simulated Flux object applies and writes them to the
 * store. writeWorkload is the way in: a Deployment is spread into Deployment, ReplicaSet and Pod,
 * plus an Event when it fails, while the other workload kinds become one object based on
 * workloadManifest. Writes go through put, which adds an object to the caller's `written` list
 * once the store has taken it. Names, uids and addresses are computed from the object's identity,
 * so writing a workload again reaches the same objects, healthy or not.
 */
#include "testcluster/flux_sim_workloads.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testcluster/flux_releases.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/status.h"

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;

namespace {

struct KindVersion {
  std::string_view kind;
  std::string_view apiVersion;
};

// Versions for kinds outside Flux. The list is wider than what writeWorkload creates: a
// StatefulSet gets apps/v1 here but is refused there.
constexpr std::array kKnownKinds = {
    KindVersion{"Deployment", "apps/v1"},
    KindVersion{"ConfigMap", "v1"},
    KindVersion{"Service", "v1"},
    KindVersion{"Secret", "v1"},
    KindVersion{"Namespace", "v1"},
    KindVersion{"ReplicaSet", "apps/v1"},
    KindVersion{"Pod", "v1"},
    KindVersion{"StatefulSet", "apps/v1"},
    KindVersion{"DaemonSet", "apps/v1"},
};

constexpr std::string_view kNode = "sim-node-1";
constexpr std::string_view kContainer = "app";

// Objects get uids derived from their identity, so that owners and the
// objects they own can be written without reading each other back.
std::string stableUid(std::string_view kind, std::string_view ns, std::string_view name) {
  std::string h = hexDigest(fmt::format("uid/{}/{}/{}", kind, ns, name), 32);
  // Index 12 opens the third group, where a UUID carries its version; the cuts below give the
  // usual 8-4-4-4-12 layout.
  h[12] = '4';
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

// The name label is set last, so the caller's labels cannot replace it. The selectors of the
// Deployment, ReplicaSet and Service match on it and would otherwise miss the pod. Labels that are
// not an object, such as null, count as none.
json podLabelsOf(const ObjectRef& object, const json& labels) {
  json l = labels.is_object() ? labels : json::object();
  l["app.kubernetes.io/name"] = object.name;
  return l;
}

// Shared by the Deployment, its ReplicaSet and the Pod, so that the three agree on the container.
// The Service's targetPort refers to the port by its name, `http`.
json podTemplateSpec(const ObjectRef& object) {
  return {
      {"containers",
       json::array({{{"name", kContainer},
                     {"image", fmt::format("ghcr.io/example/{}:1.0.0", object.name)},
                     {"ports", json::array({{{"name", "http"}, {"containerPort", 8080}, {"protocol", "TCP"}}})}}})}};
}

// `uid` has to be the one the owner is written with, since Kubernetes ties the owned object to its
// owner by uid, not by name alone.
json ownerRef(std::string_view apiVersion, std::string_view kind, std::string_view name, std::string_view uid) {
  return json::array({{{"apiVersion", apiVersion},
                       {"kind", kind},
                       {"name", name},
                       {"uid", uid},
                       {"controller", true},
                       {"blockOwnerDeletion", true}}});
}

// Both times are `now`, so unlike setCondition this does not carry over an earlier transition time
// when the status stays the same.
json workloadCondition(std::string_view type, bool ok, std::string_view reason, std::string message,
                       const std::string& now) {
  return {{"type", type},     {"status", ok ? "True" : "False"}, {"lastUpdateTime", now}, {"lastTransitionTime", now},
          {"reason", reason}, {"message", std::move(message)}};
}

json podCondition(std::string_view type, bool ok, const std::string& now) {
  json c = {{"type", type}, {"status", ok ? "True" : "False"}, {"lastTransitionTime", now}};
  if (!ok) {
    c["reason"] = "ContainersNotReady";
    c["message"] = fmt::format("containers with unready status: [{}]", kContainer);
  }
  return c;
}

util::Result<json> put(Store& store, const TypeRegistry& types, json obj, std::vector<ObjectRef>& written) {
  std::string apiVersion = obj.value("apiVersion", "");
  std::string kind = obj.value("kind", "");
  auto type = types.findKind(apiVersion, kind);
  if (!type) return util::fail(fmt::format("no type {} of {} is served", kind, apiVersion));
  const json& meta = obj["metadata"];
  // Copied out before obj is moved into the store, because `meta` refers into obj and must not be
  // read after that.
  ObjectRef ref{apiVersion, kind, meta.value("namespace", ""), meta.value("name", "")};
  auto stored = store.apply(*type, std::move(obj));
  if (stored) written.push_back(std::move(ref));
  return stored;
}

util::Status writeEvent(Store& store, const TypeRegistry& types, const ObjectRef& regarding, std::string_view uid,
                        std::string_view reason, std::string note, std::vector<ObjectRef>& written) {
  std::string now = nowMicroRfc3339();
  // The name joins the regarded object's name and a digest of the reason, so a second BackOff for
  // the same pod goes to the same Event instead of adding another.
  json event = {
      {"apiVersion", "events.k8s.io/v1"},
      {"kind", "Event"},
      {"metadata",
       {{"name", fmt::format("{}.{}", regarding.name, hexDigest(reason, 16))}, {"namespace", regarding.ns}}},
      {"eventTime", now},
      {"reportingController", "kubelet"},
      {"reportingInstance", kNode},
      {"action", "Restarting"},
      {"reason", reason},
      {"note", std::move(note)},
      {"type", "Warning"},
      {"regarding",
       {{"apiVersion", regarding.apiVersion},
        {"kind", regarding.kind},
        {"namespace", regarding.ns},
        {"name", regarding.name},
        {"uid", uid}}},
  };
  auto st = put(store, types, std::move(event), written);
  if (!st) return util::fail(st.error());
  return {};
}

util::Status writeDeployment(Store& store, const TypeRegistry& types, const ObjectRef& object, const json& labels,
                             bool healthy, std::vector<ObjectRef>& written) {
  const std::string now = nowRfc3339();
  const std::string deployUid = stableUid("Deployment", object.ns, object.name);
  // A Deployment `web` gets a ReplicaSet named web, a dash and 10 hex digits, and a Pod named
  // after that with a dash and 5 more. Labels and health do not enter the names, so a change of
  // either never leads to a second ReplicaSet or Pod.
  const std::string rsName = object.name + "-" + hexDigest(object.ns + "/" + object.name, 10);
  const std::string rsUid = stableUid("ReplicaSet", object.ns, rsName);
  const std::string podName = rsName + "-" + hexDigest(rsName, 5);
  const std::string podUid = stableUid("Pod", object.ns, podName);
  json podLabels = podLabelsOf(object, labels);
  // Skips the Deployment's name and the dash, which leaves the 10 digits. The ReplicaSet and the
  // Pod carry this label, but no selector here uses it.
  podLabels["pod-template-hash"] = rsName.substr(object.name.size() + 1);

  json deploy = workloadManifest(object, labels);
  deploy["metadata"]["namespace"] = object.ns;
  deploy["metadata"]["uid"] = deployUid;
  // A failing Deployment leaves out readyReplicas and availableReplicas instead of writing 0, as
  // Kubernetes does with zero counts, so readers need a default.
  json deployStatus = {{"observedGeneration", 1}, {"replicas", 1}, {"updatedReplicas", 1}};
  if (healthy) {
    deployStatus["readyReplicas"] = 1;
    deployStatus["availableReplicas"] = 1;
    deployStatus["conditions"] = json::array(
        {workloadCondition("Available", true, "MinimumReplicasAvailable", "Deployment has minimum availability.", now),
         workloadCondition("Progressing", true, "NewReplicaSetAvailable",
                           fmt::format("ReplicaSet \"{}\" has successfully progressed.", rsName), now)});
  } else {
    deployStatus["unavailableReplicas"] = 1;
    deployStatus["conditions"] =
        json::array({workloadCondition("Available", false, "MinimumReplicasUnavailable",
                                       "Deployment does not have minimum availability.", now),
                     workloadCondition("Progressing", true, "ReplicaSetUpdated",
                                       fmt::format("ReplicaSet \"{}\" is progressing.", rsName), now)});
  }
  deploy["status"] = std::move(deployStatus);
  if (auto st = put(store, types, std::move(deploy), written); !st) return util::fail(st.error());

  json rsStatus = {{"observedGeneration", 1}, {"replicas", 1}, {"fullyLabeledReplicas", 1}};
  if (healthy) {
    rsStatus["readyReplicas"] = 1;
    rsStatus["availableReplicas"] = 1;
  }
  json rs = {
      {"apiVersion", "apps/v1"},
      {"kind", "ReplicaSet"},
      {"metadata",
       {{"name", rsName},
        {"namespace", object.ns},
        {"uid", rsUid},
        {"labels", podLabels},
        {"ownerReferences", ownerRef("apps/v1", "Deployment", object.name, deployUid)}}},
      {"spec",
       {{"replicas", 1},
        {"selector", {{"matchLabels", {{"app.kubernetes.io/name", object.name}}}}},
        {"template", {{"metadata", {{"labels", podLabels}}}, {"spec", podTemplateSpec(object)}}}}},
      {"status", std::move(rsStatus)},
  };
  if (auto st = put(store, types, std::move(rs), written); !st) return util::fail(st.error());

  json container = {{"name", kContainer},
                    {"image", fmt::format("ghcr.io/example/{}:1.0.0", object.name)},
                    {"ready", healthy},
                    {"started", healthy},
                    {"restartCount", healthy ? 0 : 4}};
  if (healthy) {
    container["state"] = {{"running", {{"startedAt", now}}}};
  } else {
    container["state"] = {{"waiting",
                           {{"reason", "CrashLoopBackOff"},
                            {"message", fmt::format("back-off 1m20s restarting failed container={} pod={}_{}({})",
                                                    kContainer, podName, object.ns, podUid)}}}};
    container["lastState"] = {{"terminated", {{"exitCode", 1}, {"reason", "Error"}, {"finishedAt", now}}}};
  }
  // The phase is Running even while the container is crash looping; the failure shows in the
  // conditions and containerStatuses. The last octet of podIP lies in 2 to 251: digits ff are 255,
  // 255 % 250 is 5, and 2 more make 7. Two pods can get the same address.
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", podName},
        {"namespace", object.ns},
        {"uid", podUid},
        {"labels", podLabels},
        {"ownerReferences", ownerRef("apps/v1", "ReplicaSet", rsName, rsUid)}}},
      {"spec", podTemplateSpec(object)},
      {"status",
       {{"phase", "Running"},
        {"conditions",
         json::array({podCondition("Initialized", true, now), podCondition("Ready", healthy, now),
                      podCondition("ContainersReady", healthy, now), podCondition("PodScheduled", true, now)})},
        {"hostIP", "172.18.0.2"},
        {"podIP", fmt::format("10.244.0.{}", 2 + std::stoul(hexDigest(podName, 2), nullptr, 16) % 250)},
        {"startTime", now},
        {"qosClass", "BestEffort"},
        {"containerStatuses", json::array({std::move(container)})}}},
  };
  // Set on the Pod alone, because podTemplateSpec also fills the templates, which name no node.
  pod["spec"]["nodeName"] = kNode;
  if (auto st = put(store, types, std::move(pod), written); !st) return util::fail(st.error());

  // A healthy write stores no Event and deletes none. One left from an earlier failure can be told
  // by its absence from `written`.
  if (!healthy) {
    ObjectRef podRef{"v1", "Pod", object.ns, podName};
    return writeEvent(
        store, types, podRef, podUid, "BackOff",
        fmt::format("Back-off restarting failed container {} in pod {}_{}({})", kContainer, podName, object.ns, podUid),
        written);
  }
  return {};
}

}  // namespace

// An empty result has two causes: a kind that is not known here, or a Flux kind that `types` does
// not serve.
std::string apiVersionOfKind(const TypeRegistry& types, std::string_view kind) {
  if (auto flux = fluxKindNamed(kind)) {
    auto served = servedFluxType(types, *flux);
    return served ? served->apiVersion() : "";
  }
  for (const auto& k : kKnownKinds) {
    if (k.kind == kind) return std::string(k.apiVersion);
  }
  return "";
}

// Has to match the branches of workloadManifest: a kind accepted here but without a branch there
// would be written with no content beyond its metadata.
bool isWorkloadKind(std::string_view kind) {
  return kind == "Deployment" || kind == "ConfigMap" || kind == "Service" || kind == "Secret";
}

json workloadManifest(const ObjectRef& object, const json& labels) {
  json obj = {
      {"apiVersion", object.apiVersion},
      {"kind", object.kind},
      {"metadata", {{"name", object.name}, {"labels", podLabelsOf(object, labels)}}},
  };
  if (object.kind == "Deployment") {
    obj["spec"] = {
        {"replicas", 1},
        {"selector", {{"matchLabels", {{"app.kubernetes.io/name", object.name}}}}},
        {"template", {{"metadata", {{"labels", podLabelsOf(object, labels)}}}, {"spec", podTemplateSpec(object)}}},
    };
  } else if (object.kind == "ConfigMap") {
    obj["data"] = {{"config.yaml", fmt::format("name: {}\nlogLevel: info\n", object.name)}};
  } else if (object.kind == "Service") {
    obj["spec"] = {
        {"type", "ClusterIP"},
        {"selector", {{"app.kubernetes.io/name", object.name}}},
        {"ports", json::array({{{"name", "http"}, {"port", 80}, {"targetPort", "http"}, {"protocol", "TCP"}}})},
    };
  } else if (object.kind == "Secret") {
    obj["type"] = "Opaque";
    obj["data"] = json::object();
  }
  return obj;
}

util::Status writeWorkload(Store& store, const TypeRegistry& types, const ObjectRef& object, const json& labels,
                           bool healthy, std::vector<ObjectRef>& written) {
  if (object.kind == "Deployment") {
    return writeDeployment(store, types, object, labels, healthy, written);
  }
  if (!isWorkloadKind(object.kind)) {
    return util::fail(fmt::format("the simulator does not create {} objects", object.kind));
  }
  // `healthy` has no effect from here on, as only a Deployment is shown failing. The manifest has
  // no namespace or uid, so both are added before the write.
  json obj = workloadManifest(object, labels);
  obj["metadata"]["namespace"] = object.ns;
  obj["metadata"]["uid"] = stableUid(object.kind, object.ns, object.name);
  if (object.kind == "Service") {
    std::string h = hexDigest(object.ns + "/" + object.name, 4);
    obj["spec"]["clusterIP"] = fmt::format("10.96.{}.{}", std::stoul(h.substr(0, 2), nullptr, 16),
                                           1 + std::stoul(h.substr(2, 2), nullptr, 16) % 254);
    obj["status"] = {{"loadBalancer", json::object()}};
  }
  auto st = put(store, types, std::move(obj), written);
  if (!st) return util::fail(st.error());
  return {};
}

util::Status removeObject(Store& store, const TypeRegistry& types, const ObjectRef& object) {
  auto type = types.findKind(object.apiVersion, object.kind);
  // A kind the cluster does not serve has nothing to delete, so it counts as done, like the 404
  // below. Other store errors go back to the caller.
  if (!type) return {};
  auto removed = store.remove(*type, object.ns, object.name);
  if (!removed && statusCode(removed.error()) != 404) return util::fail(removed.error());
  return {};
}

}  // namespace quarnctl::testcluster::fluxsim
