// A list's items reach the caller one by one while the response streams in,
// instead of a page of parsed items at its end.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/eventually.h"
#include "../support/loopback_http_server.h"
#include "kube/client.h"
#include "kube/config.h"

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;
using quarnctl::testing::eventually;

TEST(ClientList, ItemsReachTheCallerWhileTheListStreams) {
  const std::string item = R"({"apiVersion":"g/v1","kind":"K","metadata":{"name":"a"}})";
  std::atomic<size_t> seen = 0;
  std::atomic<bool> firstSeenBeforeTheRest = false;
  // The server sends the first item, then waits for the caller to have it
  // before it sends the second and ends the list.
  quarnctl::testing::LoopbackHttpServer server([&](int conn) {
    quarnctl::testing::readRequestHead(conn);
    auto send = [conn](const std::string& text) { ::send(conn, text.data(), text.size(), MSG_NOSIGNAL); };
    send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    send(R"({"apiVersion":"g/v1","items":[)" + item);
    firstSeenBeforeTheRest = eventually([&] { return seen.load() == 1; }, 10s);
    send("," + item + R"(],"kind":"KList","metadata":{"resourceVersion":"5"}})");
  });
  ConnectionOptions o;
  o.server = server.url();
  auto config = loadConfig(o);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto client = Client::create(*config);
  ASSERT_TRUE(client.has_value()) << client.error().message();

  std::vector<std::string> texts;
  auto listed = (*client)->list(util::Context::background(), {"g", "v1", "ks"}, "", {},
                                [&](const ListItem& each) -> util::Result<ListItemUse> {
                                  texts.emplace_back(each.text);
                                  ++seen;
                                  return ListItemUse::Taken;
                                });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(firstSeenBeforeTheRest);
  EXPECT_EQ(seen.load(), 2u);
  EXPECT_EQ(texts, (std::vector<std::string>{item, item}));
  EXPECT_TRUE(listed->items.empty());
  EXPECT_EQ(listed->resourceVersion, "5");
}

}  // namespace
}  // namespace quarnctl::kube
