// The quick way to a Flux record: one pass over the object's compact JSON
// text, no tree built, the record's texts viewing that very text wherever
// the JSON holds them unescaped. It handles the objects a server sends; any
// oddity (a field of an unexpected type, a repeated member, a kind named
// after spec or status, very deep nesting) is left to the tree decoder,
// decodeFluxAdapter, which says what was wrong.
#pragma once

#include <memory>
#include <string>

#include "flux/flux_adapters.h"

namespace quarnctl::flux {

// The record of the object in `text`, its kind read from its own "kind"
// field. Null when the text is not a well-formed object of a Flux kind or
// holds an oddity: decode it as a tree then. A record given is the one the
// tree decoder makes of the text, and its decoding had no problem.
std::shared_ptr<const FluxRecord> quickFluxRecord(std::shared_ptr<const std::string> text);

}  // namespace quarnctl::flux
