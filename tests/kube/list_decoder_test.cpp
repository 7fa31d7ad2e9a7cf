#include "kube/list_decoder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/object_scan.h"

namespace quarnctl::kube {
namespace {

using nlohmann::json;

// The same list decoded in one piece and in chunks of every size must give
// the items a full parse gives.
TEST(ListDecoder, ChunkBoundariesNeverChangeTheResult) {
  std::vector<std::string> bodies = {
      // Real API server order: items before kind and metadata, items without kind.
      R"({"apiVersion":"v1","items":[{"metadata":{"name":"a","annotations":{"x":"}]{[\"items\":[","items":"no"}},"data":{"k":"\\\""}},{"metadata":{"name":"b"}}],"kind":"ConfigMapList","metadata":{"resourceVersion":"7","continue":"c"}})",
      // Metadata first, nested "items" keys inside items, whitespace everywhere.
      "{ \"kind\" : \"KustomizationList\" ,\n \"apiVersion\":\"kustomize.toolkit.fluxcd.io/v1\", "
      "\"metadata\":{\"resourceVersion\":\"9\"},\n"
      " \"items\" : [ "
      "{\"kind\":\"Kustomization\",\"status\":{\"inventory\":{\"items\":[{\"id\":\"x\"}]}},\"metadata\":{\"name\":"
      "\"k\"}} ,\n"
      " {\"metadata\":{\"name\":\"\\u00e9t\\u00e9\"}} ] }",
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})",
      R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":null})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    json full = json::parse(body);
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
      ListDecoder d;
      for (size_t i = 0; i < body.size(); i += chunk) ASSERT_TRUE(d.feed(std::string_view(body).substr(i, chunk)));
      auto r = d.finish();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      size_t n = full["items"].is_array() ? full["items"].size() : 0;
      ASSERT_EQ(r->items.size(), n);
      std::string kind = full["kind"];
      kind.resize(kind.size() - 4);
      for (size_t i = 0; i < n; ++i) {
        json expected = full["items"][i];
        if (!expected.contains("kind")) expected["kind"] = kind;
        if (!expected.contains("apiVersion")) expected["apiVersion"] = full["apiVersion"];
        EXPECT_EQ(r->items[i], expected);
      }
      EXPECT_EQ(r->resourceVersion, full["metadata"].value("resourceVersion", ""));
      EXPECT_EQ(r->continueToken, full["metadata"].value("continue", ""));
    }
  }
}

TEST(ListDecoder, TruncatedOrBrokenBodiesFail) {
  for (std::string body : {R"({"kind":"PodList","items":[{"a":1},{"b":)", R"({"kind":"PodList","items":[{"a":}]})",
                           R"(not json at all)", R"({"kind":"PodList","items":[{"a":"unterminated}]})"}) {
    SCOPED_TRACE(body);
    ListDecoder d;
    auto fed = d.feed(body);
    EXPECT_FALSE(fed.has_value() && d.finish().has_value());
  }
}

}  // namespace
}  // namespace quarnctl::kube

namespace quarnctl::kube {
namespace {

// A server's list that is too big, too deep or of the wrong shape is an
// error (for the list, or for the one item), never an abort or a recursion.
TEST(ListDecoder, BoundsAndWrongTypesAreErrorsNotCrashes) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  {
    ListDecoder d;
    ASSERT_TRUE(d.feed(R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"a"}},{"data":)" + deep +
                       R"(},{"metadata":{"name":"b"}}]})"));
    auto r = d.finish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->items.size(), 2u);
    ASSERT_EQ(r->rejectedItems.size(), 1u);
    EXPECT_EQ(r->rejectedItems[0].message(), "item 1 of the list is nested deeper than 1000 levels");
  }
  for (std::string body : {R"({"apiVersion":5,"items":[]})", R"({"kind":["x"],"items":[]})",
                           R"({"metadata":{"resourceVersion":7},"items":[]})", R"({"metadata":"x","items":[]})"}) {
    ListDecoder d;
    ASSERT_TRUE(d.feed(body));
    auto r = d.finish();
    EXPECT_FALSE(r.has_value()) << body;
  }
  {
    // An item over its bound streams by in small chunks and is left out
    // alone, whichever chunk it starts and ends in.
    std::string body = R"({"items":[{"metadata":{"name":"a"}},{"data":")" + std::string(300, 'x') +
                       R"("},{"metadata":{"name":"b"}}]})";
    ListDecoder d(kMaxListBodyBytes, kMaxJsonDepth, 100);
    for (size_t at = 0; at < body.size(); at += 7) ASSERT_TRUE(d.feed(std::string_view(body).substr(at, 7)));
    auto r = d.finish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[1]["metadata"]["name"], "b");
    ASSERT_EQ(r->rejectedItems.size(), 1u);
    EXPECT_EQ(r->rejectedItems[0].message(), "item 1 of the list is larger than the limit of 100 bytes");
  }
  ListDecoder outside;
  EXPECT_FALSE(outside.feed(R"({"metadata":)" + deep + "}").has_value());
  ListDecoder small(64);
  EXPECT_TRUE(small.feed(std::string(64, ' ')).has_value());
  auto over = small.feed(" ");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the list response from the server is larger than the limit of 64 bytes");
}

}  // namespace
}  // namespace quarnctl::kube

