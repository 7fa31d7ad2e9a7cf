// Duration texts from the command line: what parses prints back as a text
// that parses to the same duration.
#include "util/duration.h"
#include "fuzz/check.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = util::parseDuration(fuzzText(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  auto printed = util::formatDuration(*parsed);
  auto again = util::parseDuration(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
