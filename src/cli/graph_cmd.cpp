/*
 * Runs the graph command: checks the arguments, resolves the optional target, connects, reads the
 * dependency graph, turns it into a picture and renders that as text. The text is written in one
 * go after the other steps have succeeded, so when one of them fails a program reading from the
 * pipe gets no partial graph.
 */
#include "cli/graph_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "cli/diagnose_support.h"
#include "cli/target.h"
#include "diagnose/dependency_picture.h"
#include "inventory/clients.h"
#include "kube/client.h"

namespace quarnctl::cli {

namespace {

CommandTexts graphTexts(const std::string& program) {
  return {
      "The graph command prints the dependency graph that watch follows, of every Flux resource or of\n"
      "the tree of the one named: a node per resource with its kind, name and state (coloured ready,\n"
      "progressing, failed, suspended or missing), an edge per dependsOn link and a dashed edge per\n"
      "source reference.",
      fmt::format("# Render the whole dependency graph with Graphviz\n"
                  "{0} graph | dot -Tsvg > flux.svg\n"
                  "\n"
                  "# The tree of one Kustomization as a Mermaid flowchart\n"
                  "{0} graph Kustomization/flux-system/apps -o mermaid",
                  program),
      "[Kind/namespace/name]"};
}

const std::vector<std::string> kGraphOutputs{"dot", "mermaid"};

void addGraphFlags(CommandParser& parser, DiagnoseFlags& flags) {
  parser.output(flags.output, kGraphOutputs, "Output format: dot (Graphviz, the default) or mermaid");
}

}  // namespace

util::Result<int> graphCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const DiagnoseFlags& flags) {
  if (args.size() > 1) return commandMisuse("You should provide at most one resource identifier as argument");
  // Stays empty when no resource is named, which stands for the graph of every Flux resource.
  std::string target;
  if (!args.empty()) {
    // The namespace is passed as a function, so it is resolved only if parseTarget calls it.
    auto parsed = parseTarget(args[0], [&] { return kube::resolvedNamespace(connection); });
    if (!parsed) return util::fail(parsed.error());
    target = parsed->text();
  }

  // Declared before the connection and the graph, so it is destroyed after them, and interrupts
  // stay absorbed while the picture is rendered and written.
  CommandInterrupt interrupt;
  auto conn = connectCluster(connection);
  if (!conn) return util::fail(conn.error());
  auto graph = diagnose::readDependencyGraph(interrupt.ctx, *(*conn)->client, target);
  if (!graph) return util::fail(graph.error());
  auto picture = diagnose::pictureOf(**graph);
  // An output left empty falls to DOT here, so the default needs no value in the flags.
  std::string text = flags.output == "mermaid" ? diagnose::renderMermaid(picture) : diagnose::renderDot(picture);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

Command graphCommand() {
  return {.name = "graph",
          .summary = "Print the dependency graph of Flux resources as DOT or Mermaid",
          .texts = graphTexts,
          .argument = anyFluxTarget(),
          .define = commandWithFlags(addGraphFlags, graphCmdRun)};
}

}  // namespace quarnctl::cli
