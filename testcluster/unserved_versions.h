// Requests to a version of a Flux API group that the cluster's Flux release
// does not serve: a client that asks for one read a version from its own
// constants instead of from discovery. Tests expect none.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testcluster/types.h"

namespace quarnctl::testcluster {

class UnservedVersionLog {
 public:
  // Records `path` when it names a Flux group's version that `types` does not
  // serve (/apis/<group>/<version>[/...]); other paths are ignored.
  void notice(std::string_view path, const TypeRegistry& types);
  size_t count() const;
  std::vector<std::string> paths() const;  // in the order received
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace quarnctl::testcluster
