/*
 * Reads watch lines by building the whole JSON tree and checking its fields one at a time.
 * decodeLine first has nestedDeeperThan judge the raw text, then parses it and returns the type
 * with the object moved out of the event. identityOf and withoutManagedFields work on an object
 * already parsed.
 */
#include "oracles/tree_readings.h"

#include <fmt/format.h>

#include "kube/limits.h"
#include "util/json_fields.h"

namespace quarnctl::oracles {

using nlohmann::json;
using util::fail;

bool nestedDeeperThan(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[':
        if (++depth > maxDepth) return true;
        break;
      case '}':
      case ']':
        // A stray closing bracket leaves depth at zero; the unsigned count would otherwise wrap
        // round to a huge value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

util::Result<kube::Identity> identityOf(const json& object) {
  if (!object.is_object()) return fail("the object is not a JSON object");
  auto metadata = util::checkedObjectAt(object, {"metadata"});
  if (!metadata) return fail(metadata.error().message());
  if (*metadata == nullptr) return fail("the object has no metadata");
  kube::Identity out;
  std::string ns;
  for (auto [field, target] : {std::pair{"name", &out.key},
                               {"namespace", &ns},
                               {"uid", &out.uid},
                               {"resourceVersion", &out.resourceVersion}}) {
    auto value = util::checkedStringAt(**metadata, {field});
    if (!value) return fail(fmt::format("metadata.{}", value.error().message()));
    *target = value->value_or("");
  }
  // Tested before the namespace is joined on, since "flux-system/" would pass as a non-empty key.
  // Name "apps" in "flux-system" gives "flux-system/apps"; without a namespace the key stays
  // "apps".
  if (out.key.empty()) return fail("the object has no metadata.name");
  if (!ns.empty()) out.key = ns + "/" + out.key;
  return out;
}

util::Result<StreamLine> decodeLine(std::string_view line) {
  // The event's own braces add one level around the object, hence the + 1, while the message gives
  // the limit without it.
  if (nestedDeeperThan(line, kube::kMaxJsonDepth + 1)) {
    return fail(fmt::format("the event is nested deeper than {} levels", kube::kMaxJsonDepth));
  }
  auto event = json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return fail("the event is not a JSON object");
  // Only a Status without a "type" is taken whole; with one it is read as an event.
  if (util::stringAt(event, {"kind"}) == "Status" && !event.contains("type")) return StreamLine{"", std::move(event)};
  auto type = util::checkedStringAt(event, {"type"});
  if (!type) return fail(type.error().message());
  if (!type->has_value() || (*type)->empty()) return fail("the event has no type");
  auto object = util::checkedObjectAt(event, {"object"});
  if (!object) return fail(object.error().message());
  if (*object == nullptr) return fail("the event has no object");
  return StreamLine{std::move(**type), std::move(event["object"])};
}

json withoutManagedFields(json object) {
  if (auto md = object.find("metadata"); md != object.end() && md->is_object()) md->erase("managedFields");
  return object;
}

}  // namespace quarnctl::oracles
