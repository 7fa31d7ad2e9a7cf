// List response bodies, decoded while they arrive: however the body is cut
// into chunks (the first input byte picks the cut), the outcome is the one
// of the whole body at once (items over the size bound are left out the same
// whichever chunks they span), and so is the one of the items streamed to a
// sink; every item is an object within the depth bound with its apiVersion
// and kind; a body over its limit is an error.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/list_decoder.h"
#include "kube/object_scan.h"
#include "oracles/tree_readings.h"

using namespace quarnctl;

namespace {

constexpr size_t kMaxBody = 1 << 16;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxItem = 1 << 12;

util::Result<kube::ListResult> decode(std::string_view body, size_t chunkSize, kube::ListItemSink sink = nullptr) {
  kube::ListDecoder decoder(kMaxBody, kMaxDepth, kMaxItem);
  if (sink) decoder.streamItemsTo(std::move(sink));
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
    FUZZ_CHECK(!oracles::nestedDeeperThan(text, kMaxDepth));
    FUZZ_CHECK(text == dump(chunked->items[i]));
  }

  // Streamed, the same items reach the sink (those waiting for the list's
  // type at the end) as their bytes; the one pass over them, as the cache
  // makes it, reads what the tree holds: the kept text reads back as the item
  // less its metadata.managedFields, the identity is the tree's. Compared
  // without apiVersion and kind: a list that repeats its own type fields
  // around "items" fills streamed items from the ones before.
  auto untyped = [](nlohmann::json item) {
    item.erase("apiVersion");
    item.erase("kind");
    return dump(item);
  };
  auto lacks = [](const nlohmann::json& item, const char* field) {
    auto it = item.find(field);
    return it == item.end() || *it == "";
  };
  std::vector<std::string> streamed;
  auto sink = [&](const kube::ListItem& item) -> util::Result<kube::ListItemUse> {
    auto tree = nlohmann::json::parse(item.text, nullptr, false);
    auto scanned = kube::scanObjectText(item.text, kMaxDepth, true);
    FUZZ_CHECK(scanned.has_value() && !tree.is_discarded());
    FUZZ_CHECK(scanned->hasTypeFields == (!lacks(tree, "apiVersion") && !lacks(tree, "kind")));
    if (!scanned->hasTypeFields && !item.typeKnown) return kube::ListItemUse::HoldBack;
    FUZZ_CHECK(nlohmann::json::parse(scanned->text, nullptr, false) == oracles::withoutManagedFields(tree));
    auto id = oracles::identityOf(tree);
    FUZZ_CHECK(scanned->identity.has_value() == id.has_value());
    if (id) {
      FUZZ_CHECK(scanned->identity->key == id->key && scanned->identity->uid == id->uid &&
                 scanned->identity->resourceVersion == id->resourceVersion);
    } else {
      FUZZ_CHECK(scanned->identity.error().message() == id.error().message());
    }
    streamed.push_back(untyped(tree));
    return kube::ListItemUse::Taken;
  };
  auto viaSink = decode(body, chunkSize, sink);
  FUZZ_CHECK(viaSink.has_value() && viaSink->items.empty());
  std::vector<std::string> listed;
  for (const auto& item : whole->items) listed.push_back(untyped(item));
  std::sort(listed.begin(), listed.end());
  std::sort(streamed.begin(), streamed.end());
  FUZZ_CHECK(listed == streamed);
  return 0;
}
