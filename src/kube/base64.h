// Standard Base64 (padded), for kubeconfig *-data fields and exec plugin input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::kube {

std::string base64Encode(std::string_view data);
// nullopt when the text is not valid Base64; whitespace is skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quarnctl::kube
