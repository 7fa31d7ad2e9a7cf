// Which object is meant, by kind, namespace and name: what a user types on
// the command line and what the commands show. One parser reads the text,
// one writer writes it; which kinds a command takes (Flux's, with their
// short names, or any the server serves) is the command's own concern.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::kube {

struct ObjectRef {
  std::string kind;
  std::string ns;  // empty for a cluster-scoped object, or when none was named
  std::string name;

  // "Kind/namespace/name", or "Kind/name" without a namespace.
  std::string text() const;
  auto operator<=>(const ObjectRef&) const = default;
};

// "Kind/namespace/name", or "Kind/name" which leaves the namespace empty;
// nothing for any other text, an empty part included.
std::optional<ObjectRef> parseObjectRef(std::string_view text);

}  // namespace quarnctl::kube
