// One line of a watch stream, checked and read in one pass before the watch
// cache acts on it: no tree is built, the JSON is bounded in depth as it is
// read, and every field the cache relies on is read with the types checked,
// so that a malformed line is an error for that line alone.
#pragma once

#include <string>
#include <string_view>

#include "kube/object_scan.h"
#include "util/error.h"

namespace quarnctl::kube {

// An event, or a Status object that a server sends in place of the stream
// when it refuses the watch.
struct ScannedLine {
  std::string type;  // "ADDED", ..., "ERROR"; empty for a Status
  // The object as sent; for a Status, the whole line.
  std::string_view objectText;
  // An event's object as read, with the compact text the cache keeps. An
  // ADDED, MODIFIED or DELETED object without an identity is refused; a
  // bookmark has only its resourceVersion and annotations.
  ScannedObject object;
};

util::Result<ScannedLine> scanLine(std::string_view line);

}  // namespace quarnctl::kube
