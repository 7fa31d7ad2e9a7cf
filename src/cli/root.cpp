#include "cli/root.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/completion.h"
#include "cli/completion_lookups.h"
#include "cli/completion_scripts.h"
#include "cli/help.h"
#include "cli/version.h"
#include "spinner/spinner.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// Texts that name the program are written for the name it was invoked by
// ("quarnctl", or "kubectl quarnctl" as a kubectl plugin).
std::string rootText(const std::string& program) {
  return fmt::format(
      "{0} follows the reconciliation of the Flux resources of a Kubernetes cluster as a dependency "
      "graph,\nuntil everything is ready, and prints what a Kustomization or HelmRelease applied.",
      program);
}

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

std::string watchExample(const std::string& program) {
  return fmt::format(
      "# Watch until all resources become ready\n"
      "{0} watch\n"
      "\n"
      "# Watch until a specific resource becomes ready with a timeout of 10 minutes\n"
      "# (and fasten convergence by triggering reconciliation of dependents when a resource becomes "
      "ready)\n"
      "\n"
      "{0} watch --reconcile --timeout 10m Kustomization/default/quarn-units",
      program);
}

std::string inventoryExample(const std::string& program) {
  return fmt::format(
      "# Show inventory of quarn-units Kustomization in quarn-system namespace\n"
      "{} inventory Kustomization/quarn-system/quarn-units",
      program);
}

CLI::Option* text(CLI::App* app, const std::string& name, std::string& target, const std::string& help,
                  const std::string& def = "") {
  return app->add_option(name, target, help)->type_name("string")->default_str(def)->allow_extra_args(false);
}

// kubectl's default for --cache-dir, shown in the help.
std::string kubectlCacheDir() {
  const char* cacheEnv = std::getenv("KUBECACHEDIR");
  if (cacheEnv != nullptr && *cacheEnv != '\0') return cacheEnv;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.kube/cache";
}

void registerConnectionFlags(CLI::App& app, ConnectionFlags& f) {
  text(&app, "--kubeconfig", f.kubeconfig, "Path to the kubeconfig file to use for CLI requests.");
  // Accepted so that kubectl command lines work; quarnctl keeps no cache.
  app.add_option_function<std::string>(
         "--cache-dir", [](const std::string&) {}, "Default cache directory")
      ->type_name("string")
      ->default_str(kubectlCacheDir())
      ->allow_extra_args(false);
  text(&app, "--client-certificate", f.clientCertificate, "Path to a client certificate file for TLS");
  text(&app, "--client-key", f.clientKey, "Path to a client key file for TLS");
  text(&app, "--token", f.token, "Bearer token for authentication to the API server");
  text(&app, "--as", f.impersonate,
       "Username to impersonate for the operation. User could be a regular user or a service "
       "account in a namespace.");
  text(&app, "--as-uid", f.impersonateUID, "UID to impersonate for the operation.");
  app.add_option("--as-group", f.impersonateGroups,
                 "Group to impersonate for the operation, this flag can be repeated to specify "
                 "multiple groups.")
      ->type_name("stringArray")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  text(&app, "--cluster", f.cluster, "The name of the kubeconfig cluster to use");
  text(&app, "--user", f.user, "The name of the kubeconfig user to use");
  text(&app, "-n,--namespace", f.namespace_, "If present, the namespace scope for this CLI request");
  text(&app, "--context", f.context, "The name of the kubeconfig context to use");
  text(&app, "-s,--server", f.server, "The address and port of the Kubernetes API server");
  text(&app, "--tls-server-name", f.tlsServerName,
       "Server name to use for server certificate validation. If it is not provided, the hostname "
       "used to contact the server is used");
  app.add_flag("--insecure-skip-tls-verify", f.insecureSkipTLSVerify,
               "If true, the server's certificate will not be checked for validity. This will make "
               "your HTTPS connections insecure");
  text(&app, "--certificate-authority", f.certificateAuthority, "Path to a cert file for the certificate authority");
  text(&app, "--request-timeout", f.requestTimeout,
       "The length of time to wait before giving up on a single server request. Non-zero values "
       "should contain a corresponding time unit (e.g. 1s, 2m, 3h). A value of zero means don't "
       "timeout requests.",
       "30s");
  app.add_flag("--disable-compression", f.disableCompression,
               "If true, opt-out of response compression for all requests to the server");
  app.add_flag("-A,--all-namespaces", f.allNamespaces,
               "Watch Flux objects in every namespace (the default when no namespace is given)");
}

void registerWatchFlags(CLI::App& watch, WatchFlags& f) {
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
  text(&watch, "--unit-timeout", f.unitTimeout,
       "time to wait for flux unit to become ready (it activates the reconcile option). Non-zero "
       "values should contain a corresponding time unit (e.g., 1s, 2m, 3h). A value of zero (the "
       "default) means no timeout.",
       "0");
  text(&watch, "--timeout", f.timeout,
       "time to wait for flux resources to become ready. Non-zero values should contain a "
       "corresponding time unit (e.g., 1s, 2m, 3h). A value of zero (the default) means no "
       "timeout.",
       "0");
  text(&watch, "--save", f.save, "save a report of watched flux resources in this file, as HTML");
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
}

