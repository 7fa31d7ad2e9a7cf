#include "cli/watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "cli/github_annotations.h"
#include "cli/json_events.h"
#include "cli/junit_view.h"
#include "cli/log_view.h"
#include "cli/revision_gate.h"
#include "cli/save_report.h"
#include "cli/spinner_view.h"
#include "cli/step_summary.h"
#include "cli/target.h"
#include "cli/timeout_summary.h"
#include "cli/watch_driver.h"
#include "informer/flux_informer.h"
#include "spinner/manager.h"
#include "spinner/tput.h"
#include "util/interrupt.h"
#include "util/logger.h"
#include "util/neutralise.h"
#include "util/ticker.h"

namespace quarnctl::cli {

namespace {

constexpr const char* kWatchText =
    "The watch command shows the progress of flux resources reconciliation: of every Flux resource,\n"
    "or of the dependency tree of the one named Kind/namespace/name (Kind/name takes the namespace\n"
    "from --namespace or the context).\n"
    "\n"
    "Exit status:\n"
    "  0  all watched resources are ready (with --once: the status was shown)\n"
    "  1  an error: the run could not start, the target was not found, a unit did not become ready\n"
    "     within --unit-timeout, a malformed --exit-condition, the report could not be saved, or\n"
    "     the run was interrupted (Ctrl-C, SIGTERM)\n"
    "  2  --timeout expired before everything was ready\n"
    "  3  an exit condition matched\n"
    "     (with --revision: 0 once it is applied, 3 when it failed or was superseded)\n"
    "\n"
    "Exit conditions (--exit-condition, repeatable, one condition per occurrence):\n"
    "  reason=TEXT    a status condition's reason is exactly TEXT\n"
    "  message=TEXT   a status condition's message contains TEXT\n"
    "Double quotes around TEXT are removed. Only a resource being reconciled, whose dependencies\n"
    "are ready, matches, and only by a condition of its current generation. Without the option\n"
    "these defaults apply; giving any replaces them all:\n"
    "  message=\"values don't meet the specifications of the schema\"\n"
    "  message=\"install retries exhausted\"\n"
    "  message=\": execution error at \"";

CommandTexts watchTexts(const std::string& program) {
  return {kWatchText,
          fmt::format("# Watch until all resources become ready\n"
                      "{0} watch\n"
                      "\n"
                      "# Watch until a specific resource becomes ready with a timeout of 10 minutes\n"
                      "# (and fasten convergence by triggering reconciliation of dependents when a resource "
                      "becomes ready)\n"
                      "\n"
                      "{0} watch --reconcile --timeout 10m Kustomization/default/quarn-units",
                      program),
          "[Kind/namespace/name]"};
}

const std::vector<std::string> kWatchOutputs{"json"};
const std::vector<std::string> kCiModes{"auto", "github", "none"};

// In the order the help and completion list them: a new flag is one more
// statement here and its field in WatchFlags.
void addWatchFlags(CommandParser& parser, WatchFlags& f) {
  CLI::App& watch = parser.command();
  watch.add_flag("--log", f.log,
                 "log resources changes rather than updating output (always true if output is not "
                 "a terminal)");
  watch.add_flag("--once", f.once, "show current resource status and exit");
  watch.add_flag("--reconcile", f.reconcile,
                 "fasten convergence by triggering reconciliation of dependents as soon as a flux "
                 "resource becomes ready");
  watch.add_flag("--ignore-suspended", f.ignoreSuspended, "neither show nor wait for suspended resources");
  watch.add_flag("--skip-inventory", f.skipInventory,
                 "Skip the display of inventory of stalled resources while exiting on errors");
  parser.text("--unit-timeout", f.unitTimeout,
              "time to wait for flux unit to become ready (it activates the reconcile option). Non-zero "
              "values should contain a corresponding time unit (e.g., 1s, 2m, 3h). A value of zero (the "
              "default) means no timeout.",
              "0");
  parser.text("--timeout", f.timeout,
              "time to wait for flux resources to become ready. Non-zero values should contain a "
              "corresponding time unit (e.g., 1s, 2m, 3h). A value of zero (the default) means no "
              "timeout.",
              "0");
  parser.complete(parser.text("--save", f.save, "save a report of watched flux resources in this file, as HTML"),
                  {.source = ValueCompletion::Source::Files});
  parser.complete(parser.text("--junit", f.junit,
                              "write a JUnit XML report of the run to this file: one test case per watched flux "
                              "resource, for CI systems that show test reports"),
                  {.source = ValueCompletion::Source::Files});
  parser.complete(parser
                      .text("--ci", f.ci,
                            "report for this CI system: github (annotations, grouped log lines and a job summary), "
                            "none, or auto (github when GITHUB_ACTIONS=true)",
                            "auto")
                      ->check(CLI::IsMember(kCiModes)),
                  {.source = ValueCompletion::Source::Words, .words = kCiModes});
  parser.text("--revision", f.revision,
              "wait until the sources hold this revision (main@sha1:<hash>, sha256:<digest>, or a hash prefix of "
              "at least 7 hex characters) and every Kustomization and HelmRelease drawing from them applied it; "
              "exit 3 when one fails at it or a source moves on to another revision");
  watch
      .add_option("--exit-condition", f.exitConditions,
                  "Stop waiting and exit if a resource matches any of the status conditions")
      ->type_name("stringArray")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  watch
      .add_option_function<std::string>(
          "--retry-backoff-timeout",
          [&f](const std::string& value) {
            auto d = util::parseDurationOption("--retry-backoff-timeout", value);
            if (!d) throw CLI::ValidationError(d.error().message());
            f.retryBackoffTimeout = *d;
          },
          "Duration for the base delay of the backoff timeout for the retries of the first API "
          "connection")
      ->type_name("duration")
      ->default_str("10ms")
      ->allow_extra_args(false);
  parser.output(f.output, kWatchOutputs,
                "Output format: json writes one JSON line per change and a final result line on "
                "standard output (log lines stay on standard error)");
}

// What a watch run leaves running when it returns: the process ends under
// it, so the informer's tasks are never stopped or joined and never outlive
// what they use. Never destroyed.
struct WatchRun {
  util::Ticker ticks{std::chrono::seconds(1)};
  std::shared_ptr<informer::TreeInformer> informer;
};

WatchRun& watchRun() {
  static auto* run = new WatchRun;
  return *run;
}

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
  if (!flags.junit.empty()) {
    if (auto writable = checkJunitPath(flags.junit); !writable) return util::fail(writable.error());
  }
  return plan;
}

// GitHub Actions says so in the job's environment; --ci forces the mode on
// or off.
bool githubMode(const WatchFlags& flags) {
  if (flags.ci != "auto") return flags.ci == "github";
  const char* actions = std::getenv("GITHUB_ACTIONS");
  return actions != nullptr && std::string_view(actions) == "true";
}

// The reports for CI that the run was asked for, all views of one record.
struct CiReports {
  CiReports(const WatchFlags& flags, const RunSettings& settings) : recorder(settings) {
    if (!flags.junit.empty()) junit.emplace(flags.junit, recorder);
    if (!githubMode(flags)) return;
    annotations.emplace(settings, recorder);
    const char* summaryPath = std::getenv("GITHUB_STEP_SUMMARY");
    if (summaryPath != nullptr && *summaryPath != '\0') summary.emplace(summaryPath, recorder);
  }
  // The group of the annotations' view opens before the log's first line.
  void addViews(std::vector<WatchView*>& views) {
    if (annotations) views.insert(views.begin(), &*annotations);
    if (summary) views.push_back(&*summary);
  }
  // Before the views finish, as the --save report.
  void save(Ending& ending) const {
    if (junit) junit->save(ending);
  }

