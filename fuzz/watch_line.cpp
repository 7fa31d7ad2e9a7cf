// Watch stream lines: a line is an event with a type and an object, a
// Status, or an error for that line; what is accepted survives a round trip
// through its text, and reading its identity never throws.
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/json_depth.h"
#include "kube/limits.h"
#include "kube/object_text.h"
#include "kube/watch_line.h"
#include "util/json_fields.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = kube::decodeLine(fuzzText(data, size));
  if (!line) {
    FUZZ_CHECK(!line.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(line->object.is_object());
  if (line->type.empty()) FUZZ_CHECK(util::stringAt(line->object, {"kind"}) == "Status");
  // The parser checked the UTF-8 of every string: printing cannot throw.
  auto text = line->object.dump();
  FUZZ_CHECK(!kube::nestedDeeperThan(text, kube::kMaxJsonDepth + 1));
  auto again = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(again.dump() == text);
  if (auto id = kube::identityOf(line->object)) FUZZ_CHECK(!id->key.empty());
  if (!line->type.empty()) {
    // The text a cache keeps, cut from the line: the same object, less its
    // metadata.managedFields.
    auto kept = nlohmann::json::parse(kube::compactEventObjectText(fuzzText(data, size)), nullptr, false);
    auto want = line->object;
    if (auto md = want.find("metadata"); md != want.end() && md->is_object()) md->erase("managedFields");
    FUZZ_CHECK(kept == want);
  }
  return 0;
}
