// Decodes a list response while it arrives: each element of "items" is
// parsed as soon as its closing brace is in, so that decoding overlaps the
// transfer and the whole body is never held at once.
#pragma once

#include <string>
#include <string_view>

#include "kube/client.h"
#include "util/error.h"

namespace quarnctl::kube {

class ListDecoder {
 public:
  ListDecoder();
  ~ListDecoder();
  // Feeds the next bytes of the body.
  util::Status feed(std::string_view chunk);
  // After the last byte: the items (apiVersion/kind filled from the list
  // where missing) and the list's metadata.
  util::Result<ListResult> finish();

 private:
  util::Status item(std::string_view text);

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
  std::string key_;  // the current top-level key
};

}  // namespace quarnctl::kube
