#include "cli/watch.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/json_events.h"
#include "cli/log_mode.h"
#include "cli/revision_gate.h"
#include "cli/save_report.h"
#include "cli/spinner_mode.h"
#include "cli/target.h"
#include "cli/timeout_summary.h"
#include "diagnose/why_chain.h"
#include "informer/flux_informer.h"
#include "spinner/manager.h"
#include "spinner/tput.h"
#include "util/interrupt.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// How long the reconcile marks still queued when the run ends may take to be
// written. An ordinary run ends with a few marks queued, written in well
// under a second; a few hundred objects turned ready together get up to five
// seconds while their writes keep a pace that finishes within them. After
// thousands turned ready at once, the client's write rate (50 a second) would
// leave most of them unwritten however long the run waited, and waiting
// would only delay the pipeline: they are given up after the first second.
constexpr util::Duration kMarkWriteGrace = std::chrono::seconds(1);
constexpr util::Duration kMarkWriteLimit = std::chrono::seconds(5);

std::string noFluxObjectWarning(const std::string& ns) {
  if (ns.empty()) return "Warning: no Flux object found in any namespace";
  return fmt::format("Warning: no Flux object found in namespace \"{}\"", util::neutralise(ns));
}

// The report's failure is shown even when the logger was silenced for the
// spinner display: written straight to standard error with the log header.
void reportSaveFailure(const util::Error& error) {
  std::string line = util::logHeader(std::chrono::system_clock::now()) + error.message() + "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

util::Result<int> watchCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const WatchFlags& flags, WatchRun& run) {
  auto started = std::chrono::steady_clock::now();
  LoopSettings settings;
  if (args.size() > 1) {
    return util::fail(util::errorf("watch takes at most one resource identifier (Kind/namespace/name), got {}: {}",
                                   args.size(), fmt::join(args, " ")));
  }
  // Refused before anything is read or requested.
  std::optional<flux::ExpectedRevision> expectedRevision;
  if (!flags.revision.empty()) {
    auto parsed = flux::ExpectedRevision::Parse(flags.revision);
    if (!parsed) return util::fail(parsed.error());
    expectedRevision = std::move(*parsed);
  }
  if (!args.empty()) {
    auto target = parseTarget(args.front(), [&] { return kube::resolvedNamespace(connection); });
    if (!target) return util::fail(target.error());
    settings.target = target->qualifiedName();
  }
  settings.ignoreSuspended = flags.ignoreSuspended;
  settings.once = flags.once;
  std::optional<RevisionGate> gate;
  if (expectedRevision) settings.revision = &gate.emplace(std::move(*expectedRevision), settings.target);

  auto timeout = util::parseDurationOption("--timeout", flags.timeout);
  if (!timeout) return util::fail(timeout.error());
  auto unitTimeout = util::parseDurationOption("--unit-timeout", flags.unitTimeout);
  if (!unitTimeout) return util::fail(unitTimeout.error());
  settings.unitTimeout = *unitTimeout;
  bool reconcile = flags.reconcile || *unitTimeout != util::Duration(0);

  util::ContextPtr ctx = util::contextWithInterrupt(util::Context::background());
  if (*timeout != util::Duration(0)) ctx = util::Context::withTimeout(ctx, *timeout);

  auto config = kube::loadConfig(connection);
  if (!config) {
    ctx->cancel();
    return util::fail(config.error());
  }
  config->warningHandler = [](int, const std::string&, const std::string&) {};

  auto exitConditions = parseExitCondition(flags.exitConditions);
  if (!exitConditions) {
    // With -o json standard output carries JSON lines only.
    std::fprintf(flags.output == "json" ? stderr : stdout, "Error parsing exit conditions: %s\n",
                 exitConditions.error().message().c_str());
    ctx->cancel();
    return kFailed;
  }
  settings.exitConditions = std::move(*exitConditions);

  auto events = std::make_shared<informer::ObjEventQueue>();
  informer::InformerOptions options;
  options.reconcileDependents = reconcile;
  options.retryBase = flags.retryBackoffTimeout;
  options.defaultNamespace = connection.allNamespaces ? "" : connection.namespace_;  // -A wins, as in kubectl
  options.target = settings.target;
  auto informer = informer::TreeInformer::NewInformer(ctx, *config, events, options);
  if (!informer) {
    // The command's deadline passed while the cluster was still being read:
    // that is the overall timeout, whichever step it cut short.
    if (ctx->deadlineExceeded()) {
      util::logLine("Command timeout exceeded");
      return kTimedOut;
    }
    ctx->cancel();
    return util::fail(informer.error());
  }
  run.informer = *informer;
  graph::ObjectMap& objects = run.informer->Map();
  // Logged before the spinner display silences the logger: an empty watch
  // ends "All Done", which must not let a mistyped namespace pass unnoticed.
  if (objects.Size() == 0) util::logLine(noFluxObjectWarning(connection.namespace_));

  // A pipeline that just pushed need not wait for the sources' interval.
  if (gate && flags.reconcile) {
    for (const auto& source : gate->SourcesToFetch(objects)) run.informer->RequestReconcile(*source);
  }

  LoopSources sources{ctx, &objects, events.get(), &run.ticks, run.informer.get()};
  WatchStatus result;
  std::optional<JsonEvents> jsonEvents;
  if (flags.output == "json") {
    settings.jsonEvents = &jsonEvents.emplace();
    if (gate) jsonEvents->setRevisionGate(&*gate);
  }
  // JSON lines own standard output, so the display is never drawn there.
  if (flags.log || jsonEvents || !spinner::IsTerminal()) {
    result = logResources(sources, settings);
  } else {
    util::discardLogs();
    auto display = spinner::NewSpinnerManager(ctx);
    display->Start();
    result = updateSpinners(sources, *display, settings);
    display->Stop();
  }
  run.informer->FinishMarks(kMarkWriteGrace, kMarkWriteLimit);

  // With -o json the result line lists what is not ready; standard output
  // holds JSON lines only.
  if (!jsonEvents && (result == kTimedOut || result == kExitConditionMatched)) {
    std::vector<ProgressRecord> progress;
    for (const auto& [name, node] : computeProgressUpdate(objects, settings).progress) {
      auto object = node->GetObject();
      progress.push_back({object->DisplayName(), object->Status(), object->GetKind(), object->GetNamespace(),
                          object->GetName(), object->DeepCopyObject()});
    }
    for (const auto& [node, suspended] : blockedBySuspended(objects, settings)) {
      auto object = node->GetObject();
      progress.push_back({object->DisplayName(), fmt::format("waiting for suspended {}", fmt::join(suspended, ", ")),
                          object->GetKind(), object->GetNamespace(), object->GetName(), object->DeepCopyObject(),
                          true});
    }
    if (gate && result == kTimedOut) {
      std::printf("%s\n", describeGateTimeout(gate->Last(), gate->Expected()).c_str());
    }
    timeoutSummary(result, *config, progress, flags.skipInventory);
  }

  if (jsonEvents) {
    std::vector<diagnose::WhyChain> why;
    if (result == kTimedOut || result == kExitConditionMatched) {
      std::vector<flux::FluxObjectPtr> waiting;
      for (const auto& [name, node] : computeProgressUpdate(objects, settings).progress) {
        waiting.push_back(node->GetObject());
      }
      why = diagnose::explainEach(util::Context::background(), diagnose::graphFluxReader(objects), *config, waiting);
    }
    jsonEvents->finished(result, std::chrono::steady_clock::now() - started, targetTree(objects, settings.target), why);
  }

  if (!flags.save.empty()) {
    report::RunInfo runInfo;
    runInfo.identifier = run.informer->RunIdentifier();
    runInfo.context = config->contextName;
    if (gate) {
      runInfo.revision = gate->Expected().Text();
      runInfo.revisionOutcome = std::string(gateOutcomeName(gate->Last().state));
    }
    if (auto saved = saveObjects(*objects.FilterDependencies(settings.target), flags.save, runInfo); !saved) {
      reportSaveFailure(saved.error());
      return kFailed;
    }
  }
  return result;
}

}  // namespace quarnctl::cli
