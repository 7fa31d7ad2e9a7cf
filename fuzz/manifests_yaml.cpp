// Manifest YAML streams: aliases cannot expand past the node bound (billion
// laughs), nesting cannot pass the depth bound, and what parses is JSON that
// reads back as the same value (when its keys fit YAML's bound on implicit
// keys: JSON's "key": is one, and YAML refuses one longer than 1024
// characters, as libyaml and go-yaml do).
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "util/yaml_json.h"

using namespace quarnctl;

namespace {

constexpr util::YamlLimits kLimits{.maxNodes = 20'000, .maxDepth = 48};
constexpr size_t kMaxImplicitKey = 1024;

// Nodes, depth and longest key (as JSON text) of a value, walked without
// recursion.
void measure(const nlohmann::json& root, size_t& nodes, size_t& depth, size_t& longestKey) {
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    ++nodes;
    depth = std::max(depth, level);
    if (value->is_object()) {
      for (const auto& [key, child] : value->items()) {
        longestKey = std::max(
            longestKey, nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size());
        pending.emplace_back(&child, level + 1);
      }
    } else if (value->is_array()) {
      for (const auto& child : *value) pending.emplace_back(&child, level + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto docs = util::parseYamlStream(fuzzText(data, size), kLimits);
  if (!docs) {
    FUZZ_CHECK(!docs.error().message().empty());
    return 0;
  }
  size_t nodes = 0;
  for (const auto& doc : *docs) {
    size_t depth = 0;
    size_t longestKey = 0;
    measure(doc, nodes, depth, longestKey);
    FUZZ_CHECK(depth <= kLimits.maxDepth + 1);
    if (longestKey > kMaxImplicitKey) continue;
    auto text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = util::parseYaml(text, kLimits);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == text);
  }
  FUZZ_CHECK(nodes <= kLimits.maxNodes + docs->size());
  return 0;
}
