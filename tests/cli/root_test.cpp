/*
 * Runs the program's command line inside the test process and checks exit status, output and what
 * the parser hands to the commands. runWith builds the arguments, takes the registered command
 * table, swaps the bodies of watch and inventory for ones that record their input, and captures
 * both output streams around the run. The tests read the record it returns, so these two commands
 * do no real work here, while the others keep their registered bodies. Colour outlives a run: it
 * is set for the whole process, and the last test puts it back.
 */
#include "cli/root.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/command_table.h"
#include "cli/inventory_cmd.h"
#include "cli/watch.h"
#include "project_version.h"
#include "spinner/spinner.h"

using namespace quarnctl;
using namespace std::chrono_literals;

namespace {

// What one run left behind. args, connection and watch keep their defaults when no recording body
// was reached, so a test that reads them checks watchCalled as well.
struct Parsed {
  int status = -1;
  bool watchCalled = false;
  bool inventoryCalled = false;
  std::vector<std::string> args;
  cli::ConnectionFlags connection;
  cli::WatchFlags watch;
  std::string out;
  std::string err;
};

// watchStatus: what the watch body returns; program: the name it runs by.
Parsed runWith(std::initializer_list<const char*> words, int watchStatus = 0, const char* program = "quarnctl") {
  Parsed p;
  // The words are copied because argv needs writable characters. Pointers are taken only once
  // storage is complete, since adding a string could move the others and leave argv pointing at
  // freed memory.
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // The registered commands, watch and inventory run by bodies that record
  // what the parser gave them.
  std::vector<cli::Command> commands = cli::commandTable();
  // Each command is taken by reference, so the assignment replaces the entry in this vector. The
  // new bodies write to p by reference, which holds because the run is over before p is returned.
  for (cli::Command& command : commands) {
    if (command.name == "watch") {
      command = cli::watchCommand([&](const std::vector<std::string>& args, const cli::ConnectionFlags& c,
                                      const cli::WatchFlags& w) -> util::Result<int> {
        p.watchCalled = true;
        p.args = args;
        p.connection = c;
        p.watch = w;
        return watchStatus;
      });
    } else if (command.name == "inventory") {
      command = cli::inventoryCommand([&](const std::vector<std::string>& args, const cli::ConnectionFlags& c,
                                          const cli::InventoryFlags&) -> util::Result<int> {
        p.inventoryCalled = true;
        p.args = args;
        p.connection = c;
        // This body fails on purpose, to give the tests an error that comes from a command and not
        // from the parser.
        return util::fail("boom");
      });
    }
  }
  // Capturing starts right before the run and is read back right after it, so the strings hold
  // this run's text alone. gtest allows one capture at a time per stream, so both have to be
  // closed before the next runWith.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = cli::run(static_cast<int>(argv.size()), argv.data(), commands);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

}  // namespace

TEST(CommandLine, RootAloneAndHelpPrintHelpWithStatusZero) {
  for (auto words : {std::initializer_list<const char*>{}, {"--help"}, {"help"}}) {
    auto p = runWith(words);
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("Available Commands:"), std::string::npos);
    EXPECT_NE(p.out.find("watch"), std::string::npos);
  }
  auto watchHelp = runWith({"help", "watch"});
  EXPECT_NE(watchHelp.out.find("quarnctl watch --reconcile --timeout 10m "
                               "Kustomization/default/quarn-units"),
            std::string::npos);
  EXPECT_NE(watchHelp.out.find("--retry-backoff-timeout duration"), std::string::npos);
  EXPECT_EQ(runWith({"watch", "-h"}).out, watchHelp.out);
}

