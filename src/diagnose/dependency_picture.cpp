/*
 * Turns the Flux objects of a cluster into a drawable graph. readDependencyGraph lists and links
 * the objects, pictureOf flattens the linked graph into plain nodes and edges, notReadyPaths can
 * thin that picture out, and renderDot or renderMermaid writes it as text. Nodes and edges are
 * tied together only by qualified name, so a node's ref text and the names in the edges must stay
 * spelled alike.
 */
#include "diagnose/dependency_picture.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnose/flux_reads.h"
#include "flux/flux_reading.h"
#include "flux/served_types.h"
#include "kube/client.h"
#include "util/neutralise.h"

namespace quarnctl::diagnose {

namespace {

struct Colours {
  std::string_view fill, stroke;
};

// The views point at string literals, so they stay valid after the return. The pair after the
// switch serves a value outside the enum; leaving out a default lets the compiler warn when a new
// state has no colours.
Colours coloursOf(NodeState state) {
  switch (state) {
    case NodeState::Ready: return {"#c8e6c9", "#2e7d32"};
    case NodeState::Progressing: return {"#bbdefb", "#1565c0"};
    case NodeState::Failed: return {"#ffcdd2", "#c62828"};
    case NodeState::Suspended: return {"#e0e0e0", "#616161"};
    case NodeState::Missing: return {"#ffffff", "#c62828"};
  }
  return {"#ffffff", "#000000"};
}

// Waiting for a dependency, working on a change or retrying is progress; a
// failure, or a dependency that does not exist, is a failure.
NodeState stateOf(const flux::FluxObject& object, std::string& reason) {
  // The order decides: a suspended object that was ready when it was suspended is drawn as
  // suspended. The reason is written only for the states below these two, so the caller must pass
  // it in empty.
  if (object.Suspended()) return NodeState::Suspended;
  if (object.Ready()) return NodeState::Ready;
  // Tested before the phase, so a dependency that does not exist shows as a failure whatever the
  // object's own condition says.
  if (object.HasMissingDependencies()) {
    reason = "MissingDependency";
    return NodeState::Failed;
  }
  auto reading = flux::phaseOf(object);
  reason = std::string(reading.reason);
  return reading.phase == flux::Phase::Failed ? NodeState::Failed : NodeState::Progressing;
}

// Kind, then namespace/name, then the state: each line escaped by `escape`
// and the lines joined by `lineBreak`.
template <class Escape>
std::string label(const PictureNode& node, std::string_view lineBreak, Escape escape) {
  // A failed Kustomization apps in flux-system with a missing dependency gives the lines
  // "Kustomization", "flux-system/apps" and "failed: MissingDependency".
  std::string state(stateName(node.state));
  if (!node.reason.empty() && node.state != NodeState::Ready) state += ": " + node.reason;
  std::string out;
  for (const std::string& line : {node.ref.kind, node.ref.ns + "/" + node.ref.name, state}) {
    if (!out.empty()) out += lineBreak;
    // Control characters are made visible first and the result is escaped for the target syntax,
    // so backslashes added by the first step are covered by the second. The line break is joined
    // in unescaped, since it has to keep its meaning as markup.
    out += escape(util::neutralise(line));
  }
  return out;
}

// Inside a DOT double-quoted string only the quote and the backslash are
// special.
std::string dotEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
// Node statements and edges both go through here, so the same name always gives the same DOT
// identifier; quoting them differently would make Graphviz draw a second, bare node.
std::string dotQuoted(std::string_view text) { return "\"" + dotEscaped(util::neutralise(text)) + "\""; }

// Mermaid labels are HTML-ish: entity codes keep quotes and angle brackets
// from ending the label or opening a tag.
std::string mermaidText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "#quot;";
    } else if (c == '<') {
      out += "#lt;";
    } else if (c == '>') {
      out += "#gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// These words are also the Mermaid class names that tie a node to its classDef line, so each must
// stay a single plain word.
std::string_view stateName(NodeState state) {
  switch (state) {
    case NodeState::Ready: return "ready";
    case NodeState::Progressing: return "progressing";
    case NodeState::Failed: return "failed";
    case NodeState::Suspended: return "suspended";
    case NodeState::Missing: return "missing";
  }
  return "unknown";
}

util::Result<graph::ObjectMapPtr> readDependencyGraph(const util::ContextPtr& ctx, kube::Client& client,
                                                      std::string_view target) {
  auto graph = graph::ObjectMap::New();
  auto types = flux::discoverFluxTypes(ctx, client);
  if (!types) return util::fail(types.error());
  // A kind the cluster does not serve is not listed, so a partial Flux installation still gives a
  // graph. A failed listing of a served kind ends the read, rather than leaving a graph with
  // objects silently absent.
  for (flux::FluxKind kind : types->servedKinds()) {
    auto listed = client.listAll(ctx, types->resource(kind), "");
    if (!listed) {
      return util::fail(util::errorf("failed to list {}: {}", flux::fluxResourceType(kind).plural, listed.error()));
    }
    for (const auto& item : listed->items) {
      auto stored = graph->Store(fluxObjectFromJson(kind, item), false);
      if (stored.error) return util::fail(*stored.error);
    }
  }
  // Linking waits until every kind is stored, because an object may depend on one of a kind listed
  // later. Readiness with dependencies follows the links, so it is computed after them.
  if (auto linked = graph->ResolveAll(); !linked) return util::fail(linked.error());
  graph->ProcessReadyWithDeps();
  // Checked on the full graph before filtering, so that a mistyped target is reported as not found
  // instead of giving an empty picture.
  if (!target.empty() && !graph->Get(target)) {
    return util::fail(fmt::format("{} not found", target), util::ErrorKind::NotFound);
  }
  return graph->FilterDependencies(target)->SortDependencies();
}

DependencyPicture pictureOf(const graph::ObjectMap& graph) {
  DependencyPicture picture;
  std::set<std::string> missingShown;
  std::vector<PictureNode> missingNodes;
  for (const auto& node : graph.Items()) {
    auto object = node->GetObject();
    PictureNode p;
    p.ref = {object->GetKind(), object->GetNamespace(), object->GetName()};
    p.state = stateOf(*object, p.reason);
    picture.nodes.push_back(std::move(p));

    auto missing = object->MissingDependencies();
    auto dependencies = object->ListDependencies();
    // Relies on the dependsOn entries coming first in the dependency list, with the source after
    // them: with two entries, indexes 0 and 1 are plain edges and index 2 is a source edge. The
    // index therefore has to count the skipped entries too.
    const size_t dependsOnCount = object->ClientObject().dependsOn.size();
    for (size_t i = 0; i < dependencies.size(); ++i) {
      const std::string& id = dependencies[i];
      auto ref = kube::parseObjectRef(id);
      if (!ref) continue;  // no sourceRef given
      bool isMissing = std::find(missing.begin(), missing.end(), id) != missing.end();
      // Neither in the graph nor missing: outside what the graph holds.
      if (!isMissing && !graph.Get(id)) continue;
      picture.edges.push_back({object->QualifiedName(), id, i >= dependsOnCount});
      // Each dependent gets its own edge to a missing object, but the object becomes a node only
      // once.
      if (isMissing && missingShown.insert(id).second) {
        missingNodes.push_back({*ref, NodeState::Missing, ""});
      }
    }
  }
  // Put in front so that dependencies still come before their dependents; a missing object has
  // none of its own in the picture.
  picture.nodes.insert(picture.nodes.begin(), missingNodes.begin(), missingNodes.end());
  return picture;
}

// Starts from every node that is not ready and climbs the edges backwards to the dependents. If
// source S failed, K1 builds from S and K2 depends on K1, all three are kept even when K1 and K2
// are ready; a ready K3 built from another, ready source is dropped.
DependencyPicture notReadyPaths(const DependencyPicture& picture) {
  std::map<std::string_view, std::vector<std::string_view>> dependents;
  for (const auto& edge : picture.edges) dependents[edge.to].push_back(edge.from);
  std::set<std::string, std::less<>> kept;
  std::vector<std::string_view> climbing;  // views the names in `kept`
  auto keep = [&](std::string name) {
    // A set never moves its elements, so the views stay valid as it grows. Only newly added names
    // are queued, which ends the climb on a dependency cycle.
    auto [it, added] = kept.insert(std::move(name));
    if (added) climbing.push_back(*it);
  };
  for (const auto& node : picture.nodes) {
    if (node.state != NodeState::Ready) keep(node.ref.text());
  }
  while (!climbing.empty()) {
    auto it = dependents.find(climbing.back());
    climbing.pop_back();
    if (it == dependents.end()) continue;
    for (std::string_view dependent : it->second) keep(std::string(dependent));
  }
  // Copying in the picture's own order keeps dependencies before their dependents.
  DependencyPicture out;
  for (const auto& node : picture.nodes) {
    if (kept.contains(node.ref.text())) out.nodes.push_back(node);
  }
  for (const auto& edge : picture.edges) {
    if (kept.contains(edge.from) && kept.contains(edge.to)) out.edges.push_back(edge);
  }
  return out;
}

std::string renderDot(const DependencyPicture& picture) {
  std::string out =
      "digraph flux {\n  rankdir=LR;\n  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\"];\n";
  for (const auto& node : picture.nodes) {
    Colours colours = coloursOf(node.state);
    // This replaces the default style for the node, and without "filled" a missing object is drawn
    // as an empty dashed box.
    std::string style = node.state == NodeState::Missing ? ", style=\"rounded,dashed\"" : "";
    out += fmt::format("  {} [label=\"{}\", fillcolor=\"{}\", color=\"{}\"{}];\n", dotQuoted(node.ref.text()),
                       label(node, "\\n", dotEscaped), colours.fill, colours.stroke, style);
  }
  for (const auto& edge : picture.edges) {
    out += fmt::format("  {} -> {}{};\n", dotQuoted(edge.from), dotQuoted(edge.to),
                       edge.source ? " [style=dashed, label=\"source\"]" : "");
  }
  return out + "}\n";
}

std::string renderMermaid(const DependencyPicture& picture) {
  // Mermaid ids must be plain words: n1, n2, ... in node order.
  std::map<std::string, std::string> ids;
  std::string out = "flowchart LR\n";
  for (const auto& node : picture.nodes) {
    std::string id = fmt::format("n{}", ids.size() + 1);
    // Edges are written by looking up these ids, so all nodes must be numbered first. An edge to a
    // name that is no node would get an empty id, and both builders of pictures avoid such edges.
    ids[node.ref.text()] = id;
    out += fmt::format("  {}[\"{}\"]:::{}\n", id, label(node, "<br/>", mermaidText), stateName(node.state));
  }
  for (const auto& edge : picture.edges) {
    out += fmt::format("  {} {} {}\n", ids[edge.from], edge.source ? "-.->|source|" : "-->", ids[edge.to]);
  }
  // All five classes are defined even when no node uses them, so every ":::" reference above finds
  // its class.
  for (NodeState state :
       {NodeState::Ready, NodeState::Progressing, NodeState::Failed, NodeState::Suspended, NodeState::Missing}) {
    Colours colours = coloursOf(state);
    out += fmt::format("  classDef {} fill:{},stroke:{}{}\n", stateName(state), colours.fill, colours.stroke,
                       state == NodeState::Missing ? ",stroke-dasharray:5 5" : "");
  }
  return out;
}

}  // namespace quarnctl::diagnose
