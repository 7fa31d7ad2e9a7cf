#include "cli/watch.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/json_events.h"
#include "cli/log_view.h"
#include "cli/revision_gate.h"
#include "cli/save_report.h"
#include "cli/spinner_view.h"
#include "cli/target.h"
#include "cli/timeout_summary.h"
#include "cli/watch_driver.h"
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

// What the command line asks for, checked before anything is read or
// requested.
struct WatchPlan {
  RunSettings settings;
  std::unique_ptr<RevisionGate> gate;  // settings.revision points at it
  util::Duration timeout{0};
  bool reconcile = false;
};

util::Result<WatchPlan> planWatch(const std::vector<std::string>& args, const ConnectionFlags& connection,
                                  const WatchFlags& flags) {
  WatchPlan plan;
  if (args.size() > 1) {
    return util::fail(util::errorf("watch takes at most one resource identifier (Kind/namespace/name), got {}: {}",
                                   args.size(), fmt::join(args, " ")));
  }
  std::optional<flux::ExpectedRevision> expectedRevision;
  if (!flags.revision.empty()) {
    auto parsed = flux::ExpectedRevision::Parse(flags.revision);
    if (!parsed) return util::fail(parsed.error());
    expectedRevision = std::move(*parsed);
  }
  if (!args.empty()) {
    auto target = parseTarget(args.front(), [&] { return kube::resolvedNamespace(connection); });
    if (!target) return util::fail(target.error());
    plan.settings.target = target->text();
  }
  plan.settings.ignoreSuspended = flags.ignoreSuspended;
  plan.settings.once = flags.once;
  if (expectedRevision) {
    plan.gate = std::make_unique<RevisionGate>(std::move(*expectedRevision), plan.settings.target);
    plan.settings.revision = plan.gate.get();
  }
  auto timeout = util::parseDurationOption("--timeout", flags.timeout);
  if (!timeout) return util::fail(timeout.error());
  plan.timeout = *timeout;
  auto unitTimeout = util::parseDurationOption("--unit-timeout", flags.unitTimeout);
  if (!unitTimeout) return util::fail(unitTimeout.error());
  plan.settings.unitTimeout = *unitTimeout;
  plan.reconcile = flags.reconcile || *unitTimeout != util::Duration(0);
  return plan;
}

// A malformed exit condition is not the command's error: its line is written
// (on standard error with -o json, whose standard output carries JSON lines
// only) and the run ends with status 1.
bool readExitConditions(const WatchFlags& flags, RunSettings& settings) {
  auto exitConditions = parseExitCondition(flags.exitConditions);
  if (!exitConditions) {
    std::fprintf(flags.output == "json" ? stderr : stdout, "Error parsing exit conditions: %s\n",
                 exitConditions.error().message().c_str());
    return false;
  }
  settings.exitConditions = std::move(*exitConditions);
  return true;
}

std::string noFluxObjectWarning(const std::string& ns) {
  if (ns.empty()) return "Warning: no Flux object found in any namespace";
  return fmt::format("Warning: no Flux object found in namespace \"{}\"", util::neutralise(ns));
}

// The cluster read, or the ending of a run that could not start.
struct Start {
  util::ContextPtr ctx;
  std::optional<kube::Config> config;
  std::shared_ptr<informer::ObjEventQueue> events;
  std::optional<Ending> failure;
};

Start startWatch(const WatchPlan& plan, const ConnectionFlags& connection, const WatchFlags& flags, WatchRun& run) {
  Start start;
  start.ctx = util::contextWithInterrupt(util::Context::background());
  if (plan.timeout != util::Duration(0)) start.ctx = util::Context::withTimeout(start.ctx, plan.timeout);
  auto failed = [&](const util::Error& error) {
    Ending ending{EndReason::StartFailed, nullptr, error.message()};
    // The command's deadline passed while the cluster was still being read:
    // that is the overall timeout, whichever step it cut short.
    if (start.ctx->deadlineExceeded()) ending = Ending{EndReason::Timeout};
    ending.beforeRun = true;
    start.ctx->cancel();
    start.failure = std::move(ending);
    return std::move(start);
  };
  auto config = kube::loadConfig(connection);
  if (!config) return failed(config.error());
  start.config = std::move(*config);
  start.config->warningHandler = [](int, const std::string&, const std::string&) {};

  start.events = std::make_shared<informer::ObjEventQueue>();
  informer::InformerOptions options;
  options.reconcileDependents = plan.reconcile;
  options.retryBase = flags.retryBackoffTimeout;
  options.defaultNamespace = connection.allNamespaces ? "" : connection.namespace_;  // -A wins, as in kubectl
  options.target = plan.settings.target;
  auto informer = informer::TreeInformer::NewInformer(start.ctx, *start.config, start.events, options);
  if (!informer) return failed(informer.error());
  run.informer = *informer;
  graph::ObjectMap& objects = run.informer->Map();
  // Logged before the spinner display silences the logger: an empty watch
  // ends "All Done", which must not let a mistyped namespace pass unnoticed.
  if (objects.Size() == 0) util::logLine(noFluxObjectWarning(connection.namespace_));
  // A pipeline that just pushed need not wait for the sources' interval.
  if (plan.gate && flags.reconcile) {
    for (const auto& source : plan.gate->SourcesToFetch(objects)) run.informer->RequestReconcile(*source);
  }
  return start;
}

}  // namespace

util::Result<int> watchCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const WatchFlags& flags, WatchRun& run) {
  auto plan = planWatch(args, connection, flags);
  if (!plan) return util::fail(plan.error());
  if (!readExitConditions(flags, plan->settings)) return kFailed;
  const RunSettings& settings = plan->settings;

  // JSON lines own standard output from the start: even a run that cannot
  // start ends on its result line.
  std::optional<JsonEvents> json;
  if (flags.output == "json") json.emplace().setRevisionGate(plan->gate.get());
  LogView log(settings);

  Start start = startWatch(*plan, connection, flags, run);
  if (start.failure) {
    std::vector<WatchView*> told{&log};
    if (json) told.push_back(&*json);
    ViewList(told).finished(*start.failure);
    if (start.failure->reason == EndReason::StartFailed) return util::fail(util::Error(start.failure->message));
    return start.failure->status();
  }

  graph::ObjectMap& objects = run.informer->Map();
  LoopSources sources{start.ctx, &objects, start.events.get(), &run.ticks, run.informer.get()};
  SummaryView summary(objects, settings, *start.config, flags.skipInventory);
  // The display is never drawn where JSON lines go.
  std::shared_ptr<spinner::SpinnerManager> display;
  std::optional<SpinnerView> spinnerView;
  std::vector<WatchView*> chosen;
  if (json) {
    json->follow(objects, settings, *start.config);
    chosen = {&log, &*json};
  } else if (flags.log || !spinner::IsTerminal()) {
    chosen = {&log, &summary};
  } else {
    util::discardLogs();
    display = spinner::NewSpinnerManager(start.ctx);
    chosen = {&spinnerView.emplace(*display, settings), &summary};
  }
  ViewList views(chosen);

  if (display) display->Start();
  Ending ending = driveWatch(sources, settings, views);
  if (display) display->Stop();
  run.informer->FinishMarks(kMarkWriteGrace, kMarkWriteLimit);
  if (!flags.save.empty()) {
    ReportSaver(flags.save, objects, settings, run.informer->RunIdentifier(), start.config->contextName).save(ending);
  }
  views.finished(ending);
  return ending.status();
}

}  // namespace quarnctl::cli
