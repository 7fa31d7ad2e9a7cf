// Decodes a list response while it arrives: each element of "items" is
// parsed as soon as its closing brace is in, so that decoding overlaps the
// transfer and the whole body is never held at once.
//
// What a server sends is bounded: a body over its limit fails the list; an
// item nested too deeply or larger than an object may be is left out (and
// reported in rejectedItems) before anything parses it, and the bytes of an
// oversized item are not kept while it streams by.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "kube/limits.h"
#include "util/error.h"

namespace quarnctl::kube {

class ListDecoder {
 public:
  explicit ListDecoder(size_t maxBodyBytes = kMaxListBodyBytes, size_t maxDepth = kMaxJsonDepth,
                       size_t maxItemBytes = kMaxObjectBytes);
  ~ListDecoder();
  // Items go to `sink` as their bytes come in, unparsed, instead of into the
  // result. The list's apiVersion and kind are read when "items" begins; an
  // item that needs them before they are known is held back until finish().
  void streamItemsTo(ListItemSink sink);
  // Feeds the next bytes of the body.
  util::Status feed(std::string_view chunk);
  // After the last byte: the items (apiVersion/kind filled from the list
  // where missing; none when streamed) and the list's metadata.
  util::Result<ListResult> finish();

 private:
  util::Status item(std::string_view text);
  void readTypeFields();

  ListItemSink sink_;
  std::vector<std::string> heldBack_;
  // From the envelope, once known: the list's apiVersion, and the items'
  // kind (the list's without "List").
  std::optional<std::string> apiVersion_;
  std::optional<std::string> itemKind_;

  size_t maxBodyBytes_;
  size_t maxDepth_;
  size_t maxItemBytes_;
  size_t received_ = 0;
  ListResult result_;
  std::string envelope_;  // the list without its items: {"kind":..,"items":[],..}
  std::string partial_;   // bytes of an item not yet complete
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool expectKey_ = false;
  bool keyOpen_ = false;
  bool inItems_ = false;
  bool inItem_ = false;
  bool itemTooDeep_ = false;
  bool itemTooLarge_ = false;  // its bytes are dropped as they come
  size_t itemIndex_ = 0;
  std::string key_;  // the current top-level key
};

// An item's text with the list's apiVersion and kind where it lacks them
// (absent or empty), printed again.
std::string withListType(std::string_view item, std::string_view apiVersion, std::string_view kind);

}  // namespace quarnctl::kube
