/*
 * Runs the why command: one target is parsed, the cluster connected, the object read, and the
 * chain of causes built from it and printed as text or as a document. Each step needs the one
 * before it, and a failure up to the first read returns as an error before anything is printed.
 */
#include "cli/why_cmd.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/diagnose_support.h"
#include "cli/target.h"
#include "diagnose/flux_reads.h"
#include "diagnose/why_chain.h"
#include "inventory/clients.h"
#include "kube/client.h"

namespace quarnctl::cli {

namespace {

CommandTexts whyTexts(const std::string& program) {
  // The program name fills every {0} in the examples, so a literal brace added to that text would
  // have to be doubled.
  return {
      "The why command reads the cluster once and explains why a Flux resource is not ready: up its\n"
      "dependsOn chain to the first dependency that is not ready for a reason of its own, that\n"
      "resource's condition, then down its inventory to the objects that are not current, each with\n"
      "the condition or container state that explains it and its latest Warning events.\n"
      "\n"
      "Exit status: 0 when the resource is ready, 1 when it is not or cannot be read.",
      fmt::format("# Why is the apps Kustomization not ready?\n"
                  "{0} why Kustomization/flux-system/apps\n"
                  "\n"
                  "# The same chain as JSON, for a pipeline\n"
                  "{0} why hr/apps/podinfo -o json",
                  program),
      "Kind/namespace/name"};
}

}  // namespace

util::Result<int> whyCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                            const DiagnoseFlags& flags) {
  if (args.size() != 1) return commandMisuse("You should provide a resource identifier as argument");
  auto target = parseTarget(args[0], [&] { return kube::resolvedNamespace(connection); });
  if (!target) return util::fail(target.error());

  // Declared before the reader and the chain because both work under its context, so it must live
  // until the last cluster read is over.
  CommandInterrupt interrupt;
  auto conn = connectCluster(connection);
  if (!conn) return util::fail(conn.error());
  auto read = diagnose::clusterFluxReader(interrupt.ctx, (*conn)->client);
  // The same reader serves this first read and the rest of the chain, so objects met on the way up
  // are decoded like the target.
  auto object = read(target->text());
  if (!object) return util::fail(object.error());

  diagnose::WhyChain chain = diagnose::explainWhy(interrupt.ctx, read, *conn, *object);
  if (flags.output.empty()) {
    std::string text = diagnose::renderWhyText(chain);
    // Written by length, so a percent sign in a cluster message is not taken as a format.
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    printDocument(diagnose::whyJson(chain), flags.output);
  }
  // An unready object is a successful run with status 1, not an error, so its explanation is still
  // printed.
  return chain.ready() ? 0 : 1;
}

Command whyCommand() {
  return {.name = "why",
          .summary = "Explain why a Flux resource is not ready",
          .texts = whyTexts,
          .argument = anyFluxTarget(),
          .define = commandWithFlags(addDocumentOutput, whyCmdRun)};
}

}  // namespace quarnctl::cli
