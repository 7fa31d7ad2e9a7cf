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
  names = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  if (!longs.empty()) names += "--" + longs.front();
  std::string type = opt.get_type_name();
  if (!type.empty()) names += " " + type;
  std::string description = opt.get_description();
  std::string def = opt.get_default_str();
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
  const auto& texts = textsByApp()[&app];
  std::string lead = !texts.longText.empty() ? texts.longText : app.get_description();
  if (!lead.empty()) out += lead + "\n\n";

  auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  out += "Usage:\n";
  if (app.get_parent() == nullptr || !subcommands.empty()) {
    out += fmt::format("  {} [command]\n", commandPath(app));
  }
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

namespace {

std::vector<std::string> longFlags(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::Option* opt : namedOptions(app)) {
    for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
    for (const auto& s : opt->get_snames()) out.push_back("-" + s);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string bashScript(const CLI::App& root) {
  const std::string name = root.get_name();
  auto subs = root.get_subcommands([](const CLI::App*) { return true; });
  auto globals = longFlags(root);
  std::vector<std::string> subNames;
  for (const CLI::App* s : subs) subNames.push_back(s->get_name());

  std::string out = fmt::format("# bash completion for {0}\n_{0}() {{\n", name);
  out += "  local cur cmd w opts\n  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n  cmd=\"\"\n";
  out += "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n    case \"$w\" in\n";
  out += fmt::format("      {}) cmd=\"$w\"; break;;\n", fmt::join(subNames, "|"));
  out += "    esac\n  done\n  case \"$cmd\" in\n";
  for (const CLI::App* s : subs) {
    std::vector<std::string> words = longFlags(*s);
    if (s->get_name() == "completion") words.insert(words.end(), {"bash", "zsh", "fish"});
    if (s->get_name() == "help") words.insert(words.end(), subNames.begin(), subNames.end());
    words.insert(words.end(), globals.begin(), globals.end());
    out += fmt::format("    {}) opts=\"{}\";;\n", s->get_name(), joined(words));
  }
  std::vector<std::string> top = subNames;
  top.insert(top.end(), globals.begin(), globals.end());
  out += fmt::format("    *) opts=\"{}\";;\n  esac\n", joined(top));
  out += "  COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n}\n";
  out += fmt::format("complete -o default -F _{0} {0}\n", name);
  return out;
}

std::string fishEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string fishScript(const CLI::App& root) {
  const std::string name = root.get_name();
  auto subs = root.get_subcommands([](const CLI::App*) { return true; });
  std::string out = fmt::format("# fish completion for {}\n", name);
  auto optionLines = [&](const CLI::App& app, const std::string& condition) {
    for (const CLI::Option* opt : namedOptions(app)) {
      std::string line = fmt::format("complete -c {}", name);
      if (!condition.empty()) line += " -n '" + condition + "'";
      for (const auto& l : opt->get_lnames()) line += " -l " + l;
      for (const auto& s : opt->get_snames()) line += " -s " + s;
      if (!opt->get_type_name().empty()) line += " -r";
      line += " -d '" + fishEscape(opt->get_description()) + "'\n";
      out += line;
    }
  };
  for (const CLI::App* s : subs) {
    out += fmt::format("complete -c {} -f -n '__fish_use_subcommand' -a {} -d '{}'\n", name, s->get_name(),
                       fishEscape(s->get_description()));
  }
  optionLines(root, "");
  for (const CLI::App* s : subs) {
    optionLines(*s, "__fish_seen_subcommand_from " + s->get_name());
  }
  out += fmt::format("complete -c {} -f -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n", name);
  return out;
}

}  // namespace

std::string completionScript(const CLI::App& root, const std::string& shell) {
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") {
    return fmt::format(
               "#compdef {0}\n# zsh completion for {0}, through bash completion\n"
               "autoload -U +X bashcompinit && bashcompinit\n",
               root.get_name()) +
           bashScript(root);
  }
  if (shell == "fish") return fishScript(root);
  return "";
}

}  // namespace quarnctl::cli
