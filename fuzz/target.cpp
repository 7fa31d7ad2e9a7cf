// Targets as users type them ("Kind/namespace/name", "Kind/name"): a target
// that parses names its parts, and its canonical text parses to itself.
#include <string>

#include "cli/target.h"
#include "fuzz/check.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto defaultNamespace = []() -> util::Result<std::string> { return std::string("default"); };
  auto target = cli::parseTarget(fuzzText(data, size), defaultNamespace);
  if (!target) {
    FUZZ_CHECK(!target.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!target->ns.empty() && !target->name.empty());
  auto again = cli::parseTarget(target->text(), defaultNamespace);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *target);
  return 0;
}