// A command is registered by one line in the table: that line alone lists it
// in the help and gives it a help of its own.
TEST(CommandLine, EveryRegisteredCommandIsInTheHelpAndHasItsOwn) {
  std::string rootHelp = runWith({"--help"}).out;
  for (const cli::Command& command : cli::commandTable()) {
    // The line break and two spaces before the name and the space after it limit the search to an
    // entry of the list. The name within a sentence, or at the start of a longer name, does not
    // count.
    std::string listed = "\n  " + command.name + " ";
    auto at = rootHelp.find(listed);
    ASSERT_NE(at, std::string::npos) << command.name << "\n" << rootHelp;
    std::string line = rootHelp.substr(at + 1, rootHelp.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with("   " + command.summary)) << line;

    auto own = runWith({"help", command.name.c_str()});
    EXPECT_EQ(own.status, 0);
    EXPECT_NE(own.out.find("\n  quarnctl " + command.name), std::string::npos) << own.out;
    EXPECT_NE(own.out.find("   help for " + command.name + "\n"), std::string::npos) << own.out;
    EXPECT_EQ(runWith({command.name.c_str(), "--help"}).out, own.out);
  }
}

TEST(CommandLine, HelpSaysWhatTheToolIsWhatCommandsTakeAndHowWatchEnds) {
  struct Case {
    std::initializer_list<const char*> words;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--help"},
       {"quarnctl follows the reconciliation of the Flux resources of a Kubernetes cluster as a dependency graph,",
        "until everything is ready, and prints what a Kustomization or HelmRelease applied."}},
      {{"watch", "--help"},
       {"  quarnctl watch [Kind/namespace/name] [flags]",
        "  0  all watched resources are ready (with --once: the "
        "status was shown)",
        "  2  --timeout expired before everything was ready", "  3  an exit condition matched",
        "  reason=TEXT    a status condition's reason is exactly TEXT",
        "  message=TEXT   a status condition's message contains TEXT",
        "  message=\"values don't meet the specifications of the schema\"", "  message=\"install retries exhausted\"",
        "  message=\": execution error at \""}},
      {{"help", "inventory"}, {"  quarnctl inventory Kind/namespace/name [flags]"}},
      {{"completion", "-h"},
       {"  quarnctl completion bash|zsh|fish [flags]", "  fish:  quarnctl completion fish | source"}},
  };
  for (const auto& c : cases) {
    auto p = runWith(c.words);
    EXPECT_EQ(p.status, 0);
    // The line break put in front lets the first line of the help be found as a whole line too,
    // since each line is sought between two line breaks.
    std::string text = "\n" + p.out;
    for (const auto& line : c.lines) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << p.out;
    }
  }
  // The "1" status names every way a run fails, interrupts included.
  auto watchHelp = runWith({"watch", "--help"}).out;
  for (const char* cause : {"target was not found", "--unit-timeout", "interrupted (Ctrl-C, SIGTERM)"}) {
    EXPECT_NE(watchHelp.find(cause), std::string::npos) << cause;
  }

  // As a kubectl plugin every text names the command the user types.
  auto plugin = runWith({"watch", "--help"}, 0, "/usr/bin/kubectl-quarnctl").out;
  EXPECT_NE(plugin.find("\n  kubectl quarnctl watch [Kind/namespace/name] [flags]\n"), std::string::npos) << plugin;
  EXPECT_NE(plugin.find("\nkubectl quarnctl watch --reconcile --timeout 10m"), std::string::npos) << plugin;
  // Looks at unindented lines, where the examples start: under the plugin name none of them may
  // begin with the bare program name.
  EXPECT_EQ(plugin.find("\nquarnctl "), std::string::npos) << plugin;
}

