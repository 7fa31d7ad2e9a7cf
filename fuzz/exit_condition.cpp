// --exit-condition values (one per input line): each accepted value becomes
// one condition keyed "reason" or "message"; no value gives the defaults.
#include <string>
#include <vector>

#include "cli/exit_conditions.h"
#include "fuzz/check.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts;
  auto input = fuzzText(data, size);
  for (size_t start = 0; start < input.size();) {
    auto end = std::min(input.find('\n', start), input.size());
    texts.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto conditions = cli::parseExitCondition(texts);
  if (!conditions) {
    FUZZ_CHECK(!conditions.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(texts.empty() ? !conditions->empty() : conditions->size() == texts.size());
  for (const auto& c : *conditions) FUZZ_CHECK(c.key == "reason" || c.key == "message");
  return 0;
}
