/*
 * Declares a command's options and arguments on its CLI11 parser and records how their values
 * complete. CLI11 keeps references to the variables passed in and writes to them during the parse,
 * so they must outlive it; commandWithFlags ensures this by sharing them with the function it
 * returns.
 */
#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace quarnctl::cli {

CLI::Option* CommandParser::text(const std::string& names, std::string& value, const std::string& help,
                                 const std::string& byDefault) {
  return command_.add_option(names, value, help)->type_name("string")->default_str(byDefault)->allow_extra_args(false);
}

CLI::Option* CommandParser::output(std::string& value, const std::vector<std::string>& formats,
                                   const std::string& help) {
  auto* option = command_.add_option("-o,--output", value, help)
                     ->type_name("string")
                     ->check(CLI::IsMember(formats))
                     ->allow_extra_args(false);
  // Completion gets the same list as the check, so it offers just what the parser accepts.
  complete(option, {.source = ValueCompletion::Source::Words, .words = formats});
  return option;
}

void CommandParser::arguments(std::vector<std::string>& values) {
  command_.add_option("args", values)->allow_extra_args(true);
}

void CommandParser::complete(const CLI::Option* option, ValueCompletion completion) {
  // The option's address is the key, and a second call for the same option replaces the first.
  completion_.options[option] = std::move(completion);
}

}  // namespace quarnctl::cli
