/*
 * Checks the scanner that reads a JSON object's text and reports what it found without handing
 * back a parsed tree. The same objects go through scanObjectText() alone and through scanLine()
 * inside a watch event, and both must keep identical text. Further tests cover repeated keys and
 * the flag telling whether an object names its own type.
 */
#include "kube/object_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/limits.h"
#include "kube/watch_line.h"

namespace quarnctl::kube {
namespace {

using nlohmann::json;

TEST(ObjectScan, KeptTextIsCompactWithoutManagedFieldsAndOtherwiseAsSent) {
  struct Case {
    std::string name;
    std::string object;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whitespace between tokens goes, inside strings it stays",
       "{ \"kind\" : \"K\",\n\t\"metadata\": {\"name\" : \"a b\"},\r\n \"spec\": [ 1 , true, null, -2.5e3 ] }",
       R"({"kind":"K","metadata":{"name":"a b"},"spec":[1,true,null,-2.5e3]})"},
      {"managedFields first, in the middle, last, alone",
       R"({"metadata":{"managedFields":[{"a":{"b":1}}],"name":"a","managedFields":{},"uid":"u","managedFields":"x"},"m2":{"metadata":{"managedFields":1}}})",
       R"({"metadata":{"name":"a","uid":"u"},"m2":{"metadata":{"managedFields":1}}})"},
      {"managedFields only there", R"({"metadata":{"managedFields":[]},"spec":{"managedFields":[1]}})",
       R"({"metadata":{},"spec":{"managedFields":[1]}})"},
      {"a key written with escapes is the key it names",
       R"({"metadata":{"\u006danagedFields":[1],"n\"ame":"a"},"\u006detadata":{"managedFields":2}})",
       R"({"metadata":{"n\"ame":"a"},"\u006detadata":{}})"},
      {"strings with structure in them, escapes kept",
       R"({"a":"{\"managedFields\":[1,2]}, ]","b":"\\","c":"\u00e9\n","d":[[],{},[{}]]})",
       R"({"a":"{\"managedFields\":[1,2]}, ]","b":"\\","c":"\u00e9\n","d":[[],{},[{}]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanned = scanObjectText(c.object, kMaxJsonDepth, true);
    ASSERT_TRUE(scanned) << scanned.error().message();
    std::string text = scanned->text;
    EXPECT_EQ(text, c.want);
    // With exceptions off, a stray or missing comma left by a removal shows up as a discarded
    // value and not as a throw.
    auto parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed, json::parse(c.want));

    // The same object in an event, after another member and before one.
    std::string event = R"({ "type" : "ADDED", "object" : )" + c.object + R"( , "x" : {"object":1} })";
    auto line = scanLine(event);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->object.text, c.want);
  }
}

TEST(ObjectScan, TheLastObjectOfAnEventAsAParserKeepsIt) {
  auto line = scanLine(R"({"object":{"a":1,"metadata":{"name":"a"}},"type":"ADDED","object":{"b":2}})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->object.text, R"({"b":2})");
  // The first object's name must not leak into the result: identity belongs to the object that was
  // kept, and that one has no metadata.
  EXPECT_FALSE(line->object.identity);
}

TEST(ObjectScan, TypeFieldsPresentUnlessAbsentOrEmpty) {
  // A repeated key counts with its last value, so kind "K" followed by "" is missing. Null and 1
  // count as present, because only absent fields and empty strings do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"apiVersion":"v1","kind":"K"})", true}, {R"({"kind":"K"})", false},
      {R"({"apiVersion":"","kind":"K"})", false},  {R"({"apiVersion":"v1","kind":"K","kind":""})", false},
      {R"({"apiVersion":null,"kind":1})", true},
  };
  for (const auto& [object, want] : cases) {
    auto scanned = scanObjectText(object, kMaxJsonDepth, false);
    ASSERT_TRUE(scanned) << object;
    EXPECT_EQ(scanned->hasTypeFields, want) << object;
    EXPECT_EQ(scanned->text, "") << "no text unless asked";
  }
}

}  // namespace
}  // namespace quarnctl::kube
