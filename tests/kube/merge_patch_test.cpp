/*
 * Checks merge patches in two ways from one table: the patch built from base and modified must
 * equal the expected one exactly, and applying it to base must give modified back. The first check
 * keeps patches minimal, the second proves them sufficient.
 */
#include "kube/merge_patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarnctl::kube {
namespace {

using nlohmann::json;

TEST(MergePatch, CreateAndApplyRoundTrip) {
  struct Case {
    const char* name;
    json base;
    json modified;
    json patch;
  };
  // No modified document holds a null, because a merge patch reads null as removal and the round
  // trip could not restore it.
  std::vector<Case> cases = {
      {"equal documents", json{{"a", 1}}, json{{"a", 1}}, json::object()},
      {"added member", json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, json{{"b", 2}}},
      {"removed member becomes null", json{{"a", 1}, {"b", 2}}, json{{"a", 1}}, json{{"b", nullptr}}},
      {"changed scalar", json{{"a", 1}}, json{{"a", "x"}}, json{{"a", "x"}}},
      {"nested objects merge", json::parse(R"({"metadata":{"name":"n","annotations":{"k1":"v1","k2":"v2"}}})"),
       json::parse(R"({"metadata":{"name":"n","annotations":{"k1":"v1","k3":"v3"}}})"),
       json::parse(R"({"metadata":{"annotations":{"k2":null,"k3":"v3"}}})")},
      {"arrays are replaced whole", json{{"l", {1, 2, 3}}}, json{{"l", {1, 3}}}, json{{"l", {1, 3}}}},
      {"object replaced by scalar", json{{"o", {{"x", 1}}}}, json{{"o", 5}}, json{{"o", 5}}},
      {"annotations added where there were none", json::parse(R"({"metadata":{"name":"n"}})"),
       json::parse(R"({"metadata":{"name":"n","annotations":{"a":"1"}}})"),
       json::parse(R"({"metadata":{"annotations":{"a":"1"}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json patch = createMergePatch(c.base, c.modified);
    EXPECT_EQ(patch, c.patch);
    json applied = c.base;
    // The JSON library's own merge_patch applies the result in place, hence the copy, and serves
    // as an independent judge of it.
    applied.merge_patch(patch);
    EXPECT_EQ(applied, c.modified);
  }
}

}  // namespace
}  // namespace quarnctl::kube
