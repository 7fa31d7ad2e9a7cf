/*
 * Works out what a shell can offer for the last word of a command line. locateCompletion walks the
 * words before it through the CLI11 command tree, without running the parser, and records in a
 * CompletionPoint which command they reach and whether an option's value or an argument comes
 * next. completionCandidates takes that point, gathers words from the tree, the CompletionTable
 * and the lookups, and keeps those that begin with the typed text. Both must see the same command
 * tree, since the table is keyed by the addresses of its commands and options.
 */
#include "cli/completion.h"

#include <algorithm>
#include <set>

#include <CLI/CLI.hpp>

#include "cli/target.h"

namespace quarnctl::cli {

namespace {

// The option of the command or of a command above it (the connection
// options are the root's and valid after any command); nullptr when unknown.
const CLI::Option* findOption(const CLI::App& command, const std::string& name) {
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* opt = app->get_option_no_throw(name)) return opt;
  }
  return nullptr;
}

const CLI::App* findCommand(const CLI::App& command, const std::string& name) {
  // The filter that accepts everything is needed: without an argument, get_subcommands returns
  // just the subcommands met by a parse, and none has to have run here.
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// A flag has a maximum size of 0, so the word after it is not taken as its value.
bool takesValue(const CLI::Option& opt) { return opt.get_type_size_max() > 0; }

// A lone "-" is an argument. "--" passes this test, so locateCompletion handles it first.
bool isOptionWord(const std::string& word) { return word.size() > 1 && word.front() == '-'; }

// "--name=value" and "--name" give "--name"; "-nvalue" and "-n" give "-n".
std::string optionName(const std::string& word) {
  if (word.starts_with("--")) return word.substr(0, word.find('='));
  return word.substr(0, 2);
}

// Whether the option word carries its value: "--name=value", "-nvalue".
bool carriesValue(const std::string& word) {
  return word.starts_with("--") ? word.find('=') != std::string::npos : word.size() > 2;
}

// Walks up the parents as findOption does, so what is offered is also what is recognised. A name
// declared at two levels appears twice here; completionCandidates drops the repeat.
std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> out;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options()) {
      for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
      for (const auto& s : opt->get_snames()) out.push_back("-" + s);
    }
  }
  return out;
}

std::vector<std::string> commandNames(const CLI::App& command) {
  std::vector<std::string> out;
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    out.push_back(sub->get_name());
  }
  return out;
}

bool hasKind(const std::vector<flux::FluxKind>& kinds, flux::FluxKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Before the first "/": the kinds and their short names. After it, the
// objects of that kind: "Kind/name" in the default namespace and
// "Kind/namespace/" for every namespace holding one; after the second, the
// objects of that namespace. The kind stays as the user typed it.
std::vector<std::string> targetCandidates(const std::string& typed, const std::vector<flux::FluxKind>& kinds,
                                          const CompletionLookups& lookups) {
  std::vector<std::string> out;
  auto slash = typed.find('/');
  if (slash == std::string::npos) {
    for (const auto& type : flux::fluxResourceTypes()) {
      if (!hasKind(kinds, type.kind)) continue;
      out.push_back(std::string(type.kindName) + "/");
      if (!type.shortName.empty()) out.push_back(std::string(type.shortName) + "/");
    }
    return out;
  }
  auto kind = kindFromUserText(typed.substr(0, slash));
  if (!kind || !hasKind(kinds, *kind)) return out;
  // The slash stays with the kind. For "Kind/team/ap", kindText is "Kind/", rest is "team/ap" and
  // ns is "team", so an object named apps gives "Kind/team/apps".
  const std::string kindText = typed.substr(0, slash + 1);
  const std::string rest = typed.substr(slash + 1);
  if (auto second = rest.find('/'); second != std::string::npos) {
    const std::string ns = rest.substr(0, second);
    for (const auto& object : lookups.objects(*kind, ns)) out.push_back(kindText + ns + "/" + object.name);
    return out;
  }
  const std::string defaultNs = lookups.defaultNamespace();
  // The empty namespace asks for the objects of all namespaces.
  auto objects = lookups.objects(*kind, "");
  // A user who may read only some namespaces still gets the default one.
  if (objects.empty() && !defaultNs.empty()) objects = lookups.objects(*kind, defaultNs);
  // The set names each namespace once, however many objects it holds, and in sorted order. The
  // default namespace is listed too if it holds an object, so its objects can be reached in both
  // forms.
  std::set<std::string> namespaces;
  for (const auto& object : objects) {
    if (object.ns == defaultNs) out.push_back(kindText + object.name);
    namespaces.insert(object.ns);
  }
  for (const auto& ns : namespaces) out.push_back(kindText + ns + "/");
  return out;
}

std::vector<std::string> valueCandidates(const ValueCompletion& value, const std::string& typed,
                                         const CompletionLookups& lookups) {
  switch (value.source) {
    case ValueCompletion::Source::Words: return value.words;
    // File names are left to the shell: completionCandidates answers with a marker for an option's
    // value before it gets here, and a positional argument gets no candidates.
    case ValueCompletion::Source::Files: return {};
    case ValueCompletion::Source::Contexts: return lookups.contexts();
    case ValueCompletion::Source::Namespaces: return lookups.namespaces();
    case ValueCompletion::Source::FluxTargets: return targetCandidates(typed, value.targetKinds, lookups);
  }
  return {};
}

}  // namespace

