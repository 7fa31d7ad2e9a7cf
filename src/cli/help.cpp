/*
 * Builds the help text of a command as one string, from the CLI11 command tree and the extra texts
 * registered for each app. setCommandTexts files those texts under the app's address in one map
 * for the whole process, and renderHelp looks them up there, so they must be set before the help
 * is rendered. renderHelp then appends its sections in a fixed order and leaves out optional ones
 * that would be empty.
 */
#include "cli/help.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace quarnctl::cli {

namespace {

std::map<const CLI::App*, CommandTexts>& textsByApp() {
  static std::map<const CLI::App*, CommandTexts> texts;
  return texts;
}

// Climbs from the app to the root, putting each parent's name in front: inventory under quarnctl
// gives "quarnctl inventory".
std::string commandPath(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

struct FlagLine {
  std::string names;
  std::string description;
};

FlagLine flagLine(const CLI::Option& opt) {
  std::string names;
  auto shorts = opt.get_snames();
  auto longs = opt.get_lnames();
  // Four blanks take the place of "-o, ", so long names start in the same column with or without a
  // short one.
  names = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  if (!longs.empty()) names += "--" + longs.front();
  std::string type = opt.get_type_name();
  if (!type.empty()) names += " " + type;
  std::string description = opt.get_description();
  std::string def = opt.get_default_str();
  // An option without a type name shows no default; durations are printed bare, other types in
  // quotes.
  if (!def.empty() && !type.empty()) {
    description += type == "duration" ? fmt::format(" (default {})", def) : fmt::format(" (default \"{}\")", def);
  }
  return {names, description};
}

void renderFlags(std::string& out, const std::string& title, const std::vector<const CLI::Option*>& options) {
  if (options.empty()) return;
  std::vector<FlagLine> lines;
  size_t width = 0;
  for (const CLI::Option* opt : options) {
    lines.push_back(flagLine(*opt));
    width = std::max(width, lines.back().names.size());
  }
  out += title + ":\n";
  for (const auto& l : lines) {
    out += fmt::format("  {:<{}}   {}\n", l.names, width, l.description);
  }
  out += "\n";
}

bool isPositional(const CLI::Option* opt) { return opt->get_lnames().empty() && opt->get_snames().empty(); }

std::vector<const CLI::Option*> namedOptions(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : app.get_options()) {
    if (!isPositional(opt)) out.push_back(opt);
  }
  return out;
}

}  // namespace

void setCommandTexts(CLI::App* app, CommandTexts texts) { textsByApp()[app] = std::move(texts); }

std::string renderHelp(const CLI::App& app) {
  std::string out;
  // operator[] adds an empty entry for an app with no texts, so the fields below read as empty
  // strings.
  const auto& texts = textsByApp()[&app];
  std::string lead = !texts.longText.empty() ? texts.longText : app.get_description();
  if (!lead.empty()) out += lead + "\n\n";

  // With a filter CLI11 goes through the declared subcommands; without one it returns those parsed
  // from the command line.
  auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  out += "Usage:\n";
  if (app.get_parent() == nullptr || !subcommands.empty()) {
    out += fmt::format("  {} [command]\n", commandPath(app));
  }
  // A nested command that has subcommands gets both usage lines, a leaf command only this one.
  if (app.get_parent() != nullptr) {
    std::string arguments = texts.arguments.empty() ? "" : " " + texts.arguments;
    out += fmt::format("  {}{} [flags]\n", commandPath(app), arguments);
  }
  if (!subcommands.empty() && app.get_parent() == nullptr) {
    out += fmt::format("  {} [flags]\n", commandPath(app));
  }
  out += "\n";
  if (!texts.example.empty()) out += "Examples:\n" + texts.example + "\n\n";

  if (!subcommands.empty()) {
    size_t width = 0;
    for (const CLI::App* sub : subcommands) width = std::max(width, sub->get_name().size());
    out += "Available Commands:\n";
    for (const CLI::App* sub : subcommands) {
      out += fmt::format("  {:<{}}   {}\n", sub->get_name(), width, sub->get_description());
    }
    out += "\n";
  }

  renderFlags(out, "Flags", namedOptions(app));
  // Global flags come from the root alone; the options of an app in between are not listed.
  if (const CLI::App* parent = app.get_parent()) {
    while (parent->get_parent() != nullptr) parent = parent->get_parent();
    auto globals = namedOptions(*parent);
    std::erase_if(globals, [](const CLI::Option* o) { return o->get_name() == "--help"; });
    renderFlags(out, "Global Flags", globals);
  }
  if (!subcommands.empty()) {
    out += fmt::format("Use \"{} [command] --help\" for more information about a command.\n", commandPath(app));
  }
  return out;
}

}  // namespace quarnctl::cli
