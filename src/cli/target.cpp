/*
 * Turns the text a user typed into a canonical object reference. parseTarget splits it, resolves
 * the kind through kindFromUserText and fills in a missing namespace; text that does not parse and
 * an unknown kind give the same message.
 */
#include "cli/target.h"

#include <fmt/format.h>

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
    // Plural and short name are compared as they stand, so the type table must hold them in lower
    // case.
    if (lower == util::toLower(type.kindName) || lower == type.plural || lower == type.shortName) return type.kind;
  }
  return std::nullopt;
}

util::Result<kube::ObjectRef> parseTarget(std::string_view text, const DefaultNamespace& defaultNamespace) {
  auto target = kube::parseObjectRef(text);
  if (!target) return util::fail(malformed(text));
  auto kind = kindFromUserText(target->kind);
  if (!kind) return util::fail(malformed(text));
  target->kind = std::string(flux::fluxResourceType(*kind).kindName);
  // "ks/apps" with default namespace "team" becomes Kustomization/team/apps.
  if (target->ns.empty()) {
    auto ns = defaultNamespace();
    if (!ns) return util::fail(ns.error());
    target->ns = std::move(*ns);
  }
  return *target;
}

}  // namespace quarnctl::cli
