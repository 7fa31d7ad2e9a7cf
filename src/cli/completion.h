// Completion of a partly typed command line, for the shell scripts of
// "quarnctl completion": which word is being typed (a command, an option, an
// option's value or a command's argument) and what it may become. Values that
// live in the kubeconfig or the cluster come from the lookups.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flux/flux_kinds.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quarnctl::cli {

// The hidden command the scripts call: quarnctl __complete <words...> <word being typed>.
inline constexpr const char* kCompleteCommand = "__complete";

// The last line of the output when the value is a file path: the shell then
// completes file names itself.
inline constexpr const char* kCompleteFilesMarker = ":files";

// What a value may be: one of fixed words, or something to look up.
struct ValueCompletion {
  enum class Source { Words, Files, Contexts, Namespaces, FluxTargets };
  Source source = Source::Words;
  std::vector<std::string> words{};           // Source::Words
  std::vector<flux::FluxKind> targetKinds{};  // Source::FluxTargets
};

// A Flux object of any kind, as Kind/namespace/name.
ValueCompletion anyFluxTarget();

// Filled where the commands and options are declared.
struct CompletionTable {
  std::map<const CLI::Option*, ValueCompletion> options;
  std::map<const CLI::App*, ValueCompletion> arguments;  // a command's first positional argument
};

struct NamespacedName {
  std::string ns;
  std::string name;
};

// What completion reads from outside. Each is asked only when the word needs
// it, and gives nothing on any error.
struct CompletionLookups {
  std::function<std::vector<std::string>()> contexts;
  std::function<std::vector<std::string>()> namespaces;
  // The namespace of "Kind/name": --namespace, else the context's.
  std::function<std::string()> defaultNamespace;
  // The objects of one kind in one namespace, or in all when ns is empty.
  std::function<std::vector<NamespacedName>(flux::FluxKind, const std::string& ns)> objects;
};

// Where the cursor is in the command line.
struct CompletionPoint {
  const CLI::App* command = nullptr;     // the deepest command named so far
  const CLI::Option* valueOf = nullptr;  // the option whose value is being typed
  size_t argumentIndex = 0;              // positional arguments before the cursor
  bool optionsEnded = false;             // after "--"
  std::string typed;                     // the part of the word typed so far
  std::string lead;                      // "--option=" typed in the same word as the value
  std::vector<std::string> settled;      // the words before, without an option waiting for its value
};

// words: the command line after the program name; the last one is the word
// being typed (empty when the cursor follows a space).
CompletionPoint locateCompletion(const CLI::App& root, const std::vector<std::string>& words);

// The candidates for the word at the point, starting with what was typed;
// kCompleteFilesMarker alone when the shell should complete a file name.
std::vector<std::string> completionCandidates(const CompletionPoint& point, const CompletionTable& table,
                                              const CompletionLookups& lookups);

}  // namespace quarnctl::cli
