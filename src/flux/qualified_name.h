// The one text form of which Flux object is meant, "Kind/namespace/name" (the
// kind as in the object's `kind` field): it keys the graph and names
// dependencies and targets. It is an object reference's text
// (kube/object_ref.h) with the namespace always given, written here without
// building a reference since every object the graph holds makes one. Code
// that needs the parts reads it back as an object reference
// (kube::parseObjectRef); namespaceOf reads the namespace in place, for the
// graph's namespace filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::flux {

std::string qualifiedName(std::string_view kind, std::string_view ns, std::string_view name);

// The namespace part of a qualified name; nothing for a "Kind/name" text,
// which names no namespace of its own.
std::optional<std::string_view> namespaceOf(std::string_view qualifiedName);

}  // namespace quarnctl::flux
