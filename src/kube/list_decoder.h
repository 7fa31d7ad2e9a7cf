// Decodes a list response while it arrives: the elements of "items" are
// cut out as soon as their closing brace is in and parsed in batches on up to
// two helper threads, so that decoding overlaps the transfer, uses both cores
// for large lists, and the whole body is never held at once.
#pragma once

#include <deque>
#include <optional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
  using Batch = std::vector<std::string>;
  using Parsed = util::Result<std::vector<nlohmann::json>>;
  void item(std::string_view text);
  void submit();
  util::Status collect(std::future<Parsed>& parsed);

  ListResult result_;
  Batch batch_;
  size_t batchBytes_ = 0;
  std::deque<std::future<Parsed>> inflight_;
  std::optional<util::Error> error_;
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
