/*
 * Looks up values in parsed JSON by a path of member names and converts them to C++ types. Each
 * read goes through walk(), which tells an absent value from a step through a non-object;
 * checkedAt() adds the test of the type. The lenient readers drop the mismatch that the checked
 * ones pass on. Pointers returned, and the one inside a mismatch, point into the caller's
 * document, which must outlive them.
 */
#include "util/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnctl::util {

using nlohmann::json;

// Keys are joined as they stand: {"a.b"} and {"a", "b"} give the same text.
std::string dottedPath(JsonPath path) {
  std::string out;
  for (auto key : path) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

namespace {

bool hasType(const json& value, JsonType type) {
  switch (type) {
    case JsonType::Object: return value.is_object();
    case JsonType::Array: return value.is_array();
    case JsonType::String: return value.is_string();
    case JsonType::Integer: return isInt64(value);
    case JsonType::Bool: return value.is_boolean();
  }
  return false;
}

// The value at `path` (nullptr when absent or null), or the non-object that a
// step would go through.
Checked<const json*> walk(const json& value, JsonPath path) {
  const json* cur = &value;
  for (auto key : path) {
    // Null is tested before the object check, so it reads as absent: for the path a.b, {"a": null}
    // gives nullptr, while {"a": 5} gives a mismatch that holds the 5.
    if (cur->is_null()) return nullptr;
    if (!cur->is_object()) return std::unexpected(JsonTypeMismatch{dottedPath(path), JsonType::Object, cur});
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  // A null at the end of the path is absent as well, so callers never see a JSON null. An empty
  // path yields `value` itself.
  return cur->is_null() ? nullptr : cur;
}

// Folds absent and mistyped into one nullptr.
const json* leniently(const json& value, JsonPath path, JsonType type) {
  auto found = checkedAt(value, path, type);
  return found ? *found : nullptr;
}

}  // namespace

Checked<const json*> checkedAt(const json& value, JsonPath path, JsonType type) {
  auto found = walk(value, path);
  // The order matters: `*found` may be read only when there is no error, and `**found` only when
  // the value is present.
  if (found && *found && !hasType(**found, type)) {
    return std::unexpected(JsonTypeMismatch{dottedPath(path), type, *found});
  }
  return found;
}

bool isInt64(const json& value) {
  // Must come first: is_number_integer() holds for unsigned values too and would let
  // 9223372036854775808 through.
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(INT64_MAX);
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  // -2^63 and 2^63 are exact doubles; every integral double between them fits.
  const double d = value.get<double>();
  // The range is tested before the cast, which is undefined for a double that int64 cannot hold;
  // NaN fails the comparisons. 3.0 survives the round trip, 1.5 comes back as 1.0 and is refused.
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == static_cast<double>(static_cast<int64_t>(d));
}

// Call it only after isInt64() has held: the cast has no range check of its own, and get() throws
// for a value that is no number.
int64_t int64Of(const json& value) {
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  return value.get<int64_t>();
}

const json* fieldAt(const json& value, JsonPath path) {
  auto found = walk(value, path);
  return found ? *found : nullptr;
}

// An empty string and an absent one look the same here; optionalStringAt() tells them apart.
std::string stringAt(const json& value, JsonPath path) { return optionalStringAt(value, path).value_or(""); }

std::optional<std::string> optionalStringAt(const json& value, JsonPath path) {
  const json* found = leniently(value, path, JsonType::String);
  if (!found) return std::nullopt;
  return found->get<std::string>();
}

std::optional<int64_t> integerAt(const json& value, JsonPath path) {
  const json* found = leniently(value, path, JsonType::Integer);
  if (!found) return std::nullopt;
  return int64Of(*found);
}

std::optional<bool> boolAt(const json& value, JsonPath path) {
  const json* found = leniently(value, path, JsonType::Bool);
  if (!found) return std::nullopt;
  return found->get<bool>();
}

const json* objectAt(const json& value, JsonPath path) { return leniently(value, path, JsonType::Object); }

const json* arrayAt(const json& value, JsonPath path) { return leniently(value, path, JsonType::Array); }

// Keeps order and duplicates: ["a", 1, "a"] gives two entries. An absent or mistyped list gives an
// empty vector.
std::vector<std::string> stringsAt(const json& value, JsonPath path) {
  std::vector<std::string> out;
  if (const json* list = arrayAt(value, path)) {
    for (const auto& item : *list) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::string_view describe(JsonType type) {
  switch (type) {
    case JsonType::Object: return "an object";
    case JsonType::Array: return "a list";
    case JsonType::String: return "a string";
    case JsonType::Integer: return "an integer";
    case JsonType::Bool: return "a boolean";
  }
  return "a value";
}

// Reads through `found`, so it must run while the document is still alive.
std::string JsonTypeMismatch::message() const {
  return fmt::format("{}: expected {}, got {}", path, describe(expected), found->type_name());
}

// Any type is accepted at the end of the path; only a step through a non-object is an error.
Checked<const json*> checkedFieldAt(const json& value, JsonPath path) { return walk(value, path); }

Checked<std::optional<std::string>> checkedStringAt(const json& value, JsonPath path) {
  auto found = checkedAt(value, path, JsonType::String);
  if (!found) return std::unexpected(found.error());
  // No error but a null pointer: the value is absent, which is a successful read of nothing.
  if (!*found) return std::nullopt;
  return (*found)->get<std::string>();
}

// A number that isInt64() refuses, such as 1.5, is a mismatch here: "expected an integer, got
// number".
Checked<std::optional<int64_t>> checkedIntegerAt(const json& value, JsonPath path) {
  auto found = checkedAt(value, path, JsonType::Integer);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return int64Of(**found);
}

Checked<const json*> checkedArrayAt(const json& value, JsonPath path) {
  return checkedAt(value, path, JsonType::Array);
}

Checked<const json*> checkedObjectAt(const json& value, JsonPath path) {
  return checkedAt(value, path, JsonType::Object);
}

}  // namespace quarnctl::util