  RunRecorder recorder;
  std::optional<JunitWriter> junit;
  std::optional<GithubAnnotations> annotations;
  std::optional<StepSummaryView> summary;
};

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
                              const WatchFlags& flags) {
  WatchRun& run = watchRun();
  auto plan = planWatch(args, connection, flags);
  if (!plan) return util::fail(plan.error());
  if (!readExitConditions(flags, plan->settings)) return kFailed;
  const RunSettings& settings = plan->settings;

  // JSON lines own standard output from the start: even a run that cannot
  // start ends on its result line.
  std::optional<JsonEvents> json;
  if (flags.output == "json") json.emplace().setRevisionGate(plan->gate.get());
  LogView log(settings);
  CiReports ci(flags, settings);

  Start start = startWatch(*plan, connection, flags, run);
  if (start.failure) {
    std::vector<WatchView*> told{&log};
    if (json) told.push_back(&*json);
    ci.addViews(told);
    ci.save(*start.failure);
    ViewList(told).finished(*start.failure);
    if (start.failure->reason == EndReason::StartFailed) return util::fail(util::Error(start.failure->message));
    return start.failure->status();
  }

  graph::ObjectMap& objects = run.informer->Map();
  ci.recorder.follow(objects, *start.config);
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
  ci.addViews(chosen);
  ViewList views(chosen);

  if (display) display->Start();
  Ending ending = driveWatch(sources, settings, views);
  if (display) display->Stop();
  run.informer->FinishMarks(kMarkWriteGrace, kMarkWriteLimit);
  if (!flags.save.empty()) {
    ReportSaver(flags.save, objects, settings, run.informer->RunIdentifier(), start.config->contextName).save(ending);
  }
  ci.save(ending);
  views.finished(ending);
  return ending.status();
}

Command watchCommand(CommandBody<WatchFlags> body) {
  return {.name = "watch",
          .summary = "Watch status of Flux resources",
          .texts = watchTexts,
          .argument = anyFluxTarget(),
          .define = commandWithFlags(addWatchFlags, std::move(body))};
}

}  // namespace quarnctl::cli
