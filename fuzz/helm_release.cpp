// The Helm storage Secret's release value, layer by layer (base64, gzip,
// the JSON release record, the manifest's objects): each layer refuses what
// it cannot read with an error, the decompressed size stays within its
// bound, and every object found has what is needed to look it up.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "inventory/helm_storage.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/json_fields.h"

using namespace quarnctl;

namespace {
constexpr size_t kMaxRelease = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzText(data, size);

  // The input as the release value itself, and as the record inside it.
  if (auto decoded = inventory::decodeReleaseData(input, kMaxRelease)) FUZZ_CHECK(decoded->size() <= kMaxRelease);
  auto packed = util::gzipCompress(input, 1);
  FUZZ_CHECK(packed.has_value());
  auto record = inventory::decodeReleaseData(util::base64Encode(*packed), kMaxRelease);
  FUZZ_CHECK(record.has_value() == (input.size() <= kMaxRelease));
  if (!record) return 0;
  FUZZ_CHECK(*record == input);

  auto release = inventory::decodeReleaseRecord(*record);
  if (!release) {
    FUZZ_CHECK(!release.error().message().empty());
    return 0;
  }
  auto objects = inventory::manifestObjects(release->manifest);
  if (!objects) return 0;
  for (const auto& object : *objects) {
    FUZZ_CHECK(object.is_object());
    FUZZ_CHECK(!util::stringAt(object, {"apiVersion"}).empty());
    FUZZ_CHECK(!util::stringAt(object, {"kind"}).empty());
    FUZZ_CHECK(!util::stringAt(object, {"metadata", "name"}).empty());
  }
  return 0;
}
