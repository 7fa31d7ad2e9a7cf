#include "inventory/status.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/rfc3339.h"
#include "util/yaml_json.h"

using namespace quarnctl;
using nlohmann::json;

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QUARNCTL_SOURCE_DIR) + "/tests/fixtures/inventory/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ResourceStatus, TableOfObjects) {
  auto cases = util::parseYamlStream(readFixture("status_cases.yaml"));
  ASSERT_TRUE(cases) << cases.error().message();
  ASSERT_GT(cases->size(), 60u);
  auto now = *util::parseRFC3339("2026-01-01T00:00:20Z");
  for (const auto& c : *cases) {
    std::string name = c.at("name");
    auto got = inventory::computeResourceStatus(c.at("object"), now);
    if (c.contains("error")) {
      ASSERT_FALSE(got) << name << ": got " << got->status << " " << got->message;
      EXPECT_EQ(got.error().message(), c["error"].get<std::string>()) << name;
      continue;
    }
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(got->status, c["want"][0].get<std::string>()) << name;
    EXPECT_EQ(got->message, c["want"][1].get<std::string>()) << name;
  }
}

TEST(ResourceStatus, ReadsConditionsInOrder) {
  auto obj = json::parse(R"({"status":{"conditions":[
      {"type":"Ready","status":"False","reason":"Failing","message":"m1","lastTransitionTime":"x"},
      {"type":"Healthy","status":"True"},
      {"type":"Odd","reason":null}]}})");
  auto got = inventory::readConditions(obj);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].type, "Ready");
  EXPECT_EQ((*got)[0].status, "False");
  EXPECT_EQ((*got)[0].reason, "Failing");
  EXPECT_EQ((*got)[0].message, "m1");
  EXPECT_EQ((*got)[1].type, "Healthy");
  EXPECT_EQ((*got)[1].reason, "");
  EXPECT_EQ((*got)[2].type, "Odd");

  EXPECT_TRUE(inventory::readConditions(json::parse(R"({"kind":"X"})"))->empty());
  EXPECT_TRUE(inventory::readConditions(json::parse(R"({"status":{"conditions":null}})"))->empty());
  auto bad = inventory::readConditions(json::parse(R"({"status":{"conditions":[1]}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "status.conditions[0]: expected an object, got number");
  EXPECT_FALSE(inventory::readConditions(json::parse(R"({"status":"broken"})")));
}
