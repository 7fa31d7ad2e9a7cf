/*
 * Collects a line's members in whatever order they come, then decides after the last one whether
 * it is an event, a Status or an error.
 */
#include "kube/watch_line.h"

#include <fmt/format.h>

#include "kube/limits.h"
#include "util/json_reader.h"

namespace quarnctl::kube {

using util::JsonKind;
using util::JsonReader;

util::Result<ScannedLine> scanLine(std::string_view line) {
  // The event's own braces take one level, leaving kMaxJsonDepth for the object inside.
  JsonReader r(line, kMaxJsonDepth + 1);
  ScannedLine out;
  std::string kind;
  bool hasType = false;
  JsonKind typeKind = JsonKind::Null, objectKind = JsonKind::Null;
  auto refused = [&r] {
    if (r.tooDeep()) return util::fail(fmt::format("the event is nested deeper than {} levels", kMaxJsonDepth));
    return util::fail("the event is not a JSON object");
  };
  if (r.peek() != JsonKind::Object) return refused();
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    if (key == "kind" || key == "type") {
      bool isType = key == "type";
      std::string& value = isType ? out.type : kind;
      value.clear();
      JsonKind k = r.peek();
      if (isType) {
        hasType = true;
        typeKind = k;
      }
      std::string_view text;
      // A non-string leaves the value empty even after an earlier string: "type":"ADDED","type":5
      // ends as a number and is refused below.
      if (k == JsonKind::String ? r.readString(text) : r.skip()) value = text;
    } else if (key == "object") {
      // Repeated, the last one counts, as a parser keeps it.
      objectKind = r.peek();
      size_t begin = r.offset();
      out.object = ScannedObject{};
      out.object.text.reserve(line.size());
      if (objectKind == JsonKind::Object ? scanObject(r, out.object, true) : r.skip()) {
        out.objectText = line.substr(begin, r.offset() - begin);
      }
    } else {
      r.skip();
    }
  }
  // The loop ignores failed reads; they surface here, before out is returned.
  if (!r.finish()) return refused();
  // Having a type member, even a null one, rules out a Status:
  // {"type":"ERROR","object":{"kind":"Status"}} stays an event.
  if (kind == "Status" && !hasType) {
    out.type.clear();
    out.objectText = line;
    out.object = ScannedObject{};
    return out;
  }
  // Null also stands for an absent member; both get the "no type" error below.
  if (typeKind != JsonKind::String && typeKind != JsonKind::Null)
    return util::fail(util::typeMismatch("type", "a string", typeKind));
  // An empty type would read as the Status a server sends instead of a stream.
  if (out.type.empty()) return util::fail("the event has no type");
  if (objectKind == JsonKind::Null) return util::fail("the event has no object");
  if (objectKind != JsonKind::Object) return util::fail(util::typeMismatch("object", "an object", objectKind));
  // The buffer was reserved for the whole line, and the cache keeps this text.
  out.object.text.shrink_to_fit();
  return out;
}

}  // namespace quarnctl::kube
