// What the commands that read the cluster once share (inventory, why, trace,
// graph): a context that an interrupt cancels, the cluster connection made
// from the connection options, the printing of a document as JSON or YAML,
// and the words of a misuse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {
struct Connection;
}

namespace quarnctl::cli {

struct DiagnoseFlags {
  std::string output;  // why, trace: "json" or "yaml" instead of text; graph: "dot" or "mermaid"
};

// -o json|yaml: the answer as a document instead of text (why, trace).
void addDocumentOutput(CommandParser& parser, DiagnoseFlags& flags);

// Interrupts cancel the context; later ones are absorbed until the command
// returns, whichever way it does.
struct CommandInterrupt {
  CommandInterrupt();
  ~CommandInterrupt();
  CommandInterrupt(const CommandInterrupt&) = delete;
  CommandInterrupt& operator=(const CommandInterrupt&) = delete;
  util::ContextPtr ctx;
};

// The caller's cluster, read with rate limiting off as the inventory reads it.
util::Result<std::shared_ptr<inventory::Connection>> connectCluster(const ConnectionFlags& flags);

// `format` is "json" or "yaml".
void printDocument(const nlohmann::json& document, std::string_view format);

// Misuse of a command: one log line, and status 1.
int commandMisuse(std::string_view message);

}  // namespace quarnctl::cli