// NO_COLOR (any non-empty value) and a dumb terminal turn colour off like the
// option does.
bool colourWanted(bool noColourOption) {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (noColourOption || (noColour != nullptr && *noColour != '\0')) return false;
  return term == nullptr || std::string_view(term) != "dumb";
}

const std::vector<std::string> kWatchOutputs{"json"};
const std::vector<std::string> kVersionOutputs{"json"};
const std::vector<std::string> kInventoryOutputs{"json", "yaml"};
const std::vector<std::string> kShells{"bash", "zsh", "fish"};

// What completes the values of options and the arguments of commands.
CompletionTable completionTable(const CLI::App& root) {
  using Source = ValueCompletion::Source;
  CompletionTable table;
  auto command = [&root](const char* name) { return root.get_subcommand(name); };
  for (const char* file :
       {"--kubeconfig", "--cache-dir", "--client-certificate", "--client-key", "--certificate-authority"}) {
    table.options[root.get_option(file)] = {.source = Source::Files};
  }
  table.options[command("watch")->get_option("--save")] = {.source = Source::Files};
  table.options[root.get_option("--context")] = {.source = Source::Contexts};
  table.options[root.get_option("--namespace")] = {.source = Source::Namespaces};
  table.options[command("watch")->get_option("--output")] = {.source = Source::Words, .words = kWatchOutputs};
  table.options[command("inventory")->get_option("--output")] = {.source = Source::Words, .words = kInventoryOutputs};
  table.options[command("version")->get_option("--output")] = {.source = Source::Words, .words = kVersionOutputs};

  std::vector<flux::FluxKind> everyKind;
  for (const auto& type : flux::fluxResourceTypes()) everyKind.push_back(type.kind);
  table.arguments[command("watch")] = {.source = Source::FluxTargets, .targetKinds = everyKind};
  table.arguments[command("inventory")] = {.source = Source::FluxTargets,
                                           .targetKinds = {flux::FluxKind::Kustomization, flux::FluxKind::HelmRelease}};
  table.arguments[command("completion")] = {.source = Source::Words, .words = kShells};
  std::vector<std::string> commands;
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub->get_name());
  }
  table.arguments[command("help")] = {.source = Source::Words, .words = commands};
  return table;
}

// The hidden command of the completion scripts: the candidates, one a line.
// Quiet whatever happens: no log line, no prompt, status 0.
int printCompletions(CLI::App& root, const std::vector<std::string>& words, const ConnectionFlags& connection) {
  util::discardLogs();
  // A credential plugin finds no terminal to prompt on.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) return 0;
  CompletionPoint point = locateCompletion(root, words);
  // The connection options typed so far choose the kubeconfig, context and
  // namespace of the lookups; the rest of the line may not parse yet. CLI11
  // takes the words last first.
  std::vector<std::string> settled(point.settled.rbegin(), point.settled.rend());
  try {
    root.parse(settled);
  } catch (const CLI::Error&) {
  }
  for (const auto& candidate :
       completionCandidates(point, completionTable(root), clusterCompletionLookups(connection))) {
    std::printf("%s\n", candidate.c_str());
  }
  return 0;
}

int showHelp(const CLI::App& root, const std::vector<std::string>& words) {
  const CLI::App* target = &root;
  for (const auto& name : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      std::fprintf(stdout, "Unknown help topic [\"%s\"]\n", name.c_str());
      break;
    }
    target = next;
  }
  std::fputs(renderHelp(*target).c_str(), stdout);
  return 0;
}

}  // namespace

