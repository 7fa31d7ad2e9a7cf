/*
 * Builds the chain in two passes over one WhyChain and turns the result into text, a single line
 * or JSON. explainWhy records the object itself first, then walkUp follows waits through `read`
 * until it reaches the cause, and walkDown resolves that cause's inventory through `conn` and
 * gathers its lowest objects that are not current. The order matters: walkUp decides what
 * chain.cause() returns, and explainWhy consults that before going down. Reads that fail become
 * notes, or missing dependencies when the object is not found, so a partial chain still comes
 * back. The rendering functions read nothing from the cluster.
 */
#include "diagnose/why_chain.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flux/flux_reading.h"
#include "inventory/clients.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "inventory/printer.h"
#include "kube/client.h"
#include "tree/tree.h"
#include "util/neutralise.h"

namespace quarnctl::diagnose {

using nlohmann::json;

namespace {

// A Kustomization or HelmRelease whose source has no artifact to give.
constexpr std::string_view kArtifactFailed = "ArtifactFailed";

// Looked up together with a namespace in the connection's failedLists, which tells an object
// without warnings from one whose events could not be listed.
const kube::GroupVersionResource kEvents{"events.k8s.io", "v1", "events"};

// Whether an object in `reading` waits for one of its dependencies rather
// than failing for a reason of its own: any of them while it waits for a
// dependency, its source (not a dependsOn entry) while that has no artifact.
bool waitsOn(const flux::PhaseReading& reading, bool isDependsOn) {
  // The two cases differ in what may be followed: with reason ArtifactFailed, an unready dependsOn
  // entry is passed over and only the source counts as the thing waited for.
  if (reading.phase == flux::Phase::WaitingForDependency) return true;
  return !isDependsOn && reading.reason == kArtifactFailed;
}

// Up the chain: fills waitsFor and missingDependencies, returns the cause.
flux::FluxObjectPtr walkUp(const FluxReader& read, const flux::FluxObjectPtr& object, WhyChain& chain) {
  // chain.object must be filled before this runs. From then on chain.cause() describes `current`
  // at the top of each round, because waitsFor grows in the same step that moves `current`.
  flux::FluxObjectPtr current = object;
  std::set<std::string> seen{object->QualifiedName()};
  for (;;) {
    // Taken afresh each round, since the push_back into waitsFor further down may move the links
    // this refers to. A suspended object ends the walk before any of its dependencies is read.
    const FluxLink& self = chain.cause();
    if (self.suspended) return current;
    flux::FluxObjectPtr waitedFor;
    // ListDependencies lists the watched dependsOn entries first, the source last.
    const auto declared = flux::dependsOnOf(*current);
    const auto reading = flux::phaseOf(*current);
    auto dependencies = current->ListDependencies();
    for (size_t i = 0; i < dependencies.size(); ++i) {
      // An object without a sourceRef names an empty one: nothing to read.
      if (!kube::parseObjectRef(dependencies[i])) continue;
      // Reading goes on after waitedFor is found, so that a missing dependency later in the list
      // is still recorded; it outranks any wait.
      auto dependency = read(dependencies[i]);
      if (!dependency) {
        if (util::isNotFound(dependency.error())) {
          chain.missingDependencies.push_back(dependencies[i]);
        } else {
          // Any failure other than not found proves nothing about the dependency: it is noted, and
          // the walk cannot continue through it.
          chain.notes.push_back(dependency.error().message());
        }
        continue;
      }
      // The first match wins, so an unready watched dependsOn entry is followed before the source
      // when both qualify.
      if (!waitedFor && !(*dependency)->Ready() && waitsOn(reading, i < declared.watched.size())) {
        waitedFor = *dependency;
      }
    }
    for (const auto& other : declared.unwatched) {
      chain.notes.push_back(
          fmt::format("{} also depends on {}, whose kind is not followed", current->QualifiedName(), other));
    }
    // A missing dependency is the cause itself: nothing further up exists.
    if (!chain.missingDependencies.empty() || !waitedFor) return current;
    // If A waits for B and B waits for A, the second round finds A already in `seen` and returns
    // B, leaving waitsFor as just B. Without the set the walk would never end.
    if (!seen.insert(waitedFor->QualifiedName()).second) return current;  // a loop of waits
    chain.waitsFor.push_back(fluxLink(*waitedFor));
    current = waitedFor;
  }
}

// The objects below the cause that are not current and have nothing below
// them that is not current, with the inventory entry they hang from.
void collectStuck(const tree::Tree& holder, const std::string& entry,
                  std::vector<std::pair<const inventory::unstructuredNode*, std::string>>& out, size_t depth) {
  // Depth first: a node goes into `out` only when its subtree added nothing. For a Deployment,
  // ReplicaSet and Pod that are all not current, only the Pod is added, with the Deployment as its
  // entry. A node that is current is skipped with everything below it.
  for (const auto& item : holder.Items()) {
    auto* node = dynamic_cast<const inventory::unstructuredNode*>(item->Node().get());
    if (node == nullptr || node->kind() == "Event") continue;
    if (!node->notCurrent()) continue;
    size_t before = out.size();
    std::string id = kube::ObjectRef{node->kind(), node->namespace_(), node->name()}.text();
    // The topmost object's id is handed down unchanged through all levels. At the depth limit the
    // recursion stops, and the node reached there is reported itself even if something below it is
    // not current.
    if (depth < inventory::kMaxInventoryDepth) collectStuck(*item, entry.empty() ? id : entry, out, depth + 1);
    if (out.size() == before) out.emplace_back(node, entry);
  }
}

// Sources and other kinds end here without a note, as only a Kustomization or HelmRelease is
// resolved to an inventory. A failed resolution leaves a note and no stuck objects.
void walkDown(const util::ContextPtr& ctx, const std::shared_ptr<inventory::Connection>& conn,
              const flux::FluxObject& cause, WhyChain& chain) {
  auto kind = cause.GetFluxKind();
  if (!conn || (kind != flux::FluxKind::Kustomization && kind != flux::FluxKind::HelmRelease)) return;
  auto tree = inventory::resolveResourceTree(ctx, cause.DeepCopyObject(), conn);
  if (!tree) {
    chain.notes.push_back(fmt::format("inventory of {} not read: {}", cause.QualifiedName(), tree.error().message()));
    return;
  }
  // The pointers refer to nodes owned by `tree`, which therefore has to outlive the loop below.
  std::vector<std::pair<const inventory::unstructuredNode*, std::string>> found;
  collectStuck(**tree, "", found, 0);
  // The events come from the inventory's index of each namespace, read once
  // with everything else there.
  std::set<std::string> eventsNoted;
  const auto now = std::chrono::system_clock::now();
  for (const auto& [node, entry] : found) {
    StuckObject stuck;
    stuck.ref = {node->kind(), node->namespace_(), node->name()};
    // When the status could not be computed, its error text takes the place of the message and
    // `status` stays empty, which stuckLine prints as "unknown status".
    if (node->status()) {
      stuck.status = node->status()->status;
      stuck.statusMessage = node->status()->message;
    } else {
      stuck.statusMessage = node->status().error().message();
    }
    stuck.under = entry;
    // The index keeps little of each object: the object is read again whole
    // for its container states.
    auto object = conn->client->getObject(ctx, node->apiVersion(), node->kind(), node->namespace_(), node->name());
    if (object) {
      stuck.explanation = explainObject(*object);
    } else {
      chain.notes.push_back(fmt::format("{} not read: {}", stuck.ref.text(), object.error().message()));
    }
    stuck.events = latestWarnings(node->events, now);
    // One note per namespace, however many stuck objects share it; the insert runs only when the
    // list did fail.
    auto unread = conn->failedLists.find({node->namespace_(), kEvents});
    if (unread != conn->failedLists.end() && eventsNoted.insert(node->namespace_()).second) {
      chain.notes.push_back(
          fmt::format("events in namespace {} not read: {}", node->namespace_(), unread->second.message()));
    }
    chain.stuck.push_back(std::move(stuck));
  }
}

// The suspended case comes first because the status text alone need not say that nothing will
// happen until the object is resumed.
std::string waitLine(const FluxLink& link) {
  if (link.suspended) return fmt::format("waits for {}, which is suspended", link.ref.text());
  return fmt::format("waits for {}: {}", link.ref.text(), link.status);
}

std::string missingLine(const std::string& missing) {
  return fmt::format("waits for {}, which does not exist", missing);
}

std::string stuckLine(const StuckObject& stuck) {
  std::string line = stuck.ref.text();
  if (!stuck.under.empty()) line += " (in " + stuck.under + ")";
  line += ": " + (stuck.status.empty() ? std::string("unknown status") : stuck.status);
  if (!stuck.statusMessage.empty()) line += " - " + stuck.statusMessage;
  return line;
}

std::string explanationLine(const Explanation& e) {
  return e.message.empty() ? fmt::format("{} {}", e.source, e.reason)
                           : fmt::format("{} {}: {}", e.source, e.reason, e.message);
}

// Used for the object, each wait and the cause, so the three have the same keys in the output.
json linkJson(const FluxLink& link) {
  return {{"kind", link.ref.kind}, {"namespace", link.ref.ns},    {"name", link.ref.name},
          {"ready", link.ready},   {"suspended", link.suspended}, {"status", link.status},
          {"reason", link.reason}, {"message", link.message}};
}

}  // namespace

FluxLink fluxLink(const flux::FluxObject& object) {
  FluxLink link;
  link.ref = {object.GetKind(), object.GetNamespace(), object.GetName()};
  auto verdict = object.GetVerdict();
  link.ready = verdict.ready;
  link.status = verdict.status;
  link.suspended = object.Suspended();
  // The condition's texts are views into the object's memory; assigning them to strings copies
  // them, so the link may outlive the object. Both stay empty without a Ready condition.
  if (const flux::Condition* ready = flux::readyCondition(object)) {
    link.reason = ready->reason;
    link.message = ready->message;
  }
  return link;
}

WhyChain explainWhy(const util::ContextPtr& ctx, const FluxReader& read,
                    const std::shared_ptr<inventory::Connection>& conn, const flux::FluxObjectPtr& object) {
  WhyChain chain;
  chain.object = fluxLink(*object);
  // A ready object gets a chain with nothing but itself, and no reads are made.
  if (chain.object.ready) return chain;
  flux::FluxObjectPtr cause = walkUp(read, object, chain);
  // A suspended cause or a missing dependency already explains the state, so the inventory is not
  // resolved. As a result `stuck` and `missingDependencies` are never both filled.
  if (!chain.cause().suspended && chain.missingDependencies.empty()) walkDown(ctx, conn, *cause, chain);
  return chain;
}

std::vector<WhyChain> explainEach(const util::ContextPtr& ctx, const FluxReader& read,
                                  const util::Result<std::shared_ptr<inventory::Connection>>& conn,
                                  const std::vector<flux::FluxObjectPtr>& objects) {
  std::vector<WhyChain> chains;
  for (const auto& object : objects) {
    // A failed connection is passed on as null, which still lets the walk up run through `read`;
    // the note is added only to chains that are not ready.
    chains.push_back(explainWhy(ctx, read, conn ? *conn : nullptr, object));
    if (!conn && !chains.back().ready()) {
      chains.back().notes.push_back(fmt::format("cluster objects not read: {}", conn.error().message()));
    }
  }
  return chains;
}

std::string renderWhyText(const WhyChain& chain, const std::string& indent) {
  auto text = [](const std::string& s) { return util::neutralise(s); };
  const FluxLink& object = chain.object;
  std::string head;
  if (object.ready) {
    head = fmt::format("{} is ready: {}", object.ref.text(), object.status);
  } else if (object.suspended) {
    head = fmt::format("{} is not ready: it is suspended", object.ref.text());
  } else {
    head = fmt::format("{} is not ready: {}", object.ref.text(), object.status);
  }
  auto root = tree::New(std::make_shared<tree::TextNode>(text(head)));
  tree::Tree* cause = root.get();
  // Each wait is added beneath the one before, so `cause` ends at the deepest node, and missing
  // dependencies and stuck objects hang from there. Notes go under the root, as they may concern
  // any step.
  for (const auto& link : chain.waitsFor) {
    cause = cause->Add(std::make_shared<tree::TextNode>(text(waitLine(link)))).get();
  }
  for (const auto& missing : chain.missingDependencies) {
    cause->Add(std::make_shared<tree::TextNode>(text(missingLine(missing))));
  }
  for (const auto& stuck : chain.stuck) {
    auto node = cause->Add(std::make_shared<tree::TextNode>(text(stuckLine(stuck))));
    if (const auto& e = stuck.explanation) node->Add(std::make_shared<tree::TextNode>(text(explanationLine(*e))));
    for (const auto& ev : stuck.events) {
      // A count of 5 last seen 30 seconds ago gives " x5, 30s ago"; a count of 1 gives " 30s ago",
      // and with no time either nothing is added.
      std::string seen = ev.count > 1 ? fmt::format(" x{}", ev.count) : "";
      if (ev.age) seen += fmt::format("{}{} ago", seen.empty() ? " " : ", ", shortAge(*ev.age));
      node->Add(std::make_shared<tree::TextNode>(text(fmt::format("Warning {}{}: {}", ev.reason, seen, ev.message))));
    }
  }
  for (const auto& note : chain.notes) root->Add(std::make_shared<tree::TextNode>(text("note: " + note)));
  std::string out;
  std::string printed = root->Print();
  size_t start = 0;
  // Splits the printed tree so that `indent` precedes every line. A final newline yields no extra
  // empty line, because `start` then equals the size.
  while (start < printed.size()) {
    size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    out += indent + printed.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Tries the deepest finding first: a stuck object, then a missing dependency, then the last wait.
std::string whyLeaf(const WhyChain& chain) {
  if (!chain.stuck.empty()) {
    const StuckObject& last = chain.stuck.back();
    std::string line = stuckLine(last);
    if (last.explanation) line += "; " + explanationLine(*last.explanation);
    return line;
  }
  if (!chain.missingDependencies.empty()) return missingLine(chain.missingDependencies.back());
  if (!chain.waitsFor.empty()) return waitLine(chain.waitsFor.back());
  return "";
}

// Keys are present whatever was found: an absent explanation or event age is written as null. The
// texts are not neutralised here, unlike in renderWhyText.
json whyJson(const WhyChain& chain) {
  json waits = json::array();
  for (const auto& link : chain.waitsFor) waits.push_back(linkJson(link));
  json stuck = json::array();
  for (const auto& s : chain.stuck) {
    json events = json::array();
    for (const auto& e : s.events) {
      events.push_back({{"reason", e.reason},
                        {"message", e.message},
                        {"count", e.count},
                        {"ageSeconds", e.age ? json(e.age->count()) : json(nullptr)}});
    }
    json explanation = nullptr;
    if (s.explanation) {
      explanation = {
          {"source", s.explanation->source}, {"reason", s.explanation->reason}, {"message", s.explanation->message}};
    }
    stuck.push_back({{"kind", s.ref.kind},
                     {"namespace", s.ref.ns},
                     {"name", s.ref.name},
                     {"status", s.status},
                     {"message", s.statusMessage},
                     {"under", s.under},
                     {"explanation", explanation},
                     {"events", events}});
  }
  json out = linkJson(chain.object);
  out["waitsFor"] = waits;
  out["cause"] = linkJson(chain.cause());
  out["missingDependencies"] = chain.missingDependencies;
  out["notReady"] = stuck;
  out["notes"] = chain.notes;
  return out;
}

}  // namespace quarnctl::diagnose
