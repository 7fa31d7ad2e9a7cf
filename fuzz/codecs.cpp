// Base64 and gzip, the layers of Helm storage and of compressed bodies:
// decoding never crashes and never expands past its bound, and encoding
// then decoding gives the input back.
#include <string>

#include "fuzz/check.h"
#include "util/base64.h"
#include "util/gzip.h"

using namespace quarnctl;

namespace {
constexpr size_t kMaxExpanded = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzText(data, size);

  if (auto decoded = util::base64Decode(input)) {
    auto again = util::base64Decode(util::base64Encode(*decoded));
    FUZZ_CHECK(again.has_value() && *again == *decoded);
  }
  auto encoded = util::base64Encode(input);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  auto back = util::base64Decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == input);

  if (auto expanded = util::gunzip(input, kMaxExpanded)) FUZZ_CHECK(expanded->size() <= kMaxExpanded);
  auto compressed = util::gzipCompress(input, 1);
  FUZZ_CHECK(compressed.has_value() && util::hasGzipMagic(*compressed));
  auto restored = util::gunzip(*compressed, input.size());
  FUZZ_CHECK(restored.has_value() && *restored == input);
  if (!input.empty()) FUZZ_CHECK(!util::gunzip(*compressed, input.size() - 1).has_value());
  return 0;
}