namespace quarnctl::kube {
namespace {

// Streamed items reach the sink while the body is still coming, as their
// bytes: an item with its own apiVersion and kind at its last byte, whatever
// the order of the list's own fields; one that lacks them as soon as the
// list's type is known, else at the end.
TEST(ListDecoder, StreamedItemsArriveAsTheyCompleteWithTheirBytes) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<size_t> seenAfterItem;  // items taken once item i's last byte was fed
    std::vector<bool> filled;           // the item's type came from the list
  };
  const std::string cr = R"({"apiVersion":"g/v1","kind":"K","metadata":{"name":"a"}})";
  const std::string bare = R"({"metadata":{"name":"b"}})";
  const std::vector<Case> cases = {
      {"a custom resource list, its kind after the items",
       R"({"apiVersion":"g/v1","items":[)" + cr + "," + cr + R"(],"kind":"KList","metadata":{}})",
       {1, 2},
       {false, false}},
      {"items without their type, the list's type first",
       R"({"apiVersion":"v1","kind":"PodList","metadata":{},"items":[)" + bare + "," + cr + "]}",
       {1, 2},
       {true, false}},
      {"items without their type, the list's type after them",
       R"({"apiVersion":"v1","items":[)" + bare + "," + cr + R"(],"kind":"PodList","metadata":{}})",
       {0, 1},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> seen;
    std::vector<bool> filled;
    ListDecoder d;
    // As the watch cache takes them.
    d.streamItemsTo([&](const ListItem& item) -> util::Result<ListItemUse> {
      auto scanned = scanObjectText(item.text, kMaxJsonDepth, true);
      if (!scanned) return util::fail(scanned.error());
      if (!scanned->hasTypeFields && !item.typeKnown) return ListItemUse::HoldBack;
      EXPECT_EQ(json::parse(scanned->text), json::parse(item.text));
      filled.push_back(!scanned->hasTypeFields);
      seen.push_back(json::parse(scanned->hasTypeFields ? scanned->text
                                                        : withListType(scanned->text, item.apiVersion, item.kind)));
      return ListItemUse::Taken;
    });
    // Fed up to the end of each item in turn.
    size_t from = 0;
    for (size_t i = 0; i < c.seenAfterItem.size(); ++i) {
      size_t end = c.body.find("}}", from) + 2;
      ASSERT_TRUE(d.feed(std::string_view(c.body).substr(from, end - from)));
      from = end;
      EXPECT_EQ(seen.size(), c.seenAfterItem[i]) << "after item " << i;
    }
    ASSERT_TRUE(d.feed(std::string_view(c.body).substr(from)));
    auto r = d.finish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->items.empty());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(filled, c.filled);
    for (const auto& item : seen) {
      EXPECT_FALSE(item.value("apiVersion", "").empty());
      EXPECT_FALSE(item.value("kind", "").empty());
    }
  }
}

// What the sink refuses fails the list, as a broken item of a list read
// whole does.
TEST(ListDecoder, AnItemTheSinkRefusesFailsTheList) {
  ListDecoder d;
  d.streamItemsTo([](const ListItem&) -> util::Result<ListItemUse> { return util::fail("broken item"); });
  auto fed = d.feed(R"({"kind":"KList","apiVersion":"v1","items":[{"a":1}]})");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(), "broken item");
}

}  // namespace
}  // namespace quarnctl::kube
