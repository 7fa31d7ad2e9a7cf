// What the watch cache reads of an object, in the one pass over its bytes
// that also writes the text the cache keeps: the server's JSON without the
// whitespace between tokens and without metadata.managedFields (large, never
// read). Strings are copied as they came, escapes included, so the text
// reads back as the same values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_reader.h"

namespace quarnctl::kube {

struct Identity {
  std::string key;  // "namespace/name" or "name"
  std::string uid;
  std::string resourceVersion;
};

struct ScannedObject {
  // The identity, or why there is none: metadata or one of its identity
  // fields of another type than a JSON library reader would take, no name.
  util::Result<Identity> identity = util::fail("not read");
  // metadata.resourceVersion (nullopt when absent), or why it cannot be read:
  // a bookmark has no other identity.
  util::Result<std::optional<std::string>> resourceVersion = std::nullopt;
  // The k8s.io/initial-events-end annotation is "true".
  bool initialEventsEnd = false;
  // apiVersion and kind are there and not empty: servers leave them out of
  // the items of lists of built-in types.
  bool hasTypeFields = false;
  // The compact text, when asked for.
  std::string text;
};

// Reads the object the reader stands at (peek() said Object); a member
// repeated counts as its last occurrence, as a parser keeps it. False when
// the reader failed.
bool scanObject(util::JsonReader& reader, ScannedObject& out, bool keepText);

// The same for a whole text that holds one object and nothing else; an error
// when it is not a well-formed JSON object within `maxDepth` levels.
util::Result<ScannedObject> scanObjectText(std::string_view text, size_t maxDepth, bool keepText);

}  // namespace quarnctl::kube
