// Decodes a Flux object into its record in one pass over its JSON text, led
// by the table of the record's fields (flux/flux_fields.h): no tree is built,
// and the record's texts view the object's text wherever the JSON holds them
// unescaped. What is odd is read as a JSON library would read it and then
// noted, never a reason to read the object another way: a field of an
// unexpected type is left at its zero value and named in the error, a member
// given twice counts as its last occurrence, a kind named after spec or
// status is read again with the kind known.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "flux/flux_adapters.h"
#include "util/error.h"

namespace quarnctl::flux {

struct DecodedAdapter {
  FluxAdapter adapter;
  // Fields of an unexpected JSON type, all named in one error; the adapter
  // still holds everything else that could be read.
  std::optional<util::Error> error;
};

// The record of the object in `text`, its compact JSON without
// metadata.managedFields, which the record then shares. Read as `kind`, or,
// without one, as the kind its own "kind" field names: nullopt when that is
// no Flux kind. Nullopt too when `text` is not JSON.
std::optional<DecodedAdapter> decodeFluxText(std::shared_ptr<const std::string> text,
                                             std::optional<FluxKind> kind = std::nullopt);

// The same for an object parsed already, read as `kind`. `text` is its
// compact text when the caller holds it (the record shares it); else the
// object is printed without its managedFields. Never throws.
DecodedAdapter decodeFluxAdapter(FluxKind kind, const nlohmann::json& object,
                                 std::shared_ptr<const std::string> text = nullptr);

}  // namespace quarnctl::flux
