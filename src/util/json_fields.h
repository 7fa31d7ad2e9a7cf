// Reads of JSON that comes from outside the program (a cluster, a file, a
// plugin's output). Such data may lack any field or carry one of another type
// than its schema says; none of these readers throws.
//
// A path names nested object members: {"metadata", "name"}. Stepping through
// a value that is not an object, like a missing member or null, ends the read.
//
// Two kinds of readers:
//  - lenient ones (`stringAt`, `integerAt`, ...) read a missing or mistyped
//    value as absent, for data where a wrong field should not stop the work;
//  - checked ones (`checkedStringAt`, ...) read a missing or null value as
//    absent but report a mistyped one (or a step through a non-object), for
//    data whose shape is validated and whose errors are shown to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quarnctl::util {

using JsonPath = std::initializer_list<std::string_view>;

// "metadata.name"
std::string dottedPath(JsonPath path);

// --- Lenient readers ---------------------------------------------------------

// The value at `path`; nullptr when it or a step to it is absent, null or
// not an object.
const nlohmann::json* fieldAt(const nlohmann::json& value, JsonPath path);
// The text at `path`, or "" when absent or not text.
std::string stringAt(const nlohmann::json& value, JsonPath path);
// The text at `path`, or nullopt when absent or not text.
std::optional<std::string> optionalStringAt(const nlohmann::json& value, JsonPath path);
// An integer (isInt64) that fits int64.
std::optional<int64_t> integerAt(const nlohmann::json& value, JsonPath path);
std::optional<bool> boolAt(const nlohmann::json& value, JsonPath path);
// The object or array at `path`, or nullptr when absent or of another type.
const nlohmann::json* objectAt(const nlohmann::json& value, JsonPath path);
const nlohmann::json* arrayAt(const nlohmann::json& value, JsonPath path);
// The text elements of the array at `path` (other elements skipped).
std::vector<std::string> stringsAt(const nlohmann::json& value, JsonPath path);

// The one rule for integers: a number without a fraction that fits int64.
// 3.0 counts, as encoders in other languages write integers that way and
// Kubernetes converts such a value into an integer field; 1.5 and "1" do not.
bool isInt64(const nlohmann::json& value);
// The value of a number for which isInt64 holds.
int64_t int64Of(const nlohmann::json& value);

// --- Checked readers ---------------------------------------------------------

enum class JsonType { Object, Array, String, Integer, Bool };

// "an object", "a list", "a string", "an integer", "a boolean".
std::string_view describe(JsonType type);

// A value of another type than expected. `found` points into the document
// read: the mistyped value itself, or the non-object a step went through.
struct JsonTypeMismatch {
  std::string path;  // the whole path read, dotted
  JsonType expected;
  const nlohmann::json* found;

  // "spec.install.crds: expected a string, got number"
  std::string message() const;
};

template <class T>
using Checked = std::expected<T, JsonTypeMismatch>;

// A checked read whose mismatch becomes an Error with the message above.
template <class T>
Result<T> toResult(Checked<T> read) {
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// The value at `path`, nullptr when absent or null.
Checked<const nlohmann::json*> checkedFieldAt(const nlohmann::json& value, JsonPath path);
// The value at `path` when it is of `type`, nullptr when absent or null.
Checked<const nlohmann::json*> checkedAt(const nlohmann::json& value, JsonPath path, JsonType type);
Checked<std::optional<std::string>> checkedStringAt(const nlohmann::json& value, JsonPath path);
Checked<std::optional<int64_t>> checkedIntegerAt(const nlohmann::json& value, JsonPath path);
// The array at `path`, nullptr when absent or null.
Checked<const nlohmann::json*> checkedArrayAt(const nlohmann::json& value, JsonPath path);
Checked<const nlohmann::json*> checkedObjectAt(const nlohmann::json& value, JsonPath path);

}  // namespace quarnctl::util
