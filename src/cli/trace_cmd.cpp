/*
 * Turns one resource identifier into a live cluster object, follows it to whatever applied it and
 * prints the outcome as text or as a document. traceCommand hands traceCmdRun to the command
 * parser. The run settles the namespace, connects, resolves the kind and reads the object, in that
 * order, and returns the first error it meets before anything is printed.
 */
#include "cli/trace_cmd.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/diagnose_support.h"
#include "diagnose/resource_kinds.h"
#include "diagnose/trace.h"
#include "inventory/clients.h"
#include "kube/client.h"
#include "kube/object_ref.h"

namespace quarnctl::cli {

namespace {

CommandTexts traceTexts(const std::string& program) {
  return {
      "The trace command follows any Kubernetes object up through its controller owners to the Flux\n"
      "Kustomization or HelmRelease that applied it (and the Kustomization that applied that\n"
      "HelmRelease), with their source, the revision they applied and each object's status. The kind\n"
      "is given as kubectl get takes it: Deployment, deployments or deploy.",
      fmt::format("# Which Flux object applied this Pod, from which revision?\n"
                  "{0} trace Pod/apps/podinfo-7d9c5b6f4-x2x9k\n"
                  "\n"
                  "# Short names work as with kubectl get\n"
                  "{0} trace deploy/apps/podinfo",
                  program),
      "Kind/namespace/name"};
}

}  // namespace

util::Result<int> traceCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const DiagnoseFlags& flags) {
  if (args.size() != 1) return commandMisuse("You should provide a resource identifier as argument");
  auto target = kube::parseObjectRef(args[0]);
  if (!target) {
    return util::fail(util::errorf(
        "Resource identifier should be provided as Kind/namespace/name or Kind/name: got \"{}\"", args[0]));
  }
  // With Kind/name the namespace comes from the connection flags: deploy/podinfo gets the resolved
  // one, deploy/apps/podinfo keeps apps. The kind's scope is not known yet, so this also runs for
  // cluster-scoped kinds.
  if (target->ns.empty()) {
    auto resolved = kube::resolvedNamespace(connection);
    if (!resolved) return util::fail(resolved.error());
    target->ns = std::move(*resolved);
  }
  const std::string& ns = target->ns;
  const std::string& name = target->name;

  CommandInterrupt interrupt;
  auto conn = connectCluster(connection);
  if (!conn) return util::fail(conn.error());
  // A reference into the connection, so `conn` must stay alive until the trace is done.
  kube::Client& client = *(*conn)->client;
  auto kind = diagnose::resolveResourceKind(interrupt.ctx, client, target->kind);
  if (!kind) return util::fail(kind.error());
  // A cluster-scoped kind is read with an empty namespace, whatever was given or resolved above;
  // the error message drops the namespace by the same test.
  auto object = client.get(interrupt.ctx, kind->resource, kind->namespaced ? ns : "", name);
  if (!object) {
    return util::fail(
        util::errorf("failed to get {} {}: {}", kind->kind, kind->namespaced ? ns + "/" + name : name, object.error()));
  }

  // Tracing hands back no error to check, so from here on the run returns 0.
  diagnose::Trace trace = diagnose::traceObject(interrupt.ctx, client, *object);
  if (flags.output.empty()) {
    std::string text = diagnose::renderTraceText(trace);
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    printDocument(diagnose::traceJson(trace), flags.output);
  }
  return 0;
}

Command traceCommand() {
  return {.name = "trace",
          .summary = "Show which Flux resource applied a Kubernetes object",
          .texts = traceTexts,
          .define = commandWithFlags(addDocumentOutput, traceCmdRun)};
}

}  // namespace quarnctl::cli
