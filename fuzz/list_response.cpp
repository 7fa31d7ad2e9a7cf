// List response bodies, decoded while they arrive: however the body is cut
// into chunks (the first input byte picks the cut), the outcome is the one
// of the whole body at once (items over the size bound are left out the same
// whichever chunks they span); every item is an object within the depth
// bound with its apiVersion and kind; a body over its limit is an error.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/json_depth.h"
#include "kube/list_decoder.h"

using namespace quarnctl;

namespace {

constexpr size_t kMaxBody = 1 << 16;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxItem = 1 << 12;

util::Result<kube::ListResult> decode(std::string_view body, size_t chunkSize) {
  kube::ListDecoder decoder(kMaxBody, kMaxDepth, kMaxItem);
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    if (auto fed = decoder.feed(body.substr(at, chunkSize)); !fed) return util::fail(fed.error());
  }
  return decoder.finish();
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunkSize = 1 + data[0] % 17;
  auto body = fuzzText(data + 1, size - 1);

  auto whole = decode(body, body.size() + 1);
  auto chunked = decode(body, chunkSize);
  FUZZ_CHECK(whole.has_value() == chunked.has_value());
  if (!whole) {
    FUZZ_CHECK(!whole.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(body.size() <= kMaxBody);
  FUZZ_CHECK(whole->resourceVersion == chunked->resourceVersion);
  FUZZ_CHECK(whole->continueToken == chunked->continueToken);
  FUZZ_CHECK(whole->rejectedItems.size() == chunked->rejectedItems.size());
  FUZZ_CHECK(whole->items.size() == chunked->items.size());
  for (size_t i = 0; i < whole->items.size(); ++i) {
    const auto& item = whole->items[i];
    FUZZ_CHECK(item.is_object());
    FUZZ_CHECK(item.contains("apiVersion") && item.contains("kind"));
    auto text = dump(item);
    FUZZ_CHECK(!kube::nestedDeeperThan(text, kMaxDepth));
    FUZZ_CHECK(text == dump(chunked->items[i]));
  }
  return 0;
}
