// A standard Kubernetes status condition, as far as the program reads it:
// one type for the Flux records and for the objects of an inventory.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarnctl::flux {

// The texts view the memory that holds the conditions (a Flux record, an
// inventory object's JSON): they stay valid as long as that is kept.
struct Condition {
  std::string_view type;
  std::string_view status;  // "True", "False" or "Unknown"
  std::int64_t observedGeneration = 0;
  std::string_view lastTransitionTime;  // RFC 3339 text, empty when absent
  std::string_view reason;
  std::string_view message;
};

// The first condition of `type`; nullptr when there is none.
inline const Condition* findCondition(const std::vector<Condition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

}  // namespace quarnctl::flux
