// One line of a watch stream, decoded and checked before the watch cache
// acts on it: the JSON is bounded in depth before it is parsed, and every
// field the cache relies on is read through the checked readers, so that a
// malformed line is an error for that line alone.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quarnctl::kube {

// What the cache needs of an object: an object whose identity fields have
// the wrong type is refused as a whole.
struct Identity {
  std::string key;  // "namespace/name" or "name"
  std::string uid;
  std::string resourceVersion;
};

util::Result<Identity> identityOf(const nlohmann::json& object);

// An event, or a Status object that a server sends in place of the stream
// when it refuses the watch.
struct StreamLine {
  std::string type;  // "ADDED", ..., "ERROR"; empty for a Status
  nlohmann::json object;
};

util::Result<StreamLine> decodeLine(std::string_view line);

// A line read in one checked pass, without building a tree: what the cache
// needs of it. Accepts and refuses what decodeLine does, for the same
// reasons.
struct ScannedLine {
  std::string type;  // "ADDED", ..., "ERROR"; empty for a Status
  // The object as sent; for a Status, the whole line.
  std::string_view objectText;
  // The object's identity, or why it has none: an ADDED, MODIFIED or DELETED
  // object without one is refused.
  util::Result<Identity> identity;
  // A bookmark's metadata.resourceVersion (nullopt when absent), or why it
  // cannot be read.
  util::Result<std::optional<std::string>> resourceVersion;
  // A bookmark's k8s.io/initial-events-end annotation is "true".
  bool initialEventsEnd = false;
};

util::Result<ScannedLine> scanLine(std::string_view line);

}  // namespace quarnctl::kube
