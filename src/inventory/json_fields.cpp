/*
 * Follows the keys one by one and gives up with an empty text at the first step that is missing or
 * not an object.
 */
#include "inventory/json_fields.h"

#include <nlohmann/json.hpp>

namespace quarnctl::inventory {

std::string stringAt(const nlohmann::json& object, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &object;
  for (const char* key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

}  // namespace quarnctl::inventory
