// Flux object texts: the one-pass decoder either leaves a text to the tree
// decoder or makes of it exactly the record the tree decoder makes, with no
// problem to report; it gives nothing for what is not JSON.
#include <nlohmann/json.hpp>

#include "flux/flux_adapters.h"
#include "flux/flux_text_decoder.h"
#include "fuzz/check.h"
#include "util/json_fields.h"

using namespace quarnctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = std::make_shared<const std::string>(fuzzText(data, size));
  auto quick = flux::quickFluxRecord(text);
  if (!quick) return 0;
  auto object = nlohmann::json::parse(*text, nullptr, false);
  FUZZ_CHECK(!object.is_discarded() && object.is_object());
  auto kind = flux::parseFluxKind(util::stringAt(object, {"kind"}));
  FUZZ_CHECK(kind.has_value());
  auto tree = flux::decodeFluxAdapter(*kind, object, text);
  FUZZ_CHECK(!tree.error);
  FUZZ_CHECK(flux::sameRecordFields(*quick, tree.adapter.ClientObject()));
  return 0;
}
