#include "inventory/resources.h"

#include "inventory/clients.h"
#include "kube/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/logger.h"

using namespace quarnctl;
using namespace quarnctl::inventory;
using nlohmann::json;

TEST(ResourceIndex, LinksOwnersAndEventsInFetchOrder) {
  std::vector<std::string> logs;
  util::setLogSink([&](std::string_view line) { logs.emplace_back(line); });
  auto make = [](const char* text) { return makeNode(json::parse(text)); };
  std::vector<NodePtr> fetched = {
      make(R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"a","uid":"owner-a"}})"),
      make(R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"b","uid":"owner-b"}})"),
      make(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p2","uid":"p2",
          "ownerReferences":[{"uid":"owner-a"},{"uid":"owner-b"}]}})"),
      make(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p1","uid":"p1",
          "ownerReferences":[{"uid":"owner-a"},{"uid":"elsewhere"}]}})"),
      make(R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":"e1","uid":"e1"},
          "regarding":{"uid":"p1"},"reason":"Pulled","note":"pulled"})"),
      make(R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":"e2","uid":"e2"},
          "regarding":{"uid":"p1"},"reason":7})"),
      make(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"core","uid":"e3"},"involvedObject":{"uid":"p1"}})"),
  };
  ResourcesMap map;
  for (const auto& n : fetched) map[n->uid()] = n;
  linkResources(map, fetched);
  util::setLogSink(nullptr);

  auto names = [](const std::vector<NodePtr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->name());
    return out;
  };
  EXPECT_EQ(names(map["owner-a"]->owned), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(names(map["owner-b"]->owned), (std::vector<std::string>{"p2"}));
  EXPECT_EQ(map["owner-a"]->owned[0], map["owner-b"]->owned[0]);  // one node, shared
  ASSERT_EQ(map["p1"]->events.size(), 1u);
  EXPECT_EQ(map["p1"]->events[0].name, "e1");
  EXPECT_EQ(map["p1"]->events[0].note, "pulled");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Failed to convert Event: reason: expected a string, got number\n"), std::string::npos)
      << logs[0];
  EXPECT_EQ(logs[0].back(), '\n');
  EXPECT_NE(logs[0][logs[0].size() - 2], '\n');
}

TEST(InventoryClients, GetClientSwitchesRateLimitsOffAndSilencesWarnings) {
  kube::Config settings;
  settings.host = "https://127.0.0.1:1";
  auto client = GetClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(settings.qps, -1);
  EXPECT_EQ(settings.burst, -1);
  ASSERT_TRUE(settings.warningHandler);
  std::vector<std::string> logs;
  util::setLogSink([&](std::string_view line) { logs.emplace_back(line); });
  settings.warningHandler(299, "-", "deprecated");
  util::setLogSink(nullptr);
  EXPECT_TRUE(logs.empty());
}
