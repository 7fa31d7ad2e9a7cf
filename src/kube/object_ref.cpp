/*
 * Converts between an ObjectRef and its slash-separated text, with the namespace part left out
 * when empty.
 */
#include "kube/object_ref.h"

#include <vector>

#include "util/text.h"

namespace quarnctl::kube {

std::string ObjectRef::text() const { return ns.empty() ? kind + "/" + name : kind + "/" + ns + "/" + name; }

std::optional<ObjectRef> parseObjectRef(std::string_view text) {
  auto parts = util::split(text, '/');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
  }
  // Two parts are kind and name, so "Pod/web" has no namespace, while "Pod/default/web" has one.
  if (parts.size() == 2) return ObjectRef{std::string(parts[0]), "", std::string(parts[1])};
  return ObjectRef{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

}  // namespace quarnctl::kube