// The version alone on the first line, for scripts that read one line; the
// commit and the build date after it, and all three in the JSON form.
TEST(CommandLine, VersionPrintsTheVersionCommitAndBuildDate) {
  auto text = runWith({"version", "ignored"});
  EXPECT_EQ(text.status, 0);
  std::smatch m;
  // The match covers the whole output, so nothing may follow the build date. Group 1 is the
  // version without its v, 2 the commit with any -dirty suffix, 3 that suffix alone and 4 the
  // date. The groups point into text.out, so text has to stay alive and unchanged while m is read.
  ASSERT_TRUE(std::regex_match(text.out, m,
                               std::regex("v([0-9.]+)\ncommit: ([0-9a-f]{12,40}(-dirty)?|unknown)\n"
                                          "built: ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)\n")))
      << text.out;
  EXPECT_EQ("v" + m[1].str(), kVersion);

  auto json = runWith({"version", "-o", "json"});
  EXPECT_EQ(json.status, 0);
  auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed, (nlohmann::json{{"version", kVersion}, {"commit", m[2].str()}, {"buildDate", m[4].str()}}));

  EXPECT_EQ(runWith({"--version"}).out, text.out);
  auto yaml = runWith({"version", "-o", "yaml"});
  EXPECT_EQ(yaml.status, 1);
  EXPECT_NE(yaml.err.find("yaml"), std::string::npos) << yaml.err;
}

