// The text a cache keeps of an object, cut from the bytes the server sent
// rather than printed again from a parsed tree: the server's JSON with the
// whitespace between tokens and metadata.managedFields (large, never read)
// left out. Strings are copied as they came, escapes included, so the text
// reads back as the same values.
//
// The input must be JSON that a parser has accepted and whose depth was
// checked: these functions only copy tokens and do not validate.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::kube {

// The compact text of a JSON object (a list item).
std::string compactObjectText(std::string_view object);

// The compact text of the "object" member of a watch event (the last one,
// as a parser keeps, should the member be repeated); empty when it has none.
std::string compactEventObjectText(std::string_view event);

}  // namespace quarnctl::kube
