// Inventory entry ids ("namespace_name_group_kind", ':' in names written
// "__"): an id that parses has fields without '_', and writing the fields
// back gives an id that parses to the same fields.
#include <string>

#include "fuzz/check.h"
#include "inventory/inventory.h"

using namespace quarnctl;

namespace {

std::string idOf(const inventory::ObjMetadata& m) {
  std::string name;
  for (char c : m.name) name += c == ':' ? std::string("__") : std::string(1, c);
  return m.ns + "_" + name + "_" + m.group + "_" + m.kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = inventory::parseObjMetadata(std::string(fuzzText(data, size)));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  for (const auto* field : {&parsed->ns, &parsed->name, &parsed->group, &parsed->kind}) {
    FUZZ_CHECK(field->find('_') == std::string::npos);
  }
  auto again = inventory::parseObjMetadata(idOf(*parsed));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ns == parsed->ns && again->name == parsed->name && again->group == parsed->group &&
             again->kind == parsed->kind);
  return 0;
}
