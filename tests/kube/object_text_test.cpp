/*
 * Checks the functions that return an object's compact text as a plain string, with whitespace
 * between tokens and managedFields removed. Each sample is compacted alone and again as the object
 * of a watch event, and the two results must match byte for byte.
 */
#include "kube/object_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnctl::kube {
namespace {

using nlohmann::json;

TEST(ObjectText, CompactWithoutManagedFieldsAndOtherwiseAsSent) {
  struct Case {
    std::string name;
    std::string object;
    std::string want;
  };
  // Removing a member must also take the right comma with it, which is why managedFields stands
  // first, between others and last within one object. Braces, commas and the key's name inside a
  // string value are plain text and must not steer the removal.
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
    std::string text = compactObjectText(c.object);
    EXPECT_EQ(text, c.want);
    auto parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    // Parsing both sides again confirms that the kept text is still valid JSON with the expected
    // content.
    EXPECT_EQ(parsed, json::parse(c.want));

    // The same object in an event, after another member and before one.
    std::string event = R"({ "type" : "ADDED", "object" : )" + c.object + R"( , "x" : {"object":1} })";
    EXPECT_EQ(compactEventObjectText(event), c.want);
  }
}

TEST(ObjectText, TheLastObjectOfAnEventAsAParserKeepsIt) {
  // Parsers commonly let the last duplicate key win, so the text kept must be {"b":2} to agree
  // with a parsed event.
  EXPECT_EQ(compactEventObjectText(R"({"object":{"a":1},"type":"ADDED","object":{"b":2}})"), R"({"b":2})");
  // An event with no object member gives an empty string, which no real object's text can be.
  EXPECT_EQ(compactEventObjectText(R"({"kind":"Status","code":410})"), "");
}

}  // namespace
}  // namespace quarnctl::kube