TEST(CommandLine, WatchOptionsAndConnectionOptionsAfterTheCommand) {
  auto p = runWith(
      {"watch",    "Kustomization/a/b", "second",      "--exit-condition", "message=a,b", "--exit-condition",
       "reason=X", "--namespace",       "flux-system", "--context",        "ctx",         "--as-group",
       "g1",       "--as-group",        "g2",          "--timeout",        "10",          "--retry-backoff-timeout",
       "1s",       "--reconcile",       "-s",          "https://x",        "--cache-dir", "/tmp/kubectl-cache"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(p.watchCalled);
  EXPECT_EQ(p.args, (std::vector<std::string>{"Kustomization/a/b", "second"}));
  // The option is repeated, not split at commas, so message=a,b stays one condition.
  EXPECT_EQ(p.watch.exitConditions, (std::vector<std::string>{"message=a,b", "reason=X"}));
  EXPECT_EQ(p.watch.timeout, "10");  // checked by the command, not the parser
  // Unlike timeout, this value is turned into a duration by the parser, so a bad one is an error
  // before the watch body runs.
  EXPECT_EQ(p.watch.retryBackoffTimeout, 1s);
  EXPECT_TRUE(p.watch.reconcile);
  EXPECT_FALSE(p.watch.log);
  EXPECT_EQ(p.connection.namespace_, "flux-system");
  EXPECT_EQ(p.connection.context, "ctx");
  EXPECT_EQ(p.connection.server, "https://x");
  EXPECT_EQ(p.connection.impersonateGroups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(p.connection.requestTimeout, "30s");
}

TEST(CommandLine, TheWatchBodysStatusIsTheExitStatus) {
  // The body returns these as successful results, so 2 and 3 pass through unchanged and do not
  // become the 1 of an error.
  for (int status : {0, 2, 3}) EXPECT_EQ(runWith({"watch"}, status).status, status);
}

TEST(CommandLine, DefaultsOfWatch) {
  auto p = runWith({"watch"});
  ASSERT_TRUE(p.watchCalled);
  EXPECT_TRUE(p.args.empty());
  EXPECT_EQ(p.watch.timeout, "0");
  EXPECT_EQ(p.watch.unitTimeout, "0");
  EXPECT_EQ(p.watch.retryBackoffTimeout, 10ms);
  EXPECT_TRUE(p.watch.exitConditions.empty());
}

TEST(CommandLine, ParseErrorsPrintErrorWithoutUsage) {
  // The rows cover a value that is no duration, a negative duration, an unknown option, an unknown
  // command and a value that is no boolean.
  for (auto words : {std::initializer_list<const char*>{"watch", "--retry-backoff-timeout", "abc"},
                     {"watch", "--retry-backoff-timeout", "-1s"},
                     {"watch", "--bogus"},
                     {"nonsense-command", "--x"},
                     {"watch", "--log=maybe"}}) {
    auto p = runWith(words);
    EXPECT_EQ(p.status, 1);
    EXPECT_FALSE(p.watchCalled);
    EXPECT_TRUE(p.err.starts_with("Error: ")) << p.err;
    EXPECT_EQ(p.err.find("Usage"), std::string::npos);
    EXPECT_EQ(p.out, "");
  }
  EXPECT_EQ(runWith({"watch", "--retry-backoff-timeout", "-1s"}).err,
            "Error: --retry-backoff-timeout: negative duration \"-1s\" (use a positive duration, or 0 for none)\n");
}

TEST(CommandLine, CommandErrorsBecomeStatusOne) {
  auto p = runWith({"inventory", "Kustomization/a/b"});
  EXPECT_TRUE(p.inventoryCalled);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error: boom\n");
}

// What the scripts complete (--exit-condition among the rest) is the hidden
// command's answer: completion_e2e_test runs them.
TEST(CommandLine, CompletionScriptsAskTheHiddenCommandForTheQuarnctlBinary) {
  struct Case {
    const char* shell;
    const char* registration;
  } cases[] = {
      {"bash", "\ncomplete -F _quarnctl quarnctl\n"},
      {"zsh", "\n  compdef _quarnctl quarnctl\n"},
      {"fish", "\ncomplete -c quarnctl -f -a '(__quarnctl_complete)'\n"},
  };
  for (const auto& c : cases) {
    // As a kubectl plugin too: the scripts complete the installed quarnctl.
    for (const char* program : {"quarnctl", "kubectl-quarnctl"}) {
      // The registration has to name quarnctl under both program names, unlike the help, which
      // follows the name it was run by.
      auto p = runWith({"completion", c.shell}, 0, program);
      EXPECT_EQ(p.status, 0);
      EXPECT_NE(p.out.find(" __complete "), std::string::npos) << c.shell;
      EXPECT_NE(p.out.find(c.registration), std::string::npos) << c.shell << "\n" << p.out;
    }
  }
  EXPECT_EQ(runWith({"completion", "tcsh"}).status, 1);
}

TEST(CommandLine, VersionFlagAllNamespacesAndColour) {
  auto v = runWith({"--version"});
  EXPECT_EQ(v.status, 0);
  // The version is written out here, while the version test compares with kVersion, so this line
  // has to change along with that constant.
  EXPECT_TRUE(v.out.starts_with("v0.5.5\n")) << v.out;
  auto a = runWith({"watch", "-A"});
  EXPECT_TRUE(a.watchCalled);
  EXPECT_TRUE(a.connection.allNamespaces);

  // Draws one spinner into a string. No colour setting is passed in, so the result shows what the
  // latest run left set for the process.
  auto drawn = [] {
    spinner::Spinner line("m", std::make_shared<spinner::UpdateSignal>(1));
    std::string out;
    line.Print(out, 0);
    return out;
  };
  // A null noColor removes the variable. An empty one sets it to nothing and leaves colour on,
  // while 1 turns it off, as do the option and a dumb terminal.
  struct Case {
    bool option;
    const char* noColor;
    const char* term;
    bool coloured;
  } cases[] = {
      {false, nullptr, "xterm", true}, {true, nullptr, "xterm", false}, {false, "1", "xterm", false},
      {false, "", "xterm", true},      {false, nullptr, "dumb", false},
  };
  for (const auto& c : cases) {
    // The environment has to be in place before runWith, and the drawing comes after it, because
    // the run is what decides on colour.
    c.noColor ? setenv("NO_COLOR", c.noColor, 1) : unsetenv("NO_COLOR");
    setenv("TERM", c.term, 1);
    c.option ? runWith({"--no-color", "version"}) : runWith({"version"});
    EXPECT_EQ(drawn().find("\033[32m") != std::string::npos, c.coloured)
        << c.option << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)") << " TERM=" << c.term;
  }
  unsetenv("NO_COLOR");
  // The last row leaves colour off because of its dumb terminal.
  spinner::SetColour(true);  // for the tests that follow in this program
}