ValueCompletion anyFluxTarget() {
  ValueCompletion completion{.source = ValueCompletion::Source::FluxTargets};
  for (const auto& type : flux::fluxResourceTypes()) completion.targetKinds.push_back(type.kind);
  return completion;
}

CompletionPoint locateCompletion(const CLI::App& root, const std::vector<std::string>& words) {
  CompletionPoint point;
  point.command = &root;
  // Without this return, words.back() below would read from an empty vector.
  if (words.empty()) return point;
  // Stops before the last word, which is the one being completed and must not count as an argument
  // or subcommand.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested before anything else, so that a word after an option that needs a value is that
    // value, even if it is "--" or begins with a dash.
    if (point.valueOf != nullptr) {
      // bash splits "--context=x" into "--context", "=", "x".
      if (word == "=") continue;
      point.valueOf = nullptr;
    } else if (word == "--" && !point.optionsEnded) {
      point.optionsEnded = true;
    } else if (point.optionsEnded || !isOptionWord(word)) {
      // A word can name a subcommand only until the first argument or "--"; after that the same
      // word counts as an argument.
      const CLI::App* sub =
          point.argumentIndex == 0 && !point.optionsEnded ? findCommand(*point.command, word) : nullptr;
      if (sub != nullptr) {
        point.command = sub;
      } else {
        ++point.argumentIndex;
      }
    } else {
      // An option that is not found is taken to have no value, so the next word is read on its
      // own.
      const CLI::Option* opt = findOption(*point.command, optionName(word));
      if (opt != nullptr && takesValue(*opt) && !carriesValue(word)) point.valueOf = opt;
    }
    point.settled.push_back(word);
  }
  // The option is still the last settled word even if a "=" followed it, because the loop skips
  // that word without settling it.
  if (point.valueOf != nullptr) point.settled.pop_back();  // the option: its value is not there yet

  point.typed = words.back();
  // "--context=pr" is split into the lead "--context=" and the typed text "pr", so that values are
  // compared with "pr" alone. A word after "--" is left whole, as it is an argument.
  if (point.valueOf == nullptr && !point.optionsEnded && point.typed.starts_with("--")) {
    if (auto eq = point.typed.find('='); eq != std::string::npos) {
      point.valueOf = findOption(*point.command, point.typed.substr(0, eq));
      point.lead = point.typed.substr(0, eq + 1);
      point.typed = point.typed.substr(eq + 1);
    }
  }
  return point;
}

std::vector<std::string> completionCandidates(const CompletionPoint& point, const CompletionTable& table,
                                              const CompletionLookups& lookups) {
  std::vector<std::string> all;
  // The order of the cases matters: a pending value comes before option names, so a value that
  // starts with "-" is not completed as an option. Past the first argument nothing is offered but
  // options and their values.
  if (point.valueOf != nullptr) {
    auto entry = table.options.find(point.valueOf);
    // An option with no registered completion gives no candidates, rather than falling back to
    // arguments.
    if (entry == table.options.end()) return {};
    if (entry->second.source == ValueCompletion::Source::Files) return {kCompleteFilesMarker};
    all = valueCandidates(entry->second, point.typed, lookups);
  } else if (!point.optionsEnded && point.typed.starts_with("-")) {
    all = optionNames(*point.command);
  } else if (point.argumentIndex == 0) {
    all = commandNames(*point.command);
    if (auto entry = table.arguments.find(point.command); entry != table.arguments.end()) {
      auto values = valueCandidates(entry->second, point.typed, lookups);
      all.insert(all.end(), values.begin(), values.end());
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& candidate : all) {
    // The prefix test runs first, so the set holds matches only, and the first of equal candidates
    // keeps its place. The lead is put back after the comparison, because the typed text no longer
    // contains it.
    if (candidate.starts_with(point.typed) && seen.insert(candidate).second) out.push_back(point.lead + candidate);
  }
  return out;
}

}  // namespace quarnctl::cli
