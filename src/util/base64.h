// Standard Base64 (RFC 4648, padded): kubeconfig *-data fields, Secret data,
// Helm release records and exec plugin input.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::util {

std::string base64Encode(std::string_view data);

// Whitespace (line breaks of wrapped text) is skipped; any other character
// outside the alphabet, data after padding or a length that is not a whole
// number of 4-symbol groups is an error.
Result<std::string> base64Decode(std::string_view text);

}  // namespace quarnctl::util
