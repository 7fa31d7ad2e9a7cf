/*
 * Turns scenario text, JSON or a YAML stream, into a Scenario, and keeps a process-wide registry
 * of controller factories by name. Parsing first yields a list of documents, which addDocument
 * sorts in turn: settings are merged into the Scenario, lists are unpacked and other objects are
 * stored as JSON text. The first error returned ends parsing, and the partly filled Scenario is
 * discarded. Controller names are only collected while parsing; makeController is what reports an
 * unknown one.
 */
#include "testcluster/scenario.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/yaml_json.h"

namespace quarnctl::testcluster {

using nlohmann::json;

namespace {

constexpr std::string_view kScenarioApiVersion = "testcluster.quarnctl.io/v1";

// Lenient: a missing key or a non-list gives an empty list, and entries that are not strings are
// dropped without an error.
std::vector<std::string> stringList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

util::Result<ResourceType> parseType(const json& j) {
  if (!j.is_object()) return util::fail("scenario: a type must be a mapping");
  ResourceType t;
  t.group = j.value("group", "");
  t.version = j.value("version", "v1");
  t.resource = j.value("resource", "");
  t.kind = j.value("kind", "");
  t.namespaced = j.value("namespaced", true);
  if (t.resource.empty() || t.kind.empty()) {
    return util::fail("scenario: a type needs `resource` and `kind`");
  }
  // Without the key, the verbs ResourceType starts with stay; an explicit empty list clears them.
  if (j.contains("verbs")) t.verbs = stringList(j, "verbs");
  t.shortNames = stringList(j, "shortNames");
  t.categories = stringList(j, "categories");
  t.forbiddenVerbs = stringList(j, "forbiddenVerbs");
  t.statusSubresource = j.value("statusSubresource", false);
  return t;
}

// Types and controllers add up over several Scenario documents, while a later fluxProfile or
// fluxCRDs replaces the earlier.
util::Status readSettings(const json& doc, Scenario& s) {
  if (auto it = doc.find("fluxProfile"); it != doc.end()) {
    // YAML reads an unquoted 2.5 as a number.
    if (!it->is_string() && !it->is_number()) {
      return util::fail(fmt::format("scenario: fluxProfile must name a Flux release, not {}", it->dump()));
    }
    // dump() turns the number 2.5 into the text "2.5", the same as the quoted form.
    s.fluxProfile = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto it = doc.find("fluxCRDs"); it != doc.end()) {
    std::string mode = it->is_string() ? it->get<std::string>() : "";
    if (mode == "labelled") {
      s.fluxCRDs = true;
      s.fluxCRDsLabelled = true;
    } else if (mode == "unlabelled") {
      s.fluxCRDs = true;
      s.fluxCRDsLabelled = false;
    } else if (mode == "absent") {
      s.fluxCRDs = false;
    } else {
      return util::fail(fmt::format("scenario: fluxCRDs must be labelled, unlabelled or absent, not {}", it->dump()));
    }
  }
  if (auto it = doc.find("types"); it != doc.end() && it->is_array()) {
    for (const auto& t : *it) {
      auto type = parseType(t);
      if (!type) return util::fail(type.error());
      s.types.push_back(std::move(*type));
    }
  }
  for (auto& c : stringList(doc, "controllers")) s.controllers.push_back(std::move(c));
  return {};
}

util::Status addDocument(const json& doc, Scenario& s) {
  if (doc.is_null()) return {};
  if (doc.is_array()) {
    for (const auto& item : doc) {
      if (auto st = addDocument(item, s); !st) return st;
    }
    return {};
  }
  if (!doc.is_object()) return util::fail("scenario: every document must be an object or a list");
  if (doc.value("kind", "") == "Scenario" && doc.value("apiVersion", "") == kScenarioApiVersion) {
    return readSettings(doc, s);
  }
  // Unwraps a list object before the check for apiVersion and kind, so the wrapper may lack both;
  // its own fields are dropped.
  if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
    return addDocument(*items, s);
  }
  if (doc.value("apiVersion", "").empty() || doc.value("kind", "").empty()) {
    return util::fail(fmt::format("scenario: an object without apiVersion or kind: {}", doc.dump().substr(0, 200)));
  }
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  s.objects.push_back(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  return {};
}

struct ControllerRegistry {
  std::mutex mutex;
  std::map<std::string, ControllerFactory, std::less<>> factories;
};

ControllerRegistry& controllers() {
  // Built on first use, so a registration from another file's static initializer finds it ready.
  static ControllerRegistry registry;
  return registry;
}

}  // namespace

util::Result<Scenario> parseScenario(std::string_view text) {
  std::vector<json> docs;
  size_t first = text.find_first_not_of(" \t\r\n");
  // The first non-blank character chooses the parser; text such as "{a: 1}", valid as YAML,
  // therefore fails as JSON.
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    try {
      docs.push_back(json::parse(text));
    } catch (const std::exception& e) {
      return util::fail(fmt::format("scenario: invalid JSON: {}", e.what()));
    }
  } else {
    auto parsed = util::parseYamlStream(text);
    if (!parsed) return util::fail(util::errorf("scenario: {}", parsed.error()));
    docs = std::move(*parsed);
  }
  Scenario s;
  for (const auto& doc : docs) {
    if (auto st = addDocument(doc, s); !st) return util::fail(st.error());
  }
  return s;
}

void registerController(std::string name, ControllerFactory factory) {
  auto& r = controllers();
  std::lock_guard lock(r.mutex);
  // Registering a name again replaces its factory.
  r.factories[std::move(name)] = std::move(factory);
}

util::Result<std::unique_ptr<Controller>> makeController(std::string_view name) {
  auto& r = controllers();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(name);
  if (it == r.factories.end()) return util::fail(fmt::format("unknown controller \"{}\"", name));
  // The factory runs with the registry's mutex held, so it must not call registerController or
  // makeController: the mutex is not recursive.
  return it->second();
}

}  // namespace quarnctl::testcluster
