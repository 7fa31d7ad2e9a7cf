/*
 * Joins the parts of an object's name with slashes and cuts the middle part back out as a view,
 * which lives only as long as the text passed in.
 */
#include "flux/qualified_name.h"

namespace quarnctl::flux {

std::string qualifiedName(std::string_view kind, std::string_view ns, std::string_view name) {
  std::string out;
  out.reserve(kind.size() + ns.size() + name.size() + 2);
  out.append(kind).append("/").append(ns).append("/").append(name);
  return out;
}

std::optional<std::string_view> namespaceOf(std::string_view qualifiedName) {
  size_t first = qualifiedName.find('/');
  size_t second = first == std::string_view::npos ? first : qualifiedName.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // "Kind//name" gives an empty view here, not nullopt.
  return qualifiedName.substr(first + 1, second - first - 1);
}

}  // namespace quarnctl::flux
