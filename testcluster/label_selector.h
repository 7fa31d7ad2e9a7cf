// Label selectors as the API accepts them in `labelSelector`: comma-separated
// terms "a=b", "a==b", "a!=b", "a" (exists) and "!a" (does not exist).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarnctl::testcluster {

class LabelSelector {
 public:
  static util::Result<LabelSelector> parse(std::string_view text);
  bool matches(const std::map<std::string, std::string>& labels) const;
  bool empty() const { return terms_.empty(); }

 private:
  enum class Op { Equals, NotEquals, Exists, NotExists };
  struct Term {
    std::string key;
    Op op;
    std::string value;
  };
  std::vector<Term> terms_;
};

}  // namespace quarnctl::testcluster
