// Watch stream lines: a line is an event with a type and an object, a
// Status, or an error for that line; what is accepted survives a round trip
// through its text, and reading its identity never throws. The one-pass
// scanner the cache reads lines with accepts and reads what the parser does.
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/json_depth.h"
#include "kube/limits.h"
#include "kube/object_text.h"
#include "kube/watch_line.h"
#include "util/json_fields.h"

using namespace quarnctl;

namespace {

// The scanner reads a line as the parser and identityOf do.
void checkScan(std::string_view text, const util::Result<kube::StreamLine>& line) {
  auto scanned = kube::scanLine(text);
  // The parser takes a NUL byte for the end of its input and reads what came
  // before; the scanner refuses NUL wherever it stands, as JSON does.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!scanned);
    return;
  }
  FUZZ_CHECK(scanned.has_value() == line.has_value());
  if (!line) {
    FUZZ_CHECK(scanned.error().message() == line.error().message());
    return;
  }
  FUZZ_CHECK(scanned->type == line->type);
  auto sent = nlohmann::json::parse(scanned->objectText, nullptr, false);
  FUZZ_CHECK(sent == line->object);
  if (line->type.empty()) return;
  auto id = kube::identityOf(line->object);
  FUZZ_CHECK(scanned->identity.has_value() == id.has_value());
  if (id) {
    FUZZ_CHECK(scanned->identity->key == id->key && scanned->identity->uid == id->uid &&
               scanned->identity->resourceVersion == id->resourceVersion);
  } else {
    FUZZ_CHECK(scanned->identity.error().message() == id.error().message());
  }
  auto rv = util::checkedStringAt(line->object, {"metadata", "resourceVersion"});
  FUZZ_CHECK(scanned->resourceVersion.has_value() == rv.has_value());
  if (rv) FUZZ_CHECK(*scanned->resourceVersion == *rv);
  FUZZ_CHECK(scanned->initialEventsEnd ==
             (util::stringAt(line->object, {"metadata", "annotations", "k8s.io/initial-events-end"}) == "true"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = kube::decodeLine(fuzzText(data, size));
  checkScan(fuzzText(data, size), line);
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
