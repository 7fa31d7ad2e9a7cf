// The dependency graph as a picture: one node per Flux object with its kind,
// name and state, one edge per dependsOn link and per source reference, and
// the dependencies that do not exist; drawn as Graphviz DOT or Mermaid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/dependency_graph.h"
#include "kube/object_ref.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {
class Client;
}

namespace quarnctl::diagnose {

enum class NodeState { Ready, Progressing, Failed, Suspended, Missing };
std::string_view stateName(NodeState state);

struct PictureNode {
  kube::ObjectRef ref;  // its text is the qualified name the edges use
  NodeState state = NodeState::Progressing;
  std::string reason;  // of the Ready condition, when not ready
};

struct PictureEdge {
  std::string from, to;  // the dependent, then what it depends on (qualified names)
  bool source = false;   // a source reference rather than a dependsOn link
};

struct DependencyPicture {
  std::vector<PictureNode> nodes;  // dependencies before their dependents
  std::vector<PictureEdge> edges;
};

// Every Flux object of the cluster, listed once, in a graph linked as the
// watch links it; with a target, only the target's tree. A target that does
// not exist is a NotFound error.
util::Result<graph::ObjectMapPtr> readDependencyGraph(const util::ContextPtr& ctx, kube::Client& client,
                                                      std::string_view target);

// The graph's nodes in its order; dependencies the graph records as missing
// become nodes of their own.
DependencyPicture pictureOf(const graph::ObjectMap& graph);

// The objects that are not ready and those that depend on them, directly or
// not: the paths from the top of the graph (a watch's target) down to what
// holds it back, with the edges between them. A ready object that depends on
// nothing that is not ready is left out.
DependencyPicture notReadyPaths(const DependencyPicture& picture);

std::string renderDot(const DependencyPicture& picture);
std::string renderMermaid(const DependencyPicture& picture);

}  // namespace quarnctl::diagnose
