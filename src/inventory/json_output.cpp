/*
 * Turns the inventory tree into nested JSON, and JSON into YAML. inventoryJson fills a node's own
 * fields through objectJson, then recurses into the tree's items and files each under a list by
 * whether the node owns it. toYaml knows nothing of the inventory and walks any JSON value.
 */
#include "inventory/json_output.h"

#include <algorithm>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "inventory/nodes.h"

namespace quarnctl::inventory {

using nlohmann::json;

namespace {

json conditionJson(const Condition& c) {
  return {{"type", c.type}, {"status", c.status}, {"reason", c.reason}, {"message", c.message}};
}

// The reason of the condition that says why an object is not ready.
std::string readyReason(const unstructuredNode& node) {
  // Conditions are kept only for objects that are not ready, so a ready one has an empty reason.
  for (const auto& c : node.conditions()) {
    if (c.type == "Ready") return std::string(c.reason);
  }
  return "";
}

json objectJson(const unstructuredNode& node) {
  json out = {{"kind", node.kind()},
              {"apiVersion", node.apiVersion()},
              {"namespace", node.namespace_()},
              {"name", node.name()},
              {"status", ""},
              {"reason", readyReason(node)},
              {"message", ""},
              {"conditions", json::array()},
              {"events", json::array()},
              {"children", json::array()}};
  if (node.status()) {
    out["status"] = node.status()->status == kCurrent ? "Ready" : node.status()->status;
    out["message"] = node.status()->message;
  } else {
    out["message"] =
        fmt::format("Failed to compute object {} status: {}", node.namespacedName(), node.status().error().message());
  }
  for (const auto& c : node.conditions()) out["conditions"].push_back(conditionJson(c));
  for (const auto& e : node.events) {
    out["events"].push_back({{"name", e.name}, {"reason", e.reason}, {"note", e.note}});
  }
  // The key itself marks a Flux object: inventoryJson tests for its presence, so it has to be
  // there even when nothing was applied.
  if (node.fluxObject()) out["inventory"] = json::array();
  return out;
}

// Compares addresses, which works because the tree holds the very nodes of the `owned` list, not
// copies.
bool owns(const unstructuredNode& owner, const tree::Node* child) {
  return std::any_of(owner.owned.begin(), owner.owned.end(),
                     [&](const NodePtr& owned) { return owned.get() == child; });
}

void appendEmitted(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key << key << YAML::Value;
        appendEmitted(out, item);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) appendEmitted(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      // Quoted, so that texts like "True", "1" or "null" stay texts.
      out << YAML::DoubleQuoted << value.get<std::string>();
      break;
    case json::value_t::null: out << YAML::Null; break;
    // Numbers and booleans: their JSON text, such as 3 or true, is a plain YAML scalar as well.
    default: out << value.dump(); break;
  }
}

}  // namespace

json inventoryJson(const tree::Tree& tree) {
  // A row that is no cluster object, such as a header, gives an empty object.
  auto* node = dynamic_cast<const unstructuredNode*>(tree.Node().get());
  if (node == nullptr) return json::object();
  json out = objectJson(*node);
  for (const auto& child : tree.Items()) {
    // Ownership is tested first, so what a Flux object owns goes to "children" and the rest, which
    // it applied, to "inventory". Without an inventory everything goes to "children".
    const char* list = owns(*node, child->Node().get()) || !out.contains("inventory") ? "children" : "inventory";
    out[list].push_back(inventoryJson(*child));
  }
  return out;
}

std::string toYaml(const json& value) {
  YAML::Emitter out;
  appendEmitted(out, value);
  return std::string(out.c_str()) + "\n";
}

}  // namespace quarnctl::inventory
