// Flux object texts: the one-pass decoder makes of every text exactly the
// record the tree reading makes, and names a problem exactly when that does;
// it gives nothing for what is not JSON or no Flux kind.
#include <nlohmann/json.hpp>

#include "flux/flux_decoder.h"
#include "fuzz/check.h"
#include "oracles/flux_tree_reading.h"
#include "util/json_fields.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = std::make_shared<const std::string>(fuzzText(data, size));
  auto decoded = flux::decodeFluxText(text);
  auto object = nlohmann::json::parse(*text, nullptr, false);
  // The parser takes a NUL byte for the end of its input; the decoder
  // refuses it wherever it stands.
  if (object.is_discarded() || text->find('\0') != std::string::npos) {
    FUZZ_CHECK(!decoded);
    return 0;
  }
  auto kind = object.is_object() ? flux::parseFluxKind(util::stringAt(object, {"kind"})) : std::nullopt;
  FUZZ_CHECK(decoded.has_value() == kind.has_value());
  if (!decoded) return 0;
  auto tree = oracles::treeFluxRecord(*kind, object);
  FUZZ_CHECK(oracles::sameRecordFields(decoded->adapter.ClientObject(), *tree.record));
  FUZZ_CHECK(decoded->error.has_value() == !tree.problems.empty());
  FUZZ_CHECK(decoded->adapter.ClientObject().json == text);
  return 0;
}
