#include "kube/list_decoder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
