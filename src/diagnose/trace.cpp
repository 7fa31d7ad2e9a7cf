/*
 * Climbs from one object to what put it in the cluster. Each round describes the current object as
 * a link, finds the Flux object named in its labels or else its controller owner, and reads that
 * as the next object. A failed read on the way becomes a note rather than an error, so the links
 * found so far are kept. The renderers work on the finished trace alone and make no calls to the
 * cluster.
 */
#include "diagnose/trace.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnose/flux_reads.h"
#include "flux/flux_kinds.h"
#include "flux/flux_reading.h"
#include "flux/served_types.h"
#include "inventory/inventory.h"
#include "inventory/status.h"
#include "kube/client.h"
#include "tree/tree.h"
#include "util/json_fields.h"
#include "util/neutralise.h"

namespace quarnctl::diagnose {

using nlohmann::json;

namespace {

// Maps a pair of labels to the kind of Flux object that sets them. The order of the table below is
// the order in which the labels are tried.
struct Applier {
  flux::FluxKind kind;
  std::string_view nameLabel, namespaceLabel;
};
// A HelmRelease applied by a Kustomization carries the Kustomization's
// labels, while what the release installed carries the release's: the
// Helm labels are looked at first.
constexpr Applier kAppliers[] = {
    {flux::FluxKind::HelmRelease, "helm.toolkit.fluxcd.io/name", "helm.toolkit.fluxcd.io/namespace"},
    {flux::FluxKind::Kustomization, "kustomize.toolkit.fluxcd.io/name", "kustomize.toolkit.fluxcd.io/namespace"},
};

std::optional<flux::FluxKind> fluxKindOf(const json& object) {
  auto kind = flux::parseFluxKind(util::stringAt(object, {"kind"}));
  // The kind alone is not enough, as kustomize's own configuration files use the kind
  // Kustomization too. The group must stand at the very start of apiVersion, and the version after
  // it is left open.
  if (!kind || util::stringAt(object, {"apiVersion"}).find(flux::fluxResourceType(*kind).group) != 0) {
    return std::nullopt;
  }
  return kind;
}

// What a Kustomization or HelmRelease is built from (its source, or its
// release's chart), and the revision it applied (attempted, for a release).
std::optional<TracedSource> sourceOf(const flux::FluxObject& object) {
  auto kind = object.GetFluxKind();
  if (kind != flux::FluxKind::Kustomization && kind != flux::FluxKind::HelmRelease) return std::nullopt;
  auto ref = kube::parseObjectRef(flux::sourceOf(object));
  if (!ref) return std::nullopt;
  auto revisions = flux::revisionsOf(object);
  TracedSource source;
  source.ref = std::move(*ref);
  // The revision is copied into a string of its own. A release reports the attempted one, so after
  // a failed upgrade the trace shows what was tried, not what still runs.
  source.revision = std::string(kind == flux::FluxKind::Kustomization ? revisions.applied : revisions.attempted);
  return source;
}

// Describes one object. A Flux object takes its readiness from its own status and may cost one
// more read for its source; anything else is judged by the general status rules. Problems never
// stop the trace: a source that cannot be read goes into the notes, and a status that cannot be
// computed takes the place of the link's status text.
TraceLink linkOf(const util::ContextPtr& ctx, kube::Client& client, const json& object, std::string relation,
                 std::vector<std::string>& notes) {
  TraceLink link;
  link.relation = std::move(relation);
  link.apiVersion = util::stringAt(object, {"apiVersion"});
  link.ref = {util::stringAt(object, {"kind"}), util::stringAt(object, {"metadata", "namespace"}),
              util::stringAt(object, {"metadata", "name"})};
  if (auto kind = fluxKindOf(object)) {
    auto flux = fluxObjectFromJson(*kind, object);
    link.ready = flux->Ready();
    link.status = flux->Status();
    link.source = sourceOf(*flux);
    if (link.source) {
      auto source = readFluxObject(ctx, client, link.source->ref.kind, link.source->ref.ns, link.source->ref.name);
      if (source) {
        // Set only after a successful read; otherwise readiness stays unset, which the text leaves
        // out and the JSON gives as null.
        link.source->ready = (*source)->Ready();
        link.source->status = (*source)->Status();
      } else {
        notes.push_back(source.error().message());
      }
    }
    return link;
  }
  auto status = inventory::computeResourceStatus(object);
  if (!status) {
    link.status = status.error().message();
    return link;
  }
  link.ready = status->status == inventory::kCurrent;
  link.status = status->message.empty() ? status->status : status->status + " - " + status->message;
  return link;
}

// The next object up, and how it relates: the Flux object whose labels the
// object carries, else its controller owner. nullopt at the top.
struct Step {
  std::string relation;
  std::string apiVersion;
  kube::ObjectRef ref;
};
std::optional<Step> nextStep(const util::ContextPtr& ctx, kube::Client& client, const json& object) {
  for (const auto& applier : kAppliers) {
    std::string name = util::stringAt(object, {"metadata", "labels", applier.nameLabel});
    std::string ns = util::stringAt(object, {"metadata", "labels", applier.namespaceLabel});
    // Both labels are needed to name the applier; with one of them absent the next pair is tried.
    if (name.empty() || ns.empty()) continue;
    const auto& type = flux::fluxResourceType(applier.kind);
    // At the version the cluster serves; should discovery fail, the read
    // that follows says so.
    auto types = flux::discoverFluxTypes(ctx, client);
    std::string apiVersion = types ? types->apiVersion(applier.kind) : std::string(type.group);
    return Step{"applied by", std::move(apiVersion), {std::string(type.kindName), ns, name}};
  }
  if (const json* owners = util::arrayAt(object, {"metadata", "ownerReferences"})) {
    for (const auto& owner : *owners) {
      // An object can list several owners but at most one controller, the one that manages it. An
      // entry without the field is skipped like one that says false.
      if (util::boolAt(owner, {"controller"}) != true) continue;
      // An owner reference holds no namespace, because a namespaced owner has to live in the
      // namespace of the object it owns.
      return Step{"owned by",
                  util::stringAt(owner, {"apiVersion"}),
                  {util::stringAt(owner, {"kind"}), util::stringAt(object, {"metadata", "namespace"}),
                   util::stringAt(owner, {"name"})}};
    }
  }
  return std::nullopt;
}

}  // namespace

// For a Pod of a Deployment applied by a Kustomization, the rounds describe the Pod, its
// ReplicaSet, the Deployment and then the Kustomization, with the relations empty, "owned by",
// "owned by" and "applied by".
Trace traceObject(const util::ContextPtr& ctx, kube::Client& client, const json& object) {
  Trace trace;
  json current = object;
  std::string relation;
  // Keys include the API version, so objects of the same kind and name from different groups are
  // not mistaken for a loop.
  std::set<std::string> seen;
  // The depth limit bounds the number of cluster reads even if the objects never lead back to one
  // already seen.
  for (size_t depth = 0; depth < inventory::kMaxInventoryDepth; ++depth) {
    TraceLink link = linkOf(ctx, client, current, relation, trace.notes);
    // Comes before the check for a repeated object: a Kustomization that applies itself adds no
    // second link, yet it must still count as managed.
    if (link.relation == "applied by") trace.managed = true;
    // The Kustomization that applies Flux's own manifests carries its own
    // labels: reaching an object seen already is the top.
    if (!seen.insert(link.apiVersion + "/" + link.ref.text()).second) break;
    trace.links.push_back(std::move(link));
    auto step = nextStep(ctx, client, current);
    if (!step) break;
    auto next = client.getObject(ctx, step->apiVersion, step->ref.kind, step->ref.ns, step->ref.name);
    if (!next) {
      trace.notes.push_back(
          fmt::format("{} {} not read: {}", step->relation, step->ref.text(), next.error().message()));
      // The labels already prove that Flux applied the object, even if the applier cannot be read.
      // An owner that cannot be read proves nothing, so it leaves the flag alone.
      if (step->relation == "applied by") trace.managed = true;
      break;
    }
    relation = step->relation;
    current = std::move(*next);
  }
  return trace;
}

std::string renderTraceText(const Trace& trace) {
  // Every line passes through here, so control characters in names, statuses and notes cannot
  // break up the tree.
  auto text = [](const std::string& s) { return std::make_shared<tree::TextNode>(util::neutralise(s)); };
  if (trace.links.empty()) return "";
  tree::TreePtr root;
  tree::Tree* last = nullptr;
  for (const auto& link : trace.links) {
    std::string line = link.relation.empty() ? link.ref.text() : link.relation + " " + link.ref.text();
    line += ": " + link.status;
    if (!last) {
      root = tree::New(text(line));
      last = root.get();
    } else {
      // Each link is nested under the one before it, so the object asked about is at the root and
      // the topmost manager is deepest. The pointer then moves to the new node, which makes the
      // source line below a child of its own link.
      last = last->Add(text(line)).get();
    }
    if (const auto& s = link.source) {
      std::string revision = s->revision.empty() ? "no revision applied yet" : "revision " + s->revision;
      // Tests whether readiness is known, not whether it is true: a source that was read but is
      // not ready still shows its status.
      std::string state = s->ready ? ": " + s->status : "";
      last->Add(text(fmt::format("source {}, {}{}", s->ref.text(), revision, state)));
    }
  }
  // After the loop this points at the topmost link, the one the sentence names. Notes hang from
  // the root instead, since they can concern any step.
  if (!trace.managed) last->Add(text(fmt::format("{} is not managed by Flux", trace.links.back().ref.text())));
  for (const auto& note : trace.notes) root->Add(text("note: " + note));
  return root->Print();
}

json traceJson(const Trace& trace) {
  json links = json::array();
  for (const auto& link : trace.links) {
    json j = {{"relation", link.relation}, {"apiVersion", link.apiVersion}, {"kind", link.ref.kind},
              {"namespace", link.ref.ns},  {"name", link.ref.name},         {"ready", link.ready},
              {"status", link.status}};
    if (const auto& s = link.source) {
      // Present only for links that have a source, so readers of the JSON must allow for its
      // absence.
      j["source"] = {{"kind", s->ref.kind},
                     {"namespace", s->ref.ns},
                     {"name", s->ref.name},
                     {"revision", s->revision},
                     {"ready", s->ready ? json(*s->ready) : json(nullptr)},
                     {"status", s->status}};
    }
    links.push_back(std::move(j));
  }
  return {{"links", links}, {"managed", trace.managed}, {"notes", trace.notes}};
}

}  // namespace quarnctl::diagnose