int run(int argc, char** argv, const CommandBodies& bodies) {
  ConnectionFlags connection;
  WatchFlags watchFlags;
  InventoryFlags inventoryFlags;
  std::vector<std::string> watchArgs, inventoryArgs, helpArgs;
  std::string completionShell, versionOutput;

  bool noColour = false, showVersion = false;
  CLI::App root;
  // Run through the kubectl-quarnctl link, as a kubectl plugin, the help names
  // the command the user typed.
  bool asPlugin = argc > 0 && std::string_view(argv[0]).ends_with("kubectl-quarnctl");
  const std::string program = asPlugin ? "kubectl quarnctl" : "quarnctl";
  root.name(program);
  setCommandTexts(&root, {rootText(program), "", ""});
  root.add_flag("--no-color", noColour, "Draw no colours (also when NO_COLOR is set or TERM is dumb)");
  root.add_flag("--version", showVersion, "Print the version number of quarnctl");
  root.set_help_flag("-h,--help", "help for quarnctl");
  root.fallthrough();  // connection options are accepted after any command

  auto* inventory = root.add_subcommand("inventory", "Print inventory of Flux resources");
  setCommandTexts(inventory, {"The inventory command shows the detailed inventory of flux "
                              "Kustomizations and HelmReleases",
                              inventoryExample(program), "Kind/namespace/name"});
  inventory->set_help_flag("-h,--help", "help for inventory");
  inventory->add_option("-o,--output", inventoryFlags.output, "Output format: json or yaml instead of the table")
      ->type_name("string")
      ->check(CLI::IsMember(kInventoryOutputs))
      ->allow_extra_args(false);
  inventory->add_option("args", inventoryArgs)->allow_extra_args(true);

  registerConnectionFlags(root, connection);

  auto* version = root.add_subcommand("version", "Print the version number of quarnctl");
  setCommandTexts(version, {"Print the version number of quarnctl", "", ""});
  version->set_help_flag("-h,--help", "help for version");
  version->add_option("-o,--output", versionOutput, "Output format: json prints one object for scripts")
      ->type_name("string")
      ->check(CLI::IsMember(kVersionOutputs))
      ->allow_extra_args(false);
  std::vector<std::string> versionArgs;  // accepted and ignored
  version->add_option("args", versionArgs)->allow_extra_args(true);

  auto* watch = root.add_subcommand("watch", "Watch status of Flux resources");
  setCommandTexts(watch, {kWatchText, watchExample(program), "[Kind/namespace/name]"});
  watch->set_help_flag("-h,--help", "help for watch");
  registerWatchFlags(*watch, watchFlags);
  watch
      ->add_option("-o,--output", watchFlags.output,
                   "Output format: json writes one JSON line per change and a final result line on "
                   "standard output (log lines stay on standard error)")
      ->type_name("string")
      ->check(CLI::IsMember(kWatchOutputs))
      ->allow_extra_args(false);
  watch->add_option("args", watchArgs)->allow_extra_args(true);

  auto* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  setCommandTexts(completion, {"Generate the autocompletion script for quarnctl for the specified shell "
                               "(bash, zsh or fish).\nIt completes commands and options, and reads contexts from the "
                               "kubeconfig, namespaces\nand Flux resources from the cluster.\n\n"
                               "  bash:  source <(quarnctl completion bash)\n"
                               "  zsh:   source <(quarnctl completion zsh)   (after compinit)\n"
                               "  fish:  quarnctl completion fish | source",
                               "", "bash|zsh|fish"});
  completion->set_help_flag("-h,--help", "help for completion");
  completion->add_option("shell", completionShell);

  auto* help = root.add_subcommand("help", "Help about any command");
  setCommandTexts(help, {fmt::format("Help provides help for any command in the application.\nSimply type "
                                     "{} help [path to command] for full details.",
                                     program),
                         "", "[command]"});
  help->set_help_flag("-h,--help", "help for help");
  help->allow_extras();

  if (argc >= 2 && std::string_view(argv[1]) == kCompleteCommand) {
    return printCompletions(root, std::vector<std::string>(argv + 2, argv + argc), connection);
  }

  // "help <command>": the words after help name a command rather than run it,
  // so they are read before the parser would dispatch to that command.
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    for (int i = 2; i < argc; ++i) helpArgs.emplace_back(argv[i]);
    return showHelp(root, helpArgs);
  }

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // -h/--help on some command: show the help of the deepest command named.
    const CLI::App* target = &root;
    for (;;) {
      auto parsed = target->get_subcommands();
      if (parsed.empty()) break;
      target = parsed.front();
    }
    std::fputs(renderHelp(*target).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  auto fail = [](const util::Error& e) {
    std::fflush(stdout);
    // The message may carry a server's text (an API Status message): its
    // line feeds are shown escaped too, so that it cannot add a line that
    // reads like the program's own ("All Done").
    std::fprintf(stderr, "Error: %s\n", util::neutralise(e.message()).c_str());
    return 1;
  };

  spinner::SetColour(colourWanted(noColour));
  if (showVersion && root.get_subcommands().empty()) {
    versionCmdRun();
    return 0;
  }
  if (version->parsed()) {
    versionCmdRun(versionOutput);
    return 0;
  }
  if (completion->parsed()) {
    std::string script = completionScript("quarnctl", completionShell);  // the binary, also for the plugin
    if (script.empty()) {
      return fail(util::errorf("unsupported shell type \"{}\" (use bash, zsh or fish)", completionShell));
    }
    std::fputs(script.c_str(), stdout);
    return 0;
  }
  if (help->parsed()) return showHelp(root, help->remaining());
  if (watch->parsed()) {
    if (!bodies.watch) return fail(util::Error("the watch command is not available in this build"));
    auto status = bodies.watch(watchArgs, connection, watchFlags);
    return status ? *status : fail(status.error());
  }
  if (inventory->parsed()) {
    if (!bodies.inventory) {
      return fail(util::Error("the inventory command is not available in this build"));
    }
    auto status = bodies.inventory(inventoryArgs, connection, inventoryFlags);
    return status ? *status : fail(status.error());
  }
  std::fputs(renderHelp(root).c_str(), stdout);
  return 0;
}

}  // namespace quarnctl::cli
