// Help texts rendered from the command tree.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace quarnctl::cli {

// Extra texts a command carries besides its short description.
struct CommandTexts {
  std::string longText;
  std::string example;
  std::string arguments;  // for the usage line: "[Kind/namespace/name]"
};

void setCommandTexts(CLI::App* app, CommandTexts texts);
std::string renderHelp(const CLI::App& app);

}  // namespace quarnctl::cli
