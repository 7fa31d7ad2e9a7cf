#include "cli/why_cmd.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/diagnose_support.h"
#include "cli/target.h"
#include "diagnose/flux_reads.h"
#include "diagnose/why_chain.h"
#include "inventory/clients.h"
#include "kube/client.h"

namespace quarnctl::cli {

util::Result<int> whyCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                            const DiagnoseFlags& flags) {
  if (args.size() != 1) return commandMisuse("You should provide a resource identifier as argument");
  auto target = parseTarget(args[0], [&] { return kube::resolvedNamespace(connection); });
  if (!target) return util::fail(target.error());

  CommandInterrupt interrupt;
  auto conn = connectCluster(connection);
  if (!conn) return util::fail(conn.error());
  auto read = diagnose::clusterFluxReader(interrupt.ctx, (*conn)->client);
  auto object = read(target->text());
  if (!object) return util::fail(object.error());

  diagnose::WhyChain chain = diagnose::explainWhy(interrupt.ctx, read, *conn, *object);
  if (flags.output.empty()) {
    std::string text = diagnose::renderWhyText(chain);
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    printDocument(diagnose::whyJson(chain), flags.output);
  }
  return chain.ready() ? 0 : 1;
}

}  // namespace quarnctl::cli
