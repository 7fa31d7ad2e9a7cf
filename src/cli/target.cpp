#include "cli/target.h"

#include <fmt/format.h>

#include "flux/qualified_name.h"
#include "util/text.h"

namespace quarnctl::cli {

namespace {

util::Error malformed(std::string_view text) {
  std::string kinds;
  for (const auto& type : flux::fluxResourceTypes()) {
    kinds += fmt::format("{}{}", kinds.empty() ? "" : ", ", type.kindName);
    if (!type.shortName.empty()) kinds += fmt::format(" ({})", type.shortName);
  }
  return util::errorf(
      "Resource identifier should be provided as Kind/namespace/name or Kind/name, Kind being one of {}: got \"{}\"",
      kinds, text);
}

}  // namespace

std::optional<flux::FluxKind> kindFromUserText(std::string_view text) {
  std::string lower = util::toLower(text);
  for (const auto& type : flux::fluxResourceTypes()) {
    if (lower == util::toLower(type.kindName) || lower == type.plural || lower == type.shortName) return type.kind;
  }
  return std::nullopt;
}

std::string Target::qualifiedName() const {
  return flux::qualifiedName(flux::fluxResourceType(kind).kindName, ns, name);
}

util::Result<Target> parseTarget(std::string_view text, const DefaultNamespace& defaultNamespace) {
  auto parts = util::split(text, '/');
  if (parts.size() != 2 && parts.size() != 3) return util::fail(malformed(text));
  for (auto part : parts) {
    if (part.empty()) return util::fail(malformed(text));
  }
  auto kind = kindFromUserText(parts[0]);
  if (!kind) return util::fail(malformed(text));
  Target target{*kind, "", std::string(parts.back())};
  if (parts.size() == 3) {
    target.ns = std::string(parts[1]);
  } else {
    auto ns = defaultNamespace();
    if (!ns) return util::fail(ns.error());
    target.ns = std::move(*ns);
  }
  return target;
}

}  // namespace quarnctl::cli
