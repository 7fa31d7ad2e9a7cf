/*
 * Renders one of three shell templates with fmt and prints it. Each template runs the program with
 * the hidden command and the words up to the cursor, then either hands over to the shell's file
 * completion, when the whole output is the marker, or offers the output lines as candidates.
 * Literal braces in the templates are doubled, because fmt reads single ones as placeholders.
 */
#include "cli/completion_scripts.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/completion.h"

namespace quarnctl::cli {

namespace {

// {0}: the program, {1}: the hidden command, {2}: the file-name marker. The
// program is called as typed (a path works too); standard input is closed
// so that no credential plugin can prompt.
constexpr const char* kBash = R"(# bash completion for {0}
_{0}() {{
  local out line
  COMPREPLY=()
  out=$("${{COMP_WORDS[0]}}" {1} "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null </dev/null) || return 0
  if [[ $out == "{2}" ]]; then
    compopt -o default 2>/dev/null
    return 0
  fi
  while IFS= read -r line; do
    [[ -n $line ]] && COMPREPLY+=("$line")
  done <<<"$out"
  # "Kind/" and "Kind/namespace/" go on with more text.
  if [[ ${{#COMPREPLY[@]}} -eq 1 && ${{COMPREPLY[0]}} == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}}
complete -F _{0} {0}
)";

// zsh counts words from 1, so words[1] is the program and the slice runs through the word under
// the cursor, which the quoted (@) keeps even when empty. Candidates ending in a slash get an
// empty suffix, so no space follows them. The closing test tells two ways of loading apart:
// autoloaded, the body already runs as the function and must call it; sourced, it registers it
// with compdef.
constexpr const char* kZsh = R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local out c
  local -a partial whole
  out=$("${{words[1]}}" {1} "${{(@)words[2,CURRENT]}}" 2>/dev/null </dev/null) || return 1
  if [[ $out == "{2}" ]]; then
    _files
    return
  fi
  for c in "${{(@f)out}}"; do
    [[ -z $c ]] && continue
    if [[ $c == */ ]]; then partial+=("$c"); else whole+=("$c"); fi
  done
  (( ${{#whole}} )) && compadd -- "${{whole[@]}}"
  (( ${{#partial}} )) && compadd -S '' -- "${{partial[@]}}"
  return 0
}}
if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)";

// The first finished token is kept as the program and then erased from words, so that the program
// does not get its own name as an argument.
constexpr const char* kFish = R"(# fish completion for {0}
function __{0}_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l out ($program {1} $words (commandline -ct) 2>/dev/null </dev/null)
    if test "$out" = "{2}"
        __fish_complete_path (commandline -ct)
        return
    end
    printf '%s\n' $out
end
complete -c {0} -f -a '(__{0}_complete)'
)";

CommandTexts completionTexts(const std::string&) {
  return {
      "Generate the autocompletion script for quarnctl for the specified shell (bash, zsh or fish).\n"
      "It completes commands and options, and reads contexts from the kubeconfig, namespaces\n"
      "and Flux resources from the cluster.\n\n"
      "  bash:  source <(quarnctl completion bash)\n"
      "  zsh:   source <(quarnctl completion zsh)   (after compinit)\n"
      "  fish:  quarnctl completion fish | source",
      "", "bash|zsh|fish"};
}

}  // namespace

std::string completionScript(const std::string& program, const std::string& shell) {
  const char* script = shell == "bash" ? kBash : shell == "zsh" ? kZsh : shell == "fish" ? kFish : nullptr;
  if (script == nullptr) return "";
  // The template is picked at run time, so fmt::runtime replaces the compile-time check: a stray
  // single brace would throw here.
  return fmt::format(fmt::runtime(script), program, kCompleteCommand, kCompleteFilesMarker);
}

namespace {

util::Result<int> printScript(const std::string& shell) {
  // The script completes the binary, also when it runs as a kubectl plugin.
  std::string script = completionScript("quarnctl", shell);
  if (script.empty()) return util::fail(util::errorf("unsupported shell type \"{}\" (use bash, zsh or fish)", shell));
  std::fputs(script.c_str(), stdout);
  return 0;
}

}  // namespace

Command completionCommand() {
  return {.name = "completion",
          .summary = "Generate the autocompletion script for the specified shell",
          .texts = completionTexts,
          .argument = ValueCompletion{.source = ValueCompletion::Source::Words, .words = {"bash", "zsh", "fish"}},
          .define = [](CommandParser& parser) -> CommandRun {
            // CLI11 writes the argument into this string after define has returned; the pointer
            // captured by the returned function keeps it alive until the run reads it.
            auto shell = std::make_shared<std::string>();
            parser.command().add_option("shell", *shell);
            return [shell](const ConnectionFlags&) { return printScript(*shell); };
          }};
}

}  // namespace quarnctl::cli
