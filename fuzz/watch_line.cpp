// Watch stream lines: a line is an event with a type and an object, a
// Status, or an error for that line; what is accepted survives a round trip
// through its text, and reading its identity never throws. The one-pass
// scanner the cache reads lines with accepts and reads what the parser does.
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/limits.h"
#include "kube/watch_line.h"
#include "oracles/tree_readings.h"
#include "util/json_fields.h"

using namespace quarnctl;

namespace {

// The scanner reads a line as the parser and identityOf do.
void checkScan(std::string_view text, const util::Result<oracles::StreamLine>& line) {
  auto scanned = kube::scanLine(text);
  // The parser takes a NUL byte for the end of its input and reads what came
  // before; the scanner refuses NUL wherever it stands, as JSON does.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!scanned);
    return;
  }
  FUZZ_CHECK(scanned.has_value() == line.has_value());
  if (!line) {
    // The one pass stops at the first fault it meets: a line nested too
    // deeply that is also malformed before it gets that deep is refused as
    // malformed.
    const auto& said = scanned.error().message();
    FUZZ_CHECK(said == line.error().message() ||
               (oracles::nestedDeeperThan(text, kube::kMaxJsonDepth + 1) && said == "the event is not a JSON object"));
    return;
  }
  FUZZ_CHECK(scanned->type == line->type);
  auto sent = nlohmann::json::parse(scanned->objectText, nullptr, false);
  FUZZ_CHECK(sent == line->object);
  if (line->type.empty()) return;
  const auto& object = scanned->object;
  auto id = oracles::identityOf(line->object);
  FUZZ_CHECK(object.identity.has_value() == id.has_value());
  if (id) {
    FUZZ_CHECK(object.identity->key == id->key && object.identity->uid == id->uid &&
               object.identity->resourceVersion == id->resourceVersion);
  } else {
    FUZZ_CHECK(object.identity.error().message() == id.error().message());
  }
  auto rv = util::checkedStringAt(line->object, {"metadata", "resourceVersion"});
  FUZZ_CHECK(object.resourceVersion.has_value() == rv.has_value());
  if (rv) FUZZ_CHECK(*object.resourceVersion == *rv);
  // The text the cache keeps, written in the same pass: the same object,
  // less its metadata.managedFields.
  FUZZ_CHECK(nlohmann::json::parse(object.text, nullptr, false) == oracles::withoutManagedFields(line->object));
  FUZZ_CHECK(object.initialEventsEnd ==
             (util::stringAt(line->object, {"metadata", "annotations", "k8s.io/initial-events-end"}) == "true"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = oracles::decodeLine(fuzzText(data, size));
  checkScan(fuzzText(data, size), line);
  if (!line) {
    FUZZ_CHECK(!line.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(line->object.is_object());
  if (line->type.empty()) FUZZ_CHECK(util::stringAt(line->object, {"kind"}) == "Status");
  // The parser checked the UTF-8 of every string: printing cannot throw.
  auto text = line->object.dump();
  FUZZ_CHECK(!oracles::nestedDeeperThan(text, kube::kMaxJsonDepth + 1));
  auto again = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(again.dump() == text);
  if (auto id = oracles::identityOf(line->object)) FUZZ_CHECK(!id->key.empty());
  return 0;
}
