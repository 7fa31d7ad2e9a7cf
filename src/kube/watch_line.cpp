#include "kube/watch_line.h"

#include <fmt/format.h>

#include "kube/json_depth.h"
#include "kube/limits.h"
#include "util/json_fields.h"
#include "util/json_reader.h"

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

namespace {

using util::JsonKind;
using util::JsonReader;

std::string mismatch(std::string_view path, std::string_view expected, JsonKind got) {
  return fmt::format("{}: expected {}, got {}", path, expected, util::jsonKindName(got));
}

// What the cache reads of an event's object. A repeated member counts as
// its last occurrence, as a parser keeps it.
struct ObjectFields {
  struct Text {
    std::optional<std::string> value;
    std::string error;  // of a value that is not a string
  };
  bool hasMetadata = false;
  std::optional<JsonKind> metadataMismatch;  // metadata is neither an object nor null
  Text name, ns, uid, resourceVersion;
  bool initialEventsEnd = false;
};

// A text member of metadata: a string, or null (absent), or a mismatch.
bool readText(JsonReader& r, std::string_view key, ObjectFields::Text& field) {
  field = {};
  JsonKind kind = r.peek();
  if (kind == JsonKind::String) {
    std::string_view value;
    if (!r.readString(value)) return false;
    field.value = std::string(value);
    return true;
  }
  if (kind != JsonKind::Null) field.error = mismatch(fmt::format("metadata.{}", key), "a string", kind);
  return r.skip();
}

bool readAnnotations(JsonReader& r, ObjectFields& f) {
  f.initialEventsEnd = false;
  if (r.peek() != JsonKind::Object) return r.skip();
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    bool wanted = key == "k8s.io/initial-events-end";
    if (wanted && r.peek() == JsonKind::String) {
      std::string_view value;
      if (!r.readString(value)) return false;
      f.initialEventsEnd = value == "true";
    } else {
      if (wanted) f.initialEventsEnd = false;
      if (!r.skip()) return false;
    }
  }
  return !r.failed();
}

bool readMetadata(JsonReader& r, ObjectFields& f) {
  f = {};
  JsonKind kind = r.peek();
  if (kind != JsonKind::Object) {
    if (kind != JsonKind::Null) f.metadataMismatch = kind;
    return r.skip();
  }
  f.hasMetadata = true;
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    bool ok = key == "name"              ? readText(r, key, f.name)
              : key == "namespace"       ? readText(r, key, f.ns)
              : key == "uid"             ? readText(r, key, f.uid)
              : key == "resourceVersion" ? readText(r, key, f.resourceVersion)
              : key == "annotations"     ? readAnnotations(r, f)
                                         : r.skip();
    if (!ok) return false;
  }
  return !r.failed();
}

bool readObject(JsonReader& r, ObjectFields& f) {
  f = {};
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    if (!(key == "metadata" ? readMetadata(r, f) : r.skip())) return false;
  }
  return !r.failed();
}

// The same answers as identityOf gives for the object.
util::Result<Identity> identityFrom(const ObjectFields& f) {
  if (f.metadataMismatch) return util::fail(mismatch("metadata", "an object", *f.metadataMismatch));
  if (!f.hasMetadata) return util::fail("the object has no metadata");
  for (const auto* field : {&f.name, &f.ns, &f.uid, &f.resourceVersion}) {
    if (!field->error.empty()) return util::fail(field->error);
  }
  Identity out{f.name.value.value_or(""), f.uid.value.value_or(""), f.resourceVersion.value.value_or("")};
  if (out.key.empty()) return util::fail("the object has no metadata.name");
  if (f.ns.value && !f.ns.value->empty()) out.key = *f.ns.value + "/" + out.key;
  return out;
}

util::Result<std::optional<std::string>> resourceVersionFrom(const ObjectFields& f) {
  if (f.metadataMismatch) return util::fail(mismatch("metadata.resourceVersion", "an object", *f.metadataMismatch));
  if (!f.resourceVersion.error.empty()) return util::fail(f.resourceVersion.error);
  return f.resourceVersion.value;
}

}  // namespace

util::Result<ScannedLine> scanLine(std::string_view line) {
  JsonReader r(line, kMaxJsonDepth + 1);
  std::string kind, type;
  bool hasType = false;
  JsonKind typeKind = JsonKind::Null, objectKind = JsonKind::Null;
  std::string_view objectText;
  ObjectFields fields;
  // Depth is judged on the brackets alone, before anything else, as
  // decodeLine judges it.
  auto refused = [line] {
    if (nestedDeeperThan(line, kMaxJsonDepth + 1)) {
      return util::fail(fmt::format("the event is nested deeper than {} levels", kMaxJsonDepth));
    }
    return util::fail("the event is not a JSON object");
  };
  if (r.peek() != JsonKind::Object) return refused();
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    if (key == "kind" || key == "type") {
      bool isType = key == "type";
      std::string& out = isType ? type : kind;
      out.clear();
      JsonKind k = r.peek();
      if (isType) {
        hasType = true;
        typeKind = k;
      }
      std::string_view value;
      if (k == JsonKind::String ? r.readString(value) : r.skip()) out = value;
    } else if (key == "object") {
      objectKind = r.peek();
      size_t begin = r.offset();
      if (objectKind == JsonKind::Object ? readObject(r, fields) : r.skip()) {
        objectText = line.substr(begin, r.offset() - begin);
      }
    } else {
      r.skip();
    }
  }
  if (!r.finish()) return refused();
  if (kind == "Status" && !hasType) return ScannedLine{"", line, Identity{}, std::nullopt, false};
  if (typeKind != JsonKind::String && typeKind != JsonKind::Null)
    return util::fail(mismatch("type", "a string", typeKind));
  // An empty type would read as the Status a server sends instead of a stream.
  if (type.empty()) return util::fail("the event has no type");
  if (objectKind == JsonKind::Null) return util::fail("the event has no object");
  if (objectKind != JsonKind::Object) return util::fail(mismatch("object", "an object", objectKind));
  return ScannedLine{std::move(type), objectText, identityFrom(fields), resourceVersionFrom(fields),
                     fields.initialEventsEnd};
}

}  // namespace quarnctl::kube
