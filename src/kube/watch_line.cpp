#include "kube/watch_line.h"

#include <fmt/format.h>

#include "kube/json_depth.h"
#include "kube/limits.h"
#include "util/json_fields.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;

util::Result<Identity> identityOf(const json& object) {
  if (!object.is_object()) return fail("the object is not a JSON object");
  auto metadata = util::checkedObjectAt(object, {"metadata"});
  if (!metadata) return fail(metadata.error().message());
  if (*metadata == nullptr) return fail("the object has no metadata");
  Identity out;
  std::string ns;
  for (auto [field, target] : {std::pair{"name", &out.key},
                               {"namespace", &ns},
                               {"uid", &out.uid},
                               {"resourceVersion", &out.resourceVersion}}) {
    auto value = util::checkedStringAt(**metadata, {field});
    if (!value) return fail(fmt::format("metadata.{}", value.error().message()));
    *target = value->value_or("");
  }
  if (out.key.empty()) return fail("the object has no metadata.name");
  if (!ns.empty()) out.key = ns + "/" + out.key;
  return out;
}

util::Result<StreamLine> decodeLine(std::string_view line) {
  if (nestedDeeperThan(line, kMaxJsonDepth + 1)) {
    return fail(fmt::format("the event is nested deeper than {} levels", kMaxJsonDepth));
  }
  auto event = json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return fail("the event is not a JSON object");
  if (util::stringAt(event, {"kind"}) == "Status" && !event.contains("type")) return StreamLine{"", std::move(event)};
  auto type = util::checkedStringAt(event, {"type"});
  if (!type) return fail(type.error().message());
  // An empty type would read as the Status a server sends instead of a stream.
  if (!type->has_value() || (*type)->empty()) return fail("the event has no type");
  auto object = util::checkedObjectAt(event, {"object"});
  if (!object) return fail(object.error().message());
  if (*object == nullptr) return fail("the event has no object");
  return StreamLine{std::move(**type), std::move(event["object"])};
}

}  // namespace quarnctl::kube
