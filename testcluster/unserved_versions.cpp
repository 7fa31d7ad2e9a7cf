/*
 * Splits each request path and keeps those under /apis that name a Flux group in a version without
 * any registered type.
 */
#include "testcluster/unserved_versions.h"

#include "testcluster/flux_releases.h"
#include "util/text.h"

namespace quarnctl::testcluster {

void UnservedVersionLog::notice(std::string_view path, const TypeRegistry& types) {
  std::vector<std::string_view> segments;
  for (std::string_view s : util::split(path, '/')) {
    if (!s.empty()) segments.push_back(s);
  }
  // Empty segments are already dropped, so "/apis/<group>/" counts two and is ignored as naming no
  // version.
  if (segments.size() < 3 || segments[0] != "apis" || !isFluxGroup(segments[1])) return;
  // One type in the version is enough; an unknown resource there is not recorded.
  if (!types.resources(segments[1], segments[2]).empty()) return;
  std::lock_guard lock(mutex_);
  paths_.emplace_back(path);
}

size_t UnservedVersionLog::count() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

std::vector<std::string> UnservedVersionLog::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void UnservedVersionLog::clear() {
  std::lock_guard lock(mutex_);
  paths_.clear();
}

}  // namespace quarnctl::testcluster
