#include "cli/root.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/completion.h"
#include "cli/completion_lookups.h"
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

// kubectl's default for --cache-dir, shown in the help.
std::string kubectlCacheDir() {
  const char* cacheEnv = std::getenv("KUBECACHEDIR");
  if (cacheEnv != nullptr && *cacheEnv != '\0') return cacheEnv;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.kube/cache";
}

void addConnectionFlags(CommandParser& parser, ConnectionFlags& f) {
  CLI::App& app = parser.command();
  const ValueCompletion file{.source = ValueCompletion::Source::Files};
  parser.complete(parser.text("--kubeconfig", f.kubeconfig, "Path to the kubeconfig file to use for CLI requests."),
                  file);
  // Accepted so that kubectl command lines work; quarnctl keeps no cache.
  parser.complete(app.add_option_function<std::string>(
                         "--cache-dir", [](const std::string&) {}, "Default cache directory")
                      ->type_name("string")
                      ->default_str(kubectlCacheDir())
                      ->allow_extra_args(false),
                  file);
  parser.complete(parser.text("--client-certificate", f.clientCertificate, "Path to a client certificate file for TLS"),
                  file);
  parser.complete(parser.text("--client-key", f.clientKey, "Path to a client key file for TLS"), file);
  parser.text("--token", f.token, "Bearer token for authentication to the API server");
  parser.text("--as", f.impersonate,
              "Username to impersonate for the operation. User could be a regular user or a service "
              "account in a namespace.");
  parser.text("--as-uid", f.impersonateUID, "UID to impersonate for the operation.");
  app.add_option("--as-group", f.impersonateGroups,
                 "Group to impersonate for the operation, this flag can be repeated to specify "
                 "multiple groups.")
      ->type_name("stringArray")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  parser.text("--cluster", f.cluster, "The name of the kubeconfig cluster to use");
  parser.text("--user", f.user, "The name of the kubeconfig user to use");
  parser.complete(parser.text("-n,--namespace", f.namespace_, "If present, the namespace scope for this CLI request"),
                  {.source = ValueCompletion::Source::Namespaces});
  parser.complete(parser.text("--context", f.context, "The name of the kubeconfig context to use"),
                  {.source = ValueCompletion::Source::Contexts});
  parser.text("-s,--server", f.server, "The address and port of the Kubernetes API server");
  parser.text("--tls-server-name", f.tlsServerName,
              "Server name to use for server certificate validation. If it is not provided, the hostname "
              "used to contact the server is used");
  app.add_flag("--insecure-skip-tls-verify", f.insecureSkipTLSVerify,
               "If true, the server's certificate will not be checked for validity. This will make "
               "your HTTPS connections insecure");
  parser.complete(parser.text("--certificate-authority", f.certificateAuthority,
                              "Path to a cert file for the certificate authority"),
                  file);
  parser.text("--request-timeout", f.requestTimeout,
              "The length of time to wait before giving up on a single server request. Non-zero values "
              "should contain a corresponding time unit (e.g. 1s, 2m, 3h). A value of zero means don't "
              "timeout requests.",
              "30s");
  app.add_flag("--disable-compression", f.disableCompression,
               "If true, opt-out of response compression for all requests to the server");
  app.add_flag("-A,--all-namespaces", f.allNamespaces,
               "Watch Flux objects in every namespace (the default when no namespace is given)");
}

// NO_COLOR (any non-empty value) and a dumb terminal turn colour off like the
// option does.
bool colourWanted(bool noColourOption) {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (noColourOption || (noColour != nullptr && *noColour != '\0')) return false;
  return term == nullptr || std::string_view(term) != "dumb";
}

// The hidden command of the completion scripts: the candidates, one a line.
// Quiet whatever happens: no log line, no prompt, status 0.
int printCompletions(CLI::App& root, const CompletionTable& table, const std::vector<std::string>& words,
                     const ConnectionFlags& connection) {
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
  for (const auto& candidate : completionCandidates(point, table, clusterCompletionLookups(connection))) {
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

int run(int argc, char** argv, const std::vector<Command>& commands) {
  ConnectionFlags connection;
  bool noColour = false, showVersion = false;
  CLI::App root;
  CompletionTable completion;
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
  CommandParser rootParser(root, completion);
  addConnectionFlags(rootParser, connection);

  std::vector<std::pair<const CLI::App*, CommandRun>> runs;
  std::vector<std::string> names;
  for (const Command& command : commands) {
    CLI::App* app = root.add_subcommand(command.name, command.summary);
    setCommandTexts(app, command.texts(program));
    app->set_help_flag("-h,--help", fmt::format("help for {}", command.name));
    if (command.argument) completion.arguments[app] = *command.argument;
    CommandParser parser(*app, completion);
    runs.emplace_back(app, command.define(parser));
    names.push_back(command.name);
  }

  // The tree's own: it names the commands rather than runs them.
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  setCommandTexts(help, {fmt::format("Help provides help for any command in the application.\nSimply type "
                                     "{} help [path to command] for full details.",
                                     program),
                         "", "[command]"});
  help->set_help_flag("-h,--help", "help for help");
  help->allow_extras();
  names.push_back("help");
  completion.arguments[help] = {.source = ValueCompletion::Source::Words, .words = names};

  if (argc >= 2 && std::string_view(argv[1]) == kCompleteCommand) {
    return printCompletions(root, completion, std::vector<std::string>(argv + 2, argv + argc), connection);
  }

  // "help <command>": the words after help name a command rather than run it,
  // so they are read before the parser would dispatch to that command.
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    return showHelp(root, std::vector<std::string>(argv + 2, argv + argc));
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
  if (help->parsed()) return showHelp(root, help->remaining());
  for (const auto& [app, runCommand] : runs) {
    if (!app->parsed()) continue;
    auto status = runCommand(connection);
    return status ? *status : fail(status.error());
  }
  std::fputs(renderHelp(root).c_str(), stdout);
  return 0;
}

}  // namespace quarnctl::cli
