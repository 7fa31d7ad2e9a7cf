// Standard Base64 (padded), for Secret data and kubeconfig certificate data.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::testcluster {

std::string base64Encode(std::string_view data);

}  // namespace quarnctl::testcluster
