// A command of quarnctl as the command tree sees it: its name and texts for
// the help, its flags and arguments for the parser and for completion, and
// what runs it. Each command describes itself in its own file; the command
// table (command_table.h) lists them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/completion.h"
#include "cli/help.h"
#include "cli/options.h"
#include "util/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quarnctl::cli {

// What runs a parsed command, with the values its flags and arguments were
// parsed into. It returns the process exit status, or an error that makes
// the process exit with status 1 after "Error: <message>" on standard error.
using CommandRun = std::function<util::Result<int>(const ConnectionFlags&)>;

// Where a command declares its flags and positional arguments: its own
// parser, and the completion of their values.
class CommandParser {
 public:
  CommandParser(CLI::App& command, CompletionTable& completion) : command_(command), completion_(completion) {}

  CLI::App& command() const { return command_; }
  // An option taking one string, its default shown in the help.
  CLI::Option* text(const std::string& names, std::string& value, const std::string& help,
                    const std::string& byDefault = "");
  // -o/--output: one of `formats`, which also complete it.
  CLI::Option* output(std::string& value, const std::vector<std::string>& formats, const std::string& help);
  // Every positional argument, in order.
  void arguments(std::vector<std::string>& values);
  void complete(const CLI::Option* option, ValueCompletion completion);

 private:
  CLI::App& command_;
  CompletionTable& completion_;
};

// Declares a command's flags and arguments on its parser, bound to values of
// its own, and returns what runs the command with them.
using CommandDefinition = std::function<CommandRun(CommandParser&)>;

struct Command {
  std::string name;
  std::string summary;  // its line under "Available Commands"
  // The long text, the examples and the usage line's arguments; `program` is
  // how the user runs quarnctl ("quarnctl", or "kubectl quarnctl").
  CommandTexts (*texts)(const std::string& program) = nullptr;
  // What completes the first positional argument; nothing when absent.
  std::optional<ValueCompletion> argument{};
  CommandDefinition define;
};

// The body of a command whose flags fill a record of type Flags.
template <typename Flags>
using CommandBody =
    std::function<util::Result<int>(const std::vector<std::string>& args, const ConnectionFlags&, const Flags&)>;

// The definition of a command that takes positional arguments and the flags
// that addFlags declares: each parse fills a fresh Flags record, which body
// runs with.
template <typename Flags>
CommandDefinition commandWithFlags(void (*addFlags)(CommandParser&, Flags&),
                                   std::type_identity_t<CommandBody<Flags>> body) {
  return [addFlags, body = std::move(body)](CommandParser& parser) -> CommandRun {
    auto flags = std::make_shared<Flags>();
    auto args = std::make_shared<std::vector<std::string>>();
    addFlags(parser, *flags);
    parser.arguments(*args);
    return [flags, args, body](const ConnectionFlags& connection) { return body(*args, connection, *flags); };
  };
}

}  // namespace quarnctl::cli
