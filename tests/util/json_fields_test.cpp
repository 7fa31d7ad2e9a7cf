/*
 * Checks the readers that walk a path of keys through a JSON document. The lenient ones turn a
 * missing or mistyped value into an empty result, while the checked ones keep the two apart and
 * describe the mismatch. Most cases read one shared constant document, and tests compare addresses
 * inside it to show that objects, lists and fields are returned in place, not copied.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"

using namespace quarnctl::util;
using nlohmann::json;

namespace {
// Every field here has a shape a reader must survive without throwing.
const json kObject = json::parse(R"({
  "metadata": {"name": "web", "generation": 3, "labels": "not-an-object", "uid": null},
  "spec": {"suspend": true, "replicas": "3", "ratio": 1.5, "big": 18446744073709551615,
           "args": ["a", 1, "b"], "install": {}},
  "list": [1, 2]
})");

// Pulls the error out of a read of whatever value type, so that string, integer and list reads fit
// in one table; a successful read gives nullopt.
template <class T>
std::optional<JsonTypeMismatch> mismatchOf(const Checked<T>& read) {
  if (read) return std::nullopt;
  return read.error();
}
}  // namespace

TEST(JsonFields, LenientReadersTakeMistypedAsAbsent) {
  EXPECT_EQ(stringAt(kObject, {"metadata", "name"}), "web");
  // The number 3 is not converted to "3".
  EXPECT_EQ(stringAt(kObject, {"metadata", "generation"}), "");
  EXPECT_EQ(stringAt(kObject, {"metadata", "labels", "app"}), "");  // through a string
  EXPECT_EQ(stringAt(kObject, {"list", "0"}), "");                  // through an array
  EXPECT_EQ(stringAt(json("text"), {"metadata"}), "");
  EXPECT_EQ(optionalStringAt(kObject, {"metadata", "uid"}), std::nullopt);
  EXPECT_EQ(optionalStringAt(kObject, {"metadata", "name"}), "web");

  EXPECT_EQ(integerAt(kObject, {"metadata", "generation"}), 3);
  // In turn a string, a fraction, a value above INT64_MAX, a boolean and no field at all; the
  // lenient reader answers them alike.
  for (const char* notInt : {"replicas", "ratio", "big", "suspend", "missing"}) {
    EXPECT_EQ(integerAt(kObject, {"spec", notInt}), std::nullopt) << notInt;
  }
  EXPECT_EQ(boolAt(kObject, {"spec", "suspend"}), true);
  EXPECT_EQ(boolAt(kObject, {"spec", "replicas"}), std::nullopt);

  EXPECT_EQ(objectAt(kObject, {"spec", "install"}), &kObject["spec"]["install"]);
  EXPECT_EQ(objectAt(kObject, {"metadata", "labels"}), nullptr);
  EXPECT_EQ(arrayAt(kObject, {"list"}), &kObject["list"]);
  EXPECT_EQ(arrayAt(kObject, {"spec"}), nullptr);
  // An explicit null counts as absent, even for the reader that accepts other types.
  EXPECT_EQ(fieldAt(kObject, {"metadata", "uid"}), nullptr);
  EXPECT_EQ(fieldAt(kObject, {"spec", "ratio"}), &kObject["spec"]["ratio"]);
  // The number between the two strings is skipped without spoiling the rest of the list.
  EXPECT_EQ(stringsAt(kObject, {"spec", "args"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(stringsAt(kObject, {"spec", "install"}).empty());
}

// One rule for integers, for every reader: a number without a fraction that
// fits int64, whatever its JSON spelling.
TEST(JsonFields, AnIntegerIsAWholeNumberThatFitsInt64) {
  // The parser stores 3.0 and 1e300 as doubles, -7 as signed and 7 as unsigned, so the rule must
  // hold across three stored forms. justOver is 2^63, one more than max, and still fits the
  // unsigned form.
  const json cases = json::parse(R"({"int": 7, "negative": -7, "whole": 3.0, "max": 9223372036854775807,
    "fraction": 1.5, "huge": 1e300, "justOver": 9223372036854775808, "text": "3", "bool": true})");
  const std::vector<std::pair<const char*, std::optional<int64_t>>> want = {
      {"int", 7},   {"negative", -7}, {"whole", 3}, {"max", INT64_MAX}, {"fraction", {}},
      {"huge", {}}, {"justOver", {}}, {"text", {}}, {"bool", {}},
  };
  for (const auto& [key, value] : want) {
    EXPECT_EQ(integerAt(cases, {key}), value) << key;
    auto checked = checkedIntegerAt(cases, {key});
    // The keys all exist, so a value that breaks the rule must be an error here and not an empty
    // success.
    EXPECT_EQ(checked.has_value(), value.has_value()) << key;
    if (checked) {
      EXPECT_EQ(*checked, value) << key;
    }
  }
}

TEST(JsonFields, CheckedReadersReportTheMismatch) {
  EXPECT_EQ(checkedStringAt(kObject, {"metadata", "name"}).value(), "web");
  // Null and a missing parent are successes holding nothing: nullopt for strings, nullptr for
  // lists. An error is kept for a value that is there with the wrong type.
  EXPECT_EQ(checkedStringAt(kObject, {"metadata", "uid"}).value(), std::nullopt);
  EXPECT_EQ(checkedStringAt(kObject, {"absent", "name"}).value(), std::nullopt);
  EXPECT_EQ(checkedIntegerAt(kObject, {"metadata", "generation"}).value(), 3);
  EXPECT_EQ(checkedArrayAt(kObject, {"absent"}).value(), nullptr);
  EXPECT_EQ(checkedObjectAt(kObject, {"spec", "install"}).value(), &kObject["spec"]["install"]);

  struct Case {
    std::optional<JsonTypeMismatch> mismatch;
    std::string message;
    // Where the walk stopped, which may be short of the path's end. For metadata.labels.app the
    // message names the whole path, but found points at labels, the string that could not be
    // entered.
    const json* found;
  } cases[] = {
      {mismatchOf(checkedStringAt(kObject, {"metadata", "generation"})),
       "metadata.generation: expected a string, got number", &kObject["metadata"]["generation"]},
      {mismatchOf(checkedIntegerAt(kObject, {"spec", "ratio"})), "spec.ratio: expected an integer, got number",
       &kObject["spec"]["ratio"]},
      {mismatchOf(checkedStringAt(kObject, {"metadata", "labels", "app"})),
       "metadata.labels.app: expected an object, got string", &kObject["metadata"]["labels"]},
      {mismatchOf(checkedArrayAt(kObject, {"spec", "install"})), "spec.install: expected a list, got object",
       &kObject["spec"]["install"]},
      {mismatchOf(checkedFieldAt(kObject, {"list", "x"})), "list.x: expected an object, got array", &kObject["list"]},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.mismatch) << c.message;
    EXPECT_EQ(c.mismatch->message(), c.message);
    // Compares addresses, so an equal value elsewhere in the document would not pass.
    EXPECT_EQ(c.mismatch->found, c.found) << c.message;
  }
}

TEST(JsonFields, ToResultCarriesTheMismatchMessage) {
  auto bad = toResult(checkedStringAt(kObject, {"spec", "suspend"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "spec.suspend: expected a string, got boolean");
  EXPECT_EQ(toResult(checkedStringAt(kObject, {"metadata", "name"})).value(), "web");
}
