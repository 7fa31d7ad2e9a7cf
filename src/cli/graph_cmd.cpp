#include "cli/graph_cmd.h"

#include <cstdio>

#include "cli/diagnose_support.h"
#include "cli/target.h"
#include "diagnose/dependency_picture.h"
#include "inventory/clients.h"
#include "kube/client.h"

namespace quarnctl::cli {

util::Result<int> graphCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const DiagnoseFlags& flags) {
  if (args.size() > 1) return commandMisuse("You should provide at most one resource identifier as argument");
  std::string target;
  if (!args.empty()) {
    auto parsed = parseTarget(args[0], [&] { return kube::resolvedNamespace(connection); });
    if (!parsed) return util::fail(parsed.error());
    target = parsed->text();
  }

  CommandInterrupt interrupt;
  auto conn = connectCluster(connection);
  if (!conn) return util::fail(conn.error());
  auto graph = diagnose::readDependencyGraph(interrupt.ctx, *(*conn)->client, target);
  if (!graph) return util::fail(graph.error());
  auto picture = diagnose::pictureOf(**graph);
  std::string text = flags.output == "mermaid" ? diagnose::renderMermaid(picture) : diagnose::renderDot(picture);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace quarnctl::cli
