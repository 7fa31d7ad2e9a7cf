/*
 * Reads an object's identity, resourceVersion and a few flags in one pass of a JsonReader, which
 * can copy the compact text along the way. scanObject() walks the top-level members and collects
 * findings in Fields; identityFrom() and resourceVersionFrom() turn them into results after the
 * walk. A metadata field of the wrong type is therefore recorded while the scan goes on, whereas a
 * reader failure ends it.
 */
#include "kube/object_scan.h"

#include <fmt/format.h>

namespace quarnctl::kube {

namespace {

using util::JsonKind;
using util::JsonReader;

// What is read of the object before the answers are made of it.
struct Fields {
  struct Text {
    std::optional<std::string> value;
    std::string error;  // of a value that is not a string
  };
  bool hasMetadata = false;
  std::optional<JsonKind> metadataMismatch;  // metadata is neither an object nor null
  Text name, ns, uid, resourceVersion;
  bool initialEventsEnd = false;
  // Whether apiVersion and kind, as last given, are anything but absent or "".
  bool apiVersion = false, kind = false;
};

// A text member of metadata: a string, or null (absent), or a mismatch.
bool readText(JsonReader& r, std::string_view key, Fields::Text& field) {
  // Starting afresh drops the value or error of an earlier occurrence: "name": 5 followed by
  // "name": "web" ends as web without an error.
  field = {};
  JsonKind kind = r.peek();
  if (kind == JsonKind::String) {
    std::string_view value;
    if (!r.readString(value)) return false;
    field.value = std::string(value);
    return true;
  }
  if (kind != JsonKind::Null) field.error = util::typeMismatch(fmt::format("metadata.{}", key), "a string", kind);
  return r.skip();
}

bool readAnnotations(JsonReader& r, Fields& f) {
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
      // A later value of another type overrides an earlier "true".
      if (wanted) f.initialEventsEnd = false;
      if (!r.skip()) return false;
    }
  }
  return !r.failed();
}

bool readMetadata(JsonReader& r, Fields& f) {
  // A repeated metadata replaces the earlier one whole: {"name":"a"} followed by {"uid":"u"}
  // leaves no name rather than a mix of both.
  f.hasMetadata = false;
  f.metadataMismatch.reset();
  f.name = f.ns = f.uid = f.resourceVersion = {};
  f.initialEventsEnd = false;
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
              : key == "managedFields"   ? r.leaveOutMember()
                                         : r.skip();
    if (!ok) return false;
  }
  return !r.failed();
}

// apiVersion or kind: present unless absent or the empty string.
bool readTypeField(JsonReader& r, bool& present) {
  // Null or a number counts as present, as it does for lacks() in list_decoder.cpp: the list's
  // value stands in only for an absent or empty field.
  if (r.peek() != JsonKind::String) {
    present = true;
    return r.skip();
  }
  std::string_view value;
  if (!r.readString(value)) return false;
  present = !value.empty();
  return true;
}

util::Result<Identity> identityFrom(const Fields& f) {
  if (f.metadataMismatch) return util::fail(util::typeMismatch("metadata", "an object", *f.metadataMismatch));
  if (!f.hasMetadata) return util::fail("the object has no metadata");
  // Wrong types are reported before a missing name, so a numeric name gives the type error. A
  // missing uid or resourceVersion is no error and becomes empty.
  for (const auto* field : {&f.name, &f.ns, &f.uid, &f.resourceVersion}) {
    if (!field->error.empty()) return util::fail(field->error);
  }
  Identity out{f.name.value.value_or(""), f.uid.value.value_or(""), f.resourceVersion.value.value_or("")};
  if (out.key.empty()) return util::fail("the object has no metadata.name");
  // Name web in namespace default gives the key default/web; without a namespace the key is just
  // web.
  if (f.ns.value && !f.ns.value->empty()) out.key = *f.ns.value + "/" + out.key;
  return out;
}

// Needs neither a name nor metadata, so a bookmark that identityFrom() refuses can still give its
// version.
util::Result<std::optional<std::string>> resourceVersionFrom(const Fields& f) {
  if (f.metadataMismatch)
    return util::fail(util::typeMismatch("metadata.resourceVersion", "an object", *f.metadataMismatch));
  if (!f.resourceVersion.error.empty()) return util::fail(f.resourceVersion.error);
  return f.resourceVersion.value;
}

}  // namespace

bool scanObject(JsonReader& r, ScannedObject& out, bool keepText) {
  out.text.clear();
  r.copyTo(keepText ? &out.text : nullptr);
  Fields f;
  r.beginObject();
  for (std::string_view key; r.nextMember(key);) {
    bool ok = key == "metadata"     ? readMetadata(r, f)
              : key == "apiVersion" ? readTypeField(r, f.apiVersion)
              : key == "kind"       ? readTypeField(r, f.kind)
                                    : r.skip();
    if (!ok) break;
  }
  // The reader holds a pointer to out.text, which belongs to the caller, so copying is switched
  // off before either return.
  r.copyTo(nullptr);
  // On failure out may hold partial text and its other fields are not updated, so the caller must
  // not use it.
  if (r.failed()) return false;
  out.identity = identityFrom(f);
  out.resourceVersion = resourceVersionFrom(f);
  out.initialEventsEnd = f.initialEventsEnd;
  out.hasTypeFields = f.apiVersion && f.kind;
  return true;
}

util::Result<ScannedObject> scanObjectText(std::string_view text, size_t maxDepth, bool keepText) {
  JsonReader r(text, maxDepth);
  ScannedObject out;
  // Compacting only leaves bytes out, so the input's size is enough room for the whole text.
  if (keepText) out.text.reserve(text.size());
  // The order matters: scanObject() expects the reader to stand at an object, and finish() can
  // check for trailing content only once that object is read.
  if (r.peek() != JsonKind::Object || !scanObject(r, out, keepText) || !r.finish()) {
    return util::fail(r.failed() ? r.error() : "not a JSON object");
  }
  if (keepText) out.text.shrink_to_fit();
  return out;
}

}  // namespace quarnctl::kube
